# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: IBM Z, 64-bit and big-endian (Debian s390x),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/s390x.cmake"
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(largefiles_debian_architecture s390x)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
