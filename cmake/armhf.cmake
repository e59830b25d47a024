# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 32-bit ARM with hardware floating point (Debian armhf),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/armhf.cmake"
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(largefiles_debian_architecture armhf)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
