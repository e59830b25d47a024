# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 64-bit little-endian POWER (Debian ppc64el),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/ppc64el.cmake"
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(largefiles_debian_architecture ppc64el)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
