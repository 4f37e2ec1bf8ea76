# Cross-compiles the Windows console programs with Debian's MinGW-w64 (the -posix thread model,
# which GoogleTest needs), statically linked so each .exe imports only system DLLs. Tests run
# under Wine: cmake --preset win (into build-win)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(kov_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${kov_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${kov_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${kov_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${kov_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian's /usr/bin/wine wrapper warns on every run when the 32-bit Wine is missing; the
# 64-bit loader itself does not.
find_program(KOV_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
find_program(KOV_WINE NAMES wine64 wine)
if(KOV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOV_WINE})
endif()
