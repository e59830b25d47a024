# SPDX-License-Identifier: GPL-2.0-or-later
# A build for another machine (LARGEFILES_TARGET=arm64 or armhf): the
# programs of cross/ are made with the toolchain file cmake/TARGET.cmake as
# a project of their own in the build directory's TARGET/, and stand here
# as imported targets under their own names.  Everything else, the test
# suite above all, is built for this machine and runs the target's programs
# under the emulator that the toolchain file names.

set(largefiles_toolchain ${CMAKE_CURRENT_LIST_DIR}/${LARGEFILES_TARGET}.cmake)
if(NOT EXISTS ${largefiles_toolchain})
  message(FATAL_ERROR "LARGEFILES_TARGET=${LARGEFILES_TARGET}: no toolchain file ${largefiles_toolchain}")
endif()

# What the toolchain file says of its target, read in a scope of its own so
# that none of its settings reach this build.
function(read_toolchain)
  include(${largefiles_toolchain})
  set(largefiles_architecture ${largefiles_debian_architecture} PARENT_SCOPE)
  set(largefiles_target_libraries /usr/${largefiles_triple} PARENT_SCOPE)
  set(largefiles_target_emulator ${largefiles_emulator} PARENT_SCOPE)
endfunction()
read_toolchain()
# A static program is a static PIE where the C library has the start file
# of one (rcrt1.o): Debian's armhf C library has none.
if(EXISTS ${largefiles_target_libraries}/lib/rcrt1.o)
  set(largefiles_cross_static_pie ON)
else()
  set(largefiles_cross_static_pie OFF)
endif()

# Say what is missing now rather than fail half-way through the build.
find_program(LARGEFILES_CLANG clang++)
find_program(LARGEFILES_LLD ld.lld)
if(NOT LARGEFILES_CLANG OR NOT LARGEFILES_LLD OR NOT EXISTS ${largefiles_target_libraries}/lib/libc.a)
  message(FATAL_ERROR "The ${LARGEFILES_TARGET} build needs clang, lld and the cross C library: apt-get install "
    "clang lld libc6-dev-${largefiles_architecture}-cross libstdc++-12-dev-${largefiles_architecture}-cross "
    "libgcc-12-dev-${largefiles_architecture}-cross")
endif()
find_program(LARGEFILES_EMULATOR ${largefiles_target_emulator}
  DOC "The user-mode emulator that runs the ${LARGEFILES_TARGET} programs in the tests")

include(ExternalProject)
set(largefiles_cross_dir ${PROJECT_BINARY_DIR}/${LARGEFILES_TARGET})
set(largefiles_cross_programs test_largefiles test_largefiles_dynamic emulator_probe)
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
