# SPDX-License-Identifier: GPL-2.0-or-later
# The common part of the toolchain files arm64.cmake and armhf.cmake: clang
# and lld for the triple `largefiles_triple`, on Debian's cross C library of
# that triple (libc6-dev-*-cross, libstdc++-12-dev-*-cross,
# libgcc-12-dev-*-cross).  Debian's gcc cross compilers would do as well,
# but each of them conflicts with g++-multilib, which the 32-bit x86 build
# needs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER clang)
set(CMAKE_C_COMPILER_TARGET ${largefiles_triple})
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_COMPILER_TARGET ${largefiles_triple})
set(CMAKE_EXE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -fuse-ld=lld)
set(CMAKE_STRIP ${largefiles_triple}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${largefiles_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs of this target run here under user-mode emulation; a dynamic one
# finds its loader and libraries in the cross C library's directory.
set(CMAKE_CROSSCOMPILING_EMULATOR ${largefiles_emulator} -L /usr/${largefiles_triple})
