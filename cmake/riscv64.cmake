# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 64-bit RISC-V (Debian riscv64),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/riscv64.cmake"
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(largefiles_debian_architecture riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
