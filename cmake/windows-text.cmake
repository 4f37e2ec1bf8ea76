# Writes a text file for the Windows zip, run as `cmake -P` at build time on the build host:
#   -DIN=FILE -DOUT=FILE [-DGROFF=PROGRAM]
# With GROFF, IN is a manual page and OUT is that page as plain text, as `man` shows it on a
# terminal of 80 columns but with no bold, underline or pager codes; without, OUT is IN as it
# is. Either way the lines end in CR LF, so Notepad shows them as lines on every Windows, and
# the text is ASCII: `type` on a console of any code page (437 by default) and Notepad in any
# encoding it guesses show the same characters. The few characters beyond ASCII the texts use
# are written as their nearest ASCII; one not in that table stops the build.
if(GROFF)
  execute_process(
    COMMAND ${GROFF} -man -Tutf8 -P-cbou ${IN}
    OUTPUT_VARIABLE text
    ERROR_VARIABLE warnings
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff cannot render ${IN} (status ${status}): ${warnings}")
  endif()
else()
  file(READ ${IN} text)
endif()
# groff's hyphen (U+2010) where it breaks a word at the margin, its bullets and quotes, and
# the signs and letters of the guide's examples.
foreach(pair "‐=-" "−=-" "—=--" "•=-" "×=x" "‘='" "’='" "“=\"" "”=\"" "€=[euro sign]" "ø=[o with stroke]" "é=[e acute]" "É=[E acute]")
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} from)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 to)
  string(REPLACE "${from}" "${to}" text "${text}")
endforeach()
string(REGEX REPLACE "[\t\r\n -~]+" "" beyond "${text}")
if(NOT beyond STREQUAL "")
  message(FATAL_ERROR "${IN} holds '${beyond}', which has no ASCII form in ${CMAKE_CURRENT_LIST_FILE}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
