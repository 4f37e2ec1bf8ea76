# What `cmake --install` puts under the prefix, and the Debian package `cpack -G DEB` builds
# from it. Only the two programs, their manual pages, the user guide, the licence and the two
# systemd user units are installed: the tests, benchmarks, record_args and kovrec stay in the
# build tree.
include(GNUInstallDirs)

# Three components: `korvalenth` goes everywhere; `korvalenth_tree` only into a plain
# `cmake --install` (the licence as LICENSE); `korvalenth_debian` only into the package (the
# licence as Debian's copyright file, and the Debian changelog). The package is built from the
# first and the last alone, so an install rule that some dependency brings along never ends up
# in it.
set(kov_install_component korvalenth)
set(kov_package_component korvalenth_debian)

install(TARGETS kov kovcfg
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT ${kov_install_component})

# Manual pages and the Debian changelog, gzipped as man-db and Debian expect them (-n keeps the
# archive free of the build time, so two builds give the same bytes).
find_program(KOV_GZIP gzip REQUIRED)
# kov_gzip(SOURCE NAME VARIABLE): gzips a copy of SOURCE as compressed/NAME.gz in the build tree
# and sets VARIABLE to that file.
function(kov_gzip source name var)
  set(plain ${PROJECT_BINARY_DIR}/compressed/${name})
  add_custom_command(
    OUTPUT ${plain}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${KOV_GZIP} -9 -n -f ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(${var} ${plain}.gz PARENT_SCOPE)
endfunction()

kov_gzip(${PROJECT_SOURCE_DIR}/man/kov.1 kov.1 kov_man)
kov_gzip(${PROJECT_SOURCE_DIR}/man/kovcfg.1 kovcfg.1 kovcfg_man)
kov_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog.Debian kov_changelog)
add_custom_target(compressed_docs ALL DEPENDS ${kov_man} ${kovcfg_man} ${kov_changelog})

install(FILES ${kov_man} ${kovcfg_man}
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ${kov_install_component})
install(FILES ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT ${kov_install_component})
# The guide's reference pages, in doc/ beside it as in the tree, so its links hold.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/doc/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc
        COMPONENT ${kov_install_component}
        FILES_MATCHING PATTERN "*.md")
set(kov_units ${PROJECT_SOURCE_DIR}/examples/kov.service ${PROJECT_SOURCE_DIR}/examples/kov@.service
              ${PROJECT_SOURCE_DIR}/examples/kov-once.service ${PROJECT_SOURCE_DIR}/examples/kov-once.path)
# The user units go where `systemctl --user` finds them (/usr/lib/systemd/user,
# /usr/local/lib/systemd/user): a user enables one without copying it, and the package's
# updates reach it. Installed is not enabled, so they run for nobody until a user asks.
install(FILES ${kov_units}
        DESTINATION lib/systemd/user
        COMPONENT ${kov_install_component})
# The same units beside the guide, as examples to copy and edit (another prefix, another
# directory), where Debian keeps a package's examples.
install(FILES ${kov_units}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT ${kov_install_component})
install(FILES ${PROJECT_SOURCE_DIR}/examples/kov@.service.d/shared-inbox.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/kov@.service.d
        COMPONENT ${kov_install_component})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT korvalenth_tree)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${kov_changelog}
        DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT ${kov_package_component}
        EXCLUDE_FROM_ALL)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvalenth)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The Debian revision: the package is 1.0.0-1, and the first entry of packaging/changelog
# must name that version.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(kov_package_version ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog kov_changelog_top LIMIT_COUNT 1)
if(NOT kov_changelog_top MATCHES "^korvalenth \\(${kov_package_version}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with '${kov_changelog_top}', "
                      "not an entry for korvalenth ${kov_package_version}")
endif()
set(CPACK_PACKAGE_VENDOR "The KORVALENTH developers")
set(CPACK_PACKAGE_CONTACT "The KORVALENTH developers <korvalenth@example.org>")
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
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};${kov_install_component};/"
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};${kov_package_component};/")

# The dependencies come from the libraries the programs actually link when dpkg-shlibdeps is
# there to read them; otherwise they are named: the C and C++ runtimes, terminfo (both
# programs read the terminal's key strings) and, for kovcfg's screen, the wide-character curses.
find_program(KOV_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KOV_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libtinfo6, libncursesw6")
endif()

include(CPack)
