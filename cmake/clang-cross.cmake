# SPDX-License-Identifier: GPL-2.0-or-later
# The common part of the toolchain files ARCH.cmake beside it: clang for
# the architecture `largefiles_debian_architecture` that the toolchain file
# names, with its triple, linker (lld, or GNU ld) and emulator from its row
# of architectures.txt, on Debian's cross C library of that triple
# (libc6-dev-ARCH-cross, and libstdc++-N-dev-ARCH-cross and
# libgcc-N-dev-ARCH-cross of the release's gcc N) and its binutils
# (binutils-TRIPLE), compiled with the further
# `largefiles_target_flags` that the toolchain file may set.  Debian's gcc
# cross compilers would do as well, but each of them conflicts with
# g++-multilib, which the 32-bit x86 build needs.
include(${CMAKE_CURRENT_LIST_DIR}/architectures.cmake)
largefiles_architecture_row(${largefiles_debian_architecture} largefiles_toolchain)
set(largefiles_triple ${largefiles_toolchain_triple})
set(largefiles_linker ${largefiles_toolchain_linker})
set(largefiles_emulator ${largefiles_toolchain_emulator})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${largefiles_triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${largefiles_triple})
string(JOIN " " largefiles_flags ${largefiles_target_flags})
set(CMAKE_C_FLAGS_INIT "${largefiles_flags}")
set(CMAKE_CXX_FLAGS_INIT "${largefiles_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=${largefiles_linker})
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=${largefiles_linker})
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=${largefiles_linker})
set(CMAKE_STRIP ${largefiles_triple}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${largefiles_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs of this target run here under user-mode emulation; a dynamic one
# finds its loader and libraries in the cross C library's directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${largefiles_emulator} -L /usr/${largefiles_triple})
