# SPDX-License-Identifier: GPL-2.0-or-later
# Control-flow protection of the hardened programs (largefiles_program), as
# Debian 13 builds its own (dpkg-buildflags' `branch` feature), where the
# compiler and the architecture have it: -fcf-protection on x86 (amd64,
# i386; indirect-branch tracking and the shadow stack), and
# -mbranch-protection=standard on 64-bit ARM (BTI and pointer
# authentication).  Included after programs.cmake; the architecture is the
# build's Debian name (largefiles_architecture, or
# largefiles_debian_architecture in a toolchain file's build).
include(CheckCXXCompilerFlag)
if(DEFINED largefiles_debian_architecture)
  set(largefiles_control_flow_architecture ${largefiles_debian_architecture})
else()
  set(largefiles_control_flow_architecture ${largefiles_architecture})
endif()
if(largefiles_control_flow_architecture MATCHES "^(amd64|i386)$")
  set(largefiles_control_flow_flag -fcf-protection)
elseif(largefiles_control_flow_architecture STREQUAL arm64)
  set(largefiles_control_flow_flag -mbranch-protection=standard)
else()
  set(largefiles_control_flow_flag)
endif()
if(largefiles_control_flow_flag)
  check_cxx_compiler_flag(${largefiles_control_flow_flag} LARGEFILES_CONTROL_FLOW_PROTECTION)
  if(LARGEFILES_CONTROL_FLOW_PROTECTION)
    list(APPEND largefiles_hardening_compile ${largefiles_control_flow_flag})
  endif()
endif()
