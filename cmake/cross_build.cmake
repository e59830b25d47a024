# SPDX-License-Identifier: GPL-2.0-or-later
# A build for another machine (LARGEFILES_TARGET=arm64, armhf, ...): the
# programs of cross/ are made with the toolchain file cmake/TARGET.cmake as
# a project of their own in the build directory's TARGET/, and stand here
# as imported targets under their own names.  Everything else, the test
# suite above all, is built for this machine and runs the target's programs
# under the emulator of the target's row of cmake/architectures.txt.

set(largefiles_toolchain ${CMAKE_CURRENT_LIST_DIR}/${LARGEFILES_TARGET}.cmake)
if(NOT EXISTS ${largefiles_toolchain} OR NOT largefiles_arch_linker)
  message(FATAL_ERROR "LARGEFILES_TARGET=${LARGEFILES_TARGET}: no toolchain file ${largefiles_toolchain}")
endif()

# The target's facts come from its row of cmake/architectures.txt, read by
# CMakeLists.txt into largefiles_arch_*.
set(largefiles_target_triple ${largefiles_arch_triple})
set(largefiles_target_libraries /usr/${largefiles_target_triple})
set(largefiles_target_emulator ${largefiles_arch_emulator})
set(largefiles_target_linker ${largefiles_arch_linker})
set(largefiles_target_sigbus ${largefiles_arch_sigbus})
set(largefiles_cross_static_pie ${largefiles_arch_static_pie})
# A static program is a static PIE where the C library has the start file
# of one (rcrt1.o), as the row says: Debian's armhf C library has none.
if(largefiles_cross_static_pie AND NOT EXISTS ${largefiles_arch_libc}/rcrt1.o)
  message(FATAL_ERROR "cmake/architectures.txt says that ${LARGEFILES_TARGET} has a static PIE, "
    "but ${largefiles_arch_libc} has no rcrt1.o")
elseif(NOT largefiles_cross_static_pie AND EXISTS ${largefiles_arch_libc}/rcrt1.o)
  message(FATAL_ERROR "cmake/architectures.txt says that ${LARGEFILES_TARGET} has no static PIE, "
    "but ${largefiles_arch_libc}/rcrt1.o can start one")
endif()

# Say what is missing now rather than fail half-way through the build: each
# file below comes from one package, and the message names them all.
# The cross C++ and gcc libraries are those of the release's gcc, whose
# major version is in their packages' names and directory (12 on Debian
# 12, 14 on 13): tests/scripts/packages.sh reads it, for the packages it
# installs too.
execute_process(COMMAND bash -c "source \"$1\" && gcc_major" bash ${PROJECT_SOURCE_DIR}/tests/scripts/packages.sh
  OUTPUT_VARIABLE largefiles_gcc_major OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT largefiles_gcc_major MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The ${LARGEFILES_TARGET} build cannot tell the version of the release's gcc "
    "(package gcc), whose cross libraries it takes")
endif()
set(largefiles_gcc_cross /usr/lib/gcc-cross/${largefiles_target_triple}/${largefiles_gcc_major})
set(needed
  "clang++" clang
  "${largefiles_arch_libc}/libc.a" libc6-dev-${largefiles_architecture}-cross
  "${largefiles_gcc_cross}/libstdc++.a" libstdc++-${largefiles_gcc_major}-dev-${largefiles_architecture}-cross
  "${largefiles_gcc_cross}/libgcc.a" libgcc-${largefiles_gcc_major}-dev-${largefiles_architecture}-cross
  "${largefiles_target_triple}-strip" binutils-${largefiles_target_triple})
if(largefiles_target_linker STREQUAL "lld")
  list(APPEND needed ld.lld lld)
else()
  list(APPEND needed ${largefiles_target_triple}-ld.${largefiles_target_linker} binutils-${largefiles_target_triple})
endif()
set(packages)
set(missing)
while(needed)
  list(POP_FRONT needed file package)
  list(APPEND packages ${package})
  if(IS_ABSOLUTE ${file})
    set(found ${file})
    if(NOT EXISTS ${file})
      set(found NOTFOUND)
    endif()
  else()
    find_program(found ${file} NO_CACHE)
  endif()
  if(NOT found)
    list(APPEND missing ${file})
  endif()
  unset(found)
endwhile()
if(missing)
  list(REMOVE_DUPLICATES packages)
  list(JOIN packages " " packages)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "The ${LARGEFILES_TARGET} build lacks ${missing}; "
    "it needs: apt-get install ${packages}")
endif()

# The target numbers its signals in its own way (SIGBUS is 10 on MIPS):
# the row's number must be the one of the target's C library.
set(signal_source ${PROJECT_BINARY_DIR}/CMakeFiles/target_sigbus.c)
file(WRITE ${signal_source} "#include <signal.h>\nSIGBUS\n")
find_program(LARGEFILES_CLANG clang)
execute_process(COMMAND ${LARGEFILES_CLANG} --target=${largefiles_target_triple} -E -P ${signal_source}
  OUTPUT_VARIABLE target_sigbus RESULT_VARIABLE status)
string(STRIP "${target_sigbus}" target_sigbus)
string(REGEX REPLACE ".*[^0-9]" "" target_sigbus "${target_sigbus}")
if(NOT status EQUAL 0 OR NOT target_sigbus MATCHES "^[0-9]+$")
  message(FATAL_ERROR "The ${LARGEFILES_TARGET} build cannot read SIGBUS from the target's <signal.h>")
endif()
if(NOT target_sigbus EQUAL largefiles_target_sigbus)
  message(FATAL_ERROR "cmake/architectures.txt says that SIGBUS is ${largefiles_target_sigbus} on "
    "${LARGEFILES_TARGET}, but the target's <signal.h> makes it ${target_sigbus}")
endif()

find_program(LARGEFILES_EMULATOR ${largefiles_target_emulator}
  DOC "The user-mode emulator that runs the ${LARGEFILES_TARGET} programs in the tests")

include(ExternalProject)
set(largefiles_cross_dir ${PROJECT_BINARY_DIR}/${LARGEFILES_TARGET})
set(largefiles_cross_programs test_largefiles test_largefiles_dynamic emulator_probe guest_init)
set(largefiles_cross_files)
foreach(program ${largefiles_cross_programs})
  list(APPEND largefiles_cross_files ${largefiles_cross_dir}/${program})
endforeach()
set(largefiles_cross_injector ${largefiles_cross_dir}/libfault_injector.so)
ExternalProject_Add(cross_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/cross
  BINARY_DIR ${largefiles_cross_dir}
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${largefiles_toolchain} -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DLARGEFILES_WERROR=${LARGEFILES_WERROR} -DLARGEFILES_STATIC_PIE=${largefiles_cross_static_pie}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${largefiles_cross_files} ${largefiles_cross_injector})

foreach(program ${largefiles_cross_programs})
  add_executable(${program} IMPORTED GLOBAL)
  set_target_properties(${program} PROPERTIES IMPORTED_LOCATION ${largefiles_cross_dir}/${program})
  add_dependencies(${program} cross_programs)
endforeach()
add_library(fault_injector MODULE IMPORTED GLOBAL)
set_target_properties(fault_injector PROPERTIES IMPORTED_LOCATION ${largefiles_cross_injector})
add_dependencies(fault_injector cross_programs)
