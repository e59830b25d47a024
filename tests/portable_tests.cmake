# SPDX-License-Identifier: GPL-2.0-or-later
# The suite of a static build (presets static and static-i386) and of a
# cross build (arm64, armhf, ...), included by CMakeLists.txt here.  The static
# program takes the black-box suite as it is, except the fault table, which
# needs a program that can load the injector: its dynamic twin of the same
# source.  A cross-built program runs under its emulator, the dynamic twin
# with the target's libraries.  Each one also runs alone in an empty root.

add_executable(portable_test portable_test.cpp)
target_link_libraries(portable_test PRIVATE test_support)

# The emulator of a cross-built program, and the facts of its target, come
# from the target's row of cmake/architectures.txt (largefiles_arch_*, read
# by CMakeLists.txt): its SIGBUS, whether it says that a signal ended its
# program, and what its probe must find (--emulator-finding).
set(probe --probe=$<TARGET_FILE:emulator_probe>)
if(LARGEFILES_TARGET)
  if(NOT LARGEFILES_EMULATOR)
    unavailable_test(${LARGEFILES_TARGET}.emulator "${largefiles_target_emulator} is not installed (qemu-user-static)")
    return()
  endif()
  set(emulator --emulator=${LARGEFILES_EMULATOR} --emulator-finding=${largefiles_arch_finding}
    --target-sigbus=${largefiles_target_sigbus})
  if(NOT largefiles_arch_signals)
    list(APPEND emulator --emulator-reports-signals=0)
  endif()
  set(twin_libraries --target-libraries=${largefiles_target_libraries})
endif()
# What CTest lists against test_table.txt, in a build whose tests can run
# (one without its emulator has only the test that says so).
test_table_check()
program_tests("" test_largefiles fault_injector run_test filesystem_test portable_test ARGS ${emulator} ${probe})
program_tests("" test_largefiles_dynamic fault_injector fault_test ARGS ${emulator} ${twin_libraries} ${probe})

# The very 32-bit x86 program that passes here, and its twin, under the
# emulator of a 32-bit x86 machine (the row of i386): where they fail, the
# emulator is at fault.
if(LARGEFILES_STATIC AND LARGEFILES_M32)
  find_program(LARGEFILES_I386_EMULATOR ${largefiles_arch_emulator})
  if(LARGEFILES_I386_EMULATOR)
    set(emulator --emulator=${LARGEFILES_I386_EMULATOR} --emulator-finding=${largefiles_arch_finding})
    program_tests("qemu-i386." test_largefiles fault_injector run_test filesystem_test portable_test
      ARGS ${emulator} ${probe})
    program_tests("qemu-i386." test_largefiles_dynamic fault_injector fault_test ARGS ${emulator} ${probe})
  else()
    unavailable_test(qemu-i386.emulator "${largefiles_arch_emulator} is not installed (qemu-user-static)")
  endif()
endif()

# The program on its own architecture's kernel, Debian's, booted under
# qemu-system: for the 32-bit programs, whose emulators get their mappings
# wrong (or cannot map a chunk), the proof that they handle large files;
# for the 64-bit ones, a proof beside the emulator's.  An architecture has
# a kernel run where its row names a kernel flavour; the row also says how
# its machine boots, which kernel_test takes as compile definitions (a
# device tree is given to qemu from the kernel's directory, KERNEL/).
# tests/scripts/fetch_kernel.sh puts the kernel into the build tree's
# kernel/ (.ci/run does).  Labelled `kernel`, so that `ctest -LE kernel`
# can leave the boots out.
if(largefiles_arch_flavour)
  set(qemu_options ${largefiles_arch_options})
  if(largefiles_arch_dtb)
    list(APPEND qemu_options -dtb KERNEL/${largefiles_arch_dtb})
  endif()
  list(TRANSFORM qemu_options REPLACE "(.+)" "\"\\1\"")
  list(JOIN qemu_options "," qemu_options)
  list(JOIN largefiles_arch_append " " kernel_append)
  set(kernel_machine LARGEFILES_ARCHITECTURE="${largefiles_architecture}"
    LARGEFILES_QEMU="${largefiles_arch_qemu}" LARGEFILES_QEMU_OPTIONS=${qemu_options}
    LARGEFILES_CONSOLE="${largefiles_arch_console}" LARGEFILES_KERNEL_APPEND="${kernel_append}"
    LARGEFILES_UNAME_MACHINE="${largefiles_arch_uname}" LARGEFILES_TRIPLE="${largefiles_arch_triple}")
  add_executable(kernel_test kernel_test.cpp)
  target_link_libraries(kernel_test PRIVATE test_support)
  add_dependencies(kernel_test test_largefiles guest_init)
  target_compile_definitions(kernel_test PRIVATE ${kernel_machine}
    LARGEFILES_KERNEL_DIR="${PROJECT_BINARY_DIR}/kernel" LARGEFILES_GUEST_INIT="$<TARGET_FILE:guest_init>")
  add_test(NAME kernel.${largefiles_architecture} COMMAND kernel_test --program=$<TARGET_FILE:test_largefiles>)
  # Its TIMEOUT (test_table.txt) is above the boot's own bound
  # (kernel_test.cpp), which fires first.
  set_tests_properties(kernel.${largefiles_architecture} PROPERTIES SKIP_RETURN_CODE 77)
  largefiles_test_properties(kernel.${largefiles_architecture} kernel_test)
endif()

# The static x86-64 program on the kernel's own drivers for removable media,
# network disks and shares, in Debian 12's amd64 kernel (6.1) and its
# backports kernel (6.12, with ntfs3), fetched into kernel/ and
# kernel-backports/ (tests/scripts/fetch_kernel.sh amd64 and amd64-backports;
# .ci/run does).  Each boot of drivers_test.cpp runs as a test of its own, so
# that they boot side by side; labelled `kernel` like the boots above.  The
# boots that write 5 GiB under emulation take minutes: their cost makes
# ctest start them first.  A boot's bound is the sum of its steps' bounds
# (drivers_test.cpp); the CTest timeout (the row of drivers.* in
# test_table.txt), which the test is told, is above the longest (exFAT
# with 2 GiB taken on 6.1, 1632 s) by what the test does beside the boot,
# and the test keeps every boot within that.
if(largefiles_architecture STREQUAL amd64 AND LARGEFILES_STATIC AND largefiles_arch_flavour)
  largefiles_test_row(drivers.* drivers_test row)
  set(drivers_timeout ${largefiles_test_row_${row}_timeout})
  # Its places, one kind a file (places/place.h).
  set(drivers_places place media nbd iscsi qcow2 ninep virtiofs served_share nfs samba nfsd block_stack luks2 thin
    raid1 lvm striped)
  list(TRANSFORM drivers_places REPLACE "(.+)" "places/\\1.cpp")
  add_executable(drivers_test drivers_test.cpp ${drivers_places})
  target_link_libraries(drivers_test PRIVATE test_support)
  add_dependencies(drivers_test test_largefiles guest_init)
  target_compile_definitions(drivers_test PRIVATE ${kernel_machine} LARGEFILES_BUILD_DIR="${PROJECT_BINARY_DIR}"
    LARGEFILES_GUEST_INIT="$<TARGET_FILE:guest_init>" LARGEFILES_TEST_TIMEOUT=${drivers_timeout}
    LARGEFILES_KERNEL_MODULES="${CMAKE_CURRENT_SOURCE_DIR}/scripts/kernel_modules.txt")
  # The boots are the cases' own: CTest lists them (tests/drivers_boots.cmake).
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/drivers_boots_tests.cmake CONTENT
    "set(drivers_test \"$<TARGET_FILE:drivers_test>\")\nset(program \"$<TARGET_FILE:test_largefiles>\")
include(\"${CMAKE_CURRENT_SOURCE_DIR}/test_table.cmake\")
largefiles_read_test_table(\"${test_table}\" ${test_build})
include(\"${CMAKE_CURRENT_SOURCE_DIR}/drivers_boots.cmake\")\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/drivers_boots_tests.cmake)
endif()

# What `cpack` makes of this build: archive and package named for the
# architecture, holding the very program tested here.
add_test(NAME package.portable
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/scripts/portable_package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION}
    ${largefiles_architecture} $<TARGET_FILE:test_largefiles>)
set_tests_properties(package.portable PROPERTIES SKIP_RETURN_CODE 77)
largefiles_test_properties(package.portable bash)

# The static x86-64 program's container image, run by podman.
include(container_tests.cmake)

# The static x86-64 program on many test hosts at once, through Slurm and
# through Ansible, by the recipes in ../fleet (fleet_test.cpp): each engine's
# cases one test, on a fleet of hosts of its own, which starts in seconds.
# Labelled `cluster` like the cluster tests.  README's table of the
# recipes' verdicts is checked by a test of its own that needs no root.
if(largefiles_architecture STREQUAL amd64 AND LARGEFILES_STATIC)
  add_executable(fleet_test fleet_test.cpp)
  target_link_libraries(fleet_test PRIVATE test_support)
  add_dependencies(fleet_test test_largefiles)
  target_compile_definitions(fleet_test PRIVATE LARGEFILES_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  foreach(engine slurm:Slurm ansible:Ansible)
    string(REPLACE ":" ";" engine ${engine})
    list(GET engine 0 name)
    list(GET engine 1 suite)
    add_test(NAME fleet.${name}
      COMMAND fleet_test --program=$<TARGET_FILE:test_largefiles> --gtest_filter=*${suite}*)
    set_tests_properties(fleet.${name} PROPERTIES SKIP_RETURN_CODE 77)
    largefiles_test_properties(fleet.${name} fleet_test)
  endforeach()
  add_test(NAME fleet.readme COMMAND fleet_test --gtest_filter=ReadmeRows.*)
  largefiles_test_properties(fleet.readme fleet_test)
endif()
