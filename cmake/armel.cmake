# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain file: 32-bit ARM with software floating point, ARMv5TE and
# later (Debian armel), built with clang on this machine.
#     cmake -S cross -B build-cross --toolchain "$PWD/cmake/armel.cmake"
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(largefiles_debian_architecture armel)
# Debian's armel baseline: clang's own default for the triple is ARMv4T.
set(largefiles_target_flags -march=armv5te)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cross.cmake)
