# SPDX-License-Identifier: GPL-2.0-or-later
# The CTest tests of the drivers tests, one for each boot, made from the
# cases that drivers_test lists (BOOT_CASE, with KERNEL_BOOT as the boot):
# read by CTest each time it runs, from the include file that
# tests/portable_tests.cmake writes, which sets drivers_test and program
# and reads tests/test_table.txt, whence their labels and timeout.  A
# boot's cost is its longest run's bound, so that the boots that write
# gigabytes under emulation start first.  A listing that fails leaves one
# test that fails, saying why, rather than none.
get_filename_component(drivers_program "${drivers_test}" NAME)
execute_process(COMMAND "${drivers_test}" --gtest_list_tests OUTPUT_VARIABLE listing ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  add_test(drivers.listing sh -c "echo \"$1\" >&2; exit 1" sh
    "${drivers_test} --gtest_list_tests failed (${status}): ${errors}")
  largefiles_test_properties(drivers.listing sh)
  return()
endif()
set(boots)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  if(line MATCHES "^  [A-Za-z]+/([a-z0-9]+_[a-z0-9]+)_[^ ]+  # GetParam\\(\\) = .* \\(its run within ([0-9]+) s\\)$")
    set(boot ${CMAKE_MATCH_1})
    if(NOT DEFINED cost_${boot})
      list(APPEND boots ${boot})
      set(cost_${boot} 0)
    endif()
    if(CMAKE_MATCH_2 GREATER cost_${boot})
      set(cost_${boot} ${CMAKE_MATCH_2})
    endif()
  endif()
endforeach()
foreach(boot IN LISTS boots)
  add_test(drivers.${boot} "${drivers_test}" "--program=${program}" "--gtest_filter=*/${boot}_*")
  set_tests_properties(drivers.${boot} PROPERTIES SKIP_RETURN_CODE 77)
  largefiles_test_properties(drivers.${boot} ${drivers_program} BOUND ${cost_${boot}})
endforeach()
# README's tables of the drivers and shares, against the cases: no boot,
# so that `ctest -LE kernel` checks them too.
add_test(drivers.readme "${drivers_test}" "--gtest_filter=ReadmeRows.*")
largefiles_test_properties(drivers.readme ${drivers_program})
