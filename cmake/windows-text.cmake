# Writes a text file for the Windows zip, run as `cmake -P` at build time on the build host:
#   -DIN=FILE -DOUT=FILE [-DGROFF=PROGRAM]
# With GROFF, IN is a manual page and OUT is that page as plain text, as `man` shows it on a
# terminal of 80 columns but with no bold, underline or pager codes; without, OUT is IN as it
# is. Either way the lines end in CR LF, so Notepad shows them as lines on every Windows.
if(GROFF)
  execute_process(
    COMMAND ${GROFF} -man -Tutf8 -P-cbou ${IN}
    OUTPUT_VARIABLE text
    ERROR_VARIABLE warnings
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff cannot render ${IN} (status ${status}): ${warnings}")
  endif()
  # groff's hyphen (U+2010) where it breaks a word at the margin; an old console font has no
  # glyph for it.
  string(REPLACE "‐" "-" text "${text}")
else()
  file(READ ${IN} text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
