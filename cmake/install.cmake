# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` builds
# from it. Only the two programs, their manual pages and the user guide are installed: the
# tests, benchmarks, record_args and kovrec stay in the build tree.
include(GNUInstallDirs)

# Every rule below belongs to this component, and the package is built from it alone, so an
# install rule that some dependency brings along never ends up in the package.
set(kov_install_component korvalenth)

set(kov_programs kov)
if(TARGET kovcfg)
  list(APPEND kov_programs kovcfg)
endif()

install(TARGETS ${kov_programs}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT ${kov_install_component})

# Manual pages, gzipped as man-db and Debian expect them (-n keeps the archive free of the
# build time, so two builds give the same bytes). Without gzip they are installed as written.
find_program(KOV_GZIP gzip)
set(kov_man_pages ${PROJECT_SOURCE_DIR}/man/kov.1)
if(TARGET kovcfg)
  list(APPEND kov_man_pages ${PROJECT_SOURCE_DIR}/man/kovcfg.1)
endif()
set(kov_man_outputs)
foreach(page ${kov_man_pages})
  get_filename_component(page_name ${page} NAME)
  if(KOV_GZIP)
    set(out ${PROJECT_BINARY_DIR}/man/${page_name}.gz)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${page} ${PROJECT_BINARY_DIR}/man/${page_name}
      COMMAND ${KOV_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/man/${page_name}
      DEPENDS ${page}
      COMMENT "Compressing manual page ${page_name}"
      VERBATIM)
  else()
    set(out ${page})
  endif()
  list(APPEND kov_man_outputs ${out})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${kov_man_outputs})
install(FILES ${kov_man_outputs}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ${kov_install_component})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/examples/kov.service
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT ${kov_install_component})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvalenth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KORVALENTH developers")
set(CPACK_PACKAGE_CONTACT "KORVALENTH developers <korvalenth@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "watches a directory for an enabling file and runs command lines")
# The summary above is the package's first line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kov polls one directory for a file name or a pattern with ? and *. When a\n\
matching file appears it runs up to five configured command lines, four\n\
through the shell and one started directly, with the directory, the file's\n\
name and its full path in the variables %1, %2 and %3. kovcfg edits the\n\
settings, kept in kov.cfg in the current directory, on a full-screen form.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};${kov_install_component};/")

# The dependencies come from the libraries the programs actually link when dpkg-shlibdeps is
# there to read them; otherwise they are named: the C and C++ runtimes, terminfo (both
# programs read the terminal's key strings) and, for kovcfg's screen, the curses library the
# build found.
find_program(KOV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KOV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(kov_depends "libc6, libstdc++6, libgcc-s1, libtinfo6")
  if(TARGET kovcfg)
    if(CURSES_LIBRARIES MATCHES "ncursesw")
      string(APPEND kov_depends ", libncursesw6")
    else()
      string(APPEND kov_depends ", libncurses6")
    endif()
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${kov_depends}")
endif()

include(CPack)
