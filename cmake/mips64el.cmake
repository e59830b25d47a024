# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 64-bit little-endian MIPS, n64 ABI (Debian mips64el),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/mips64el.cmake"
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(largefiles_debian_architecture mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
