# The Windows zip that `cmake --build build-win --target package` (or `cpack` there) makes:
# korvalenth-VERSION-win64.zip holding the programs, the user guide, the licence, the manual
# pages and the scheduled task's definition, the texts as plain text with CR LF line ends. Both programs are linked statically, so
# they run from whatever folder they are unpacked into: nothing to install.
set(kov_zip_component korvalenth)

install(TARGETS kov RUNTIME DESTINATION . COMPONENT ${kov_zip_component})
if(TARGET kovcfg)
  install(TARGETS kovcfg RUNTIME DESTINATION . COMPONENT ${kov_zip_component})
endif()

# The manual pages rendered on the build host, as nothing on Windows reads roff.
find_program(KOV_GROFF groff REQUIRED)
set(kov_text_dir ${PROJECT_BINARY_DIR}/text)
set(kov_text_files)
# kov_text(SOURCE NAME [MANUAL]): writes SOURCE as text/NAME, rendered when MANUAL is given.
function(kov_text source name)
  set(groff)
  if(ARGN STREQUAL "MANUAL")
    set(groff -DGROFF=${KOV_GROFF})
  endif()
  add_custom_command(
    OUTPUT ${kov_text_dir}/${name}
    COMMAND ${CMAKE_COMMAND} -DIN=${source} -DOUT=${kov_text_dir}/${name} ${groff} -P
            ${PROJECT_SOURCE_DIR}/cmake/windows-text.cmake
    DEPENDS ${source} ${PROJECT_SOURCE_DIR}/cmake/windows-text.cmake
    COMMENT "Writing ${name}"
    VERBATIM)
  set(kov_text_files ${kov_text_files} ${kov_text_dir}/${name} PARENT_SCOPE)
endfunction()
kov_text(${PROJECT_SOURCE_DIR}/README.md README.txt)
# The guide's reference pages, in a folder doc as in the tree, so the README's links name them.
set(kov_doc_pages settings kov runners linux-and-dos windows developers)
set(kov_guide_files)
foreach(page ${kov_doc_pages})
  kov_text(${PROJECT_SOURCE_DIR}/doc/${page}.md doc/${page}.txt)
  list(APPEND kov_guide_files ${kov_text_dir}/doc/${page}.txt)
endforeach()
kov_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.txt)
kov_text(${PROJECT_SOURCE_DIR}/man/kov.1 kov.txt MANUAL)
kov_text(${PROJECT_SOURCE_DIR}/man/kovcfg.1 kovcfg.txt MANUAL)
# The Task Scheduler's definition of an unattended runner (schtasks /create /xml).
kov_text(${PROJECT_SOURCE_DIR}/packaging/windows/kov-task.xml kov-task.xml)
add_custom_target(windows_texts ALL DEPENDS ${kov_text_files})
set(kov_top_files ${kov_text_files})
list(REMOVE_ITEM kov_top_files ${kov_guide_files})
install(FILES ${kov_top_files} DESTINATION . COMPONENT ${kov_zip_component})
install(FILES ${kov_guide_files} DESTINATION doc COMPONENT ${kov_zip_component})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME korvalenth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The KORVALENTH developers")
set(CPACK_PACKAGE_FILE_NAME korvalenth-${PROJECT_VERSION}-win64)
# The files at the top: Explorer's Extract All already makes a folder named after the zip.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
# Only the programs and texts above: no install rule a dependency brings along.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};${kov_zip_component};/")
include(CPack)
