# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: IBM Z, 64-bit and big-endian (Debian s390x),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/s390x.cmake"
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(largefiles_triple s390x-linux-gnu)
set(largefiles_debian_architecture s390x)
set(largefiles_emulator qemu-s390x-static)
# GNU ld: lld 14 has no SystemZ target.
set(largefiles_linker bfd)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
