# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 64-bit RISC-V (Debian riscv64),
# built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/riscv64.cmake"
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(largefiles_triple riscv64-linux-gnu)
set(largefiles_debian_architecture riscv64)
set(largefiles_emulator qemu-riscv64-static)
# GNU ld: lld 14 cannot link it ("R_RISCV_ALIGN requires unimplemented
# linker relaxation").
set(largefiles_linker bfd)
# qemu-riscv64 cannot write a core dump of its program, and so says
# nothing when a signal ends one.
set(largefiles_emulator_reports_signals OFF)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
