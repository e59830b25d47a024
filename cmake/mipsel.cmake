# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 32-bit little-endian MIPS (Debian mipsel),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/mipsel.cmake"
set(CMAKE_SYSTEM_PROCESSOR mips)
set(largefiles_debian_architecture mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
