# SPDX-License-Identifier: MIT
# 32-bit big-endian PowerPC with Debian's cross compiler (g++-powerpc-linux-gnu).
# Target programs, the tests among them, run under qemu user-mode emulation
# (qemu-user), which finds the target's loader and libraries under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

set(PIXNEG_PPC_TRIPLE powerpc-linux-gnu)
set(PIXNEG_PPC_SYSROOT /usr/${PIXNEG_PPC_TRIPLE})

set(CMAKE_C_COMPILER ${PIXNEG_PPC_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${PIXNEG_PPC_TRIPLE}-g++)

# Look for programs on the host, for libraries and headers in the sysroot.
set(CMAKE_FIND_ROOT_PATH ${PIXNEG_PPC_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(PIXNEG_QEMU_PPC qemu-ppc)
if(NOT PIXNEG_QEMU_PPC)
  message(FATAL_ERROR "qemu-ppc not found: install Debian's qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${PIXNEG_QEMU_PPC} -L ${PIXNEG_PPC_SYSROOT})
