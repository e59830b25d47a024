# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 64-bit ARM (Debian arm64), built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/arm64.cmake"
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(largefiles_debian_architecture arm64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
