# Cross-compiling kolm.exe for 64-bit Windows with Debian's mingw-w64
# (package g++-mingw-w64-x86-64-posix). The program is linked statically
# against the compiler's runtime, so kolm.exe needs no DLL beyond those every
# Windows system has. Used by `make windows`:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KOLM_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KOLM_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KOLM_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KOLM_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KOLM_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No libgcc, libstdc++ or winpthread DLL beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test binaries run under wine when it is installed (ctest prefixes them with
# the emulator); a scratch prefix keeps the user's own wine setup untouched.
find_program(KOLM_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(KOLM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KOLM_WINE})
endif()
