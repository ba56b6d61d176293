# SPDX-License-Identifier: MIT
# 64-bit Windows with Debian's MinGW-w64 cross compiler, POSIX thread model
# (g++-mingw-w64-x86-64-posix). Every program is linked statically, the C++
# runtime and winpthread included, so pixneg.exe needs no DLL beyond those
# every Windows has. Target programs, the tests among them, run under 64-bit
# Wine (wine64) through wine-run, which keeps Wine quiet and its prefix in
# the build directory.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PIXNEG_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PIXNEG_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PIXNEG_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PIXNEG_MINGW_TRIPLE}-windres)

# Look for programs on the host, for libraries and headers in the target's
# tree.
set(CMAKE_FIND_ROOT_PATH /usr/${PIXNEG_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# A shared codec (BUILD_SHARED_LIBS=ON), libbmp.dll, carries its C++ runtime
# and winpthread too, so that it also needs only the system's DLLs.
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Debian's wine package puts the 64-bit loader outside PATH; /usr/bin/wine
# is a script that asks for the 32-bit one as well. Without Wine the tool
# and the library still build, but the tests cannot run.
find_program(PIXNEG_WINE64 NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine)
if(PIXNEG_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      ${CMAKE_CURRENT_LIST_DIR}/wine-run ${PIXNEG_WINE64} ${CMAKE_BINARY_DIR}/wine)
endif()
