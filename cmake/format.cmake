# `cmake --build build --target format` formats the tracked C++ sources in place with
# clang-format and .clang-format; .ci/format-check checks the same files without changing them.
find_program(KOV_CLANG_FORMAT NAMES clang-format clang-format-14)
if(KOV_CLANG_FORMAT)
  add_custom_target(format
    COMMAND ${CMAKE_COMMAND} -E env CLANG_FORMAT=${KOV_CLANG_FORMAT}
            bash ${PROJECT_SOURCE_DIR}/.ci/format-check --fix
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Formatting the C++ sources with clang-format"
    VERBATIM)
endif()
