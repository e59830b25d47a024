# SPDX-License-Identifier: GPL-2.0-or-later
# How the program and the programs its tests load or run beside it are
# built; shared by the main build, its tests and the cross build (cross/).

set(largefiles_source_dir ${CMAKE_CURRENT_LIST_DIR}/..)

# The hardening that Debian asks of the programs it ships, for a program
# that people run as root on their storage: a position-independent program,
# stack protector, fortified C library calls (which need -O2), and
# relocations made read-only after they are all bound at start.  -O2 comes
# after the build type's own level, so it holds in every build type.
set(largefiles_hardening_compile -O2 -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE)
set(largefiles_hardening_link -Wl,-z,relro,-z,now)

# Builds the program from its one source unit under `name`, with extra flags
# for compiling and linking (32-bit, sanitized) and, after LINK, for linking
# only (static).  The program calls only the C library: no exceptions, no
# RTTI, and no C++ runtime among its shared libraries.  It is hardened,
# except with UNHARDENED (the sanitizers, which check memory accesses
# themselves and must see the plain calls); a dynamic one is linked as a
# PIE, a static one as LINK says (-static-pie where the C library has it).
function(largefiles_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "UNHARDENED" "" "LINK")
  add_executable(${name} ${largefiles_source_dir}/test_largefiles.cpp)
  set(compile)
  set(link)
  if(NOT arg_UNHARDENED)
    set(compile ${largefiles_hardening_compile})
    set(link ${largefiles_hardening_link})
    if(NOT arg_LINK)
      list(APPEND link -pie)
    endif()
  endif()
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti ${compile} ${arg_UNPARSED_ARGUMENTS})
  target_link_options(${name} PRIVATE -Wl,--as-needed ${link} ${arg_UNPARSED_ARGUMENTS} ${arg_LINK})
endfunction()

# The fault injector is loaded into the program by the fault tests only; it
# is never installed and never linked into anything.  Plain C library code,
# so that it loads no C++ runtime into the program either.
function(fault_injector name)
  add_library(${name} MODULE ${largefiles_source_dir}/tests/helpers/fault_injector.cpp)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti -fno-threadsafe-statics ${ARGN})
  target_link_options(${name} PRIVATE -Wl,--as-needed ${ARGN})
  target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# The probe of what an emulator makes of a mapping at 4 GiB, static like
# the program it predicts, so that it runs where that program runs.
function(emulator_probe name)
  add_executable(${name} ${largefiles_source_dir}/tests/helpers/emulator_probe.cpp)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti ${ARGN})
  target_link_options(${name} PRIVATE ${ARGN} -static)
endfunction()

# The init of the machines that the kernel and drivers tests boot, static
# like the program it starts.
function(guest_init name)
  add_executable(${name} ${largefiles_source_dir}/tests/guest/guest_init.cpp)
  target_compile_options(${name} PRIVATE -fno-exceptions -fno-rtti ${ARGN})
  target_link_options(${name} PRIVATE ${ARGN} -static)
endfunction()
