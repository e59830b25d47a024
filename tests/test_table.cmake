# SPDX-License-Identifier: GPL-2.0-or-later
# The reader of tests/test_table.txt, the labels, timeout and cost of every
# CTest test, and the builds that register it.  Included where tests are
# registered: by tests/CMakeLists.txt when the build is configured, by
# CTest's include files when CTest runs (the Google Test cases, which are
# known only once their programs are built, and the drivers boots), and
# by the check of what CTest lists (scripts/check_test_table.cmake).
# CTest reads its include files without the project's policies: its
# functions keep these.
cmake_policy(VERSION 3.25)

# The build's name in the table's builds column, from the build's options.
function(largefiles_test_build result)
  if(LARGEFILES_TARGET)
    set(build cross)
  elseif(LARGEFILES_STATIC AND LARGEFILES_M32)
    set(build static-i386)
  elseif(LARGEFILES_STATIC)
    set(build static)
  elseif(LARGEFILES_M32)
    set(build i386)
  else()
    set(build default)
  endif()
  set(${result} ${build} PARENT_SCOPE)
endfunction()

# A pattern of the table (* for any characters) as an anchored regular
# expression.
function(largefiles_test_pattern pattern result)
  string(REGEX REPLACE "([][.+?^$(){}|\\\\])" "\\\\\\1" expression "${pattern}")
  string(REPLACE "*" ".*" expression "${expression}")
  set(${result} "^${expression}$" PARENT_SCOPE)
endfunction()

# Reads the table's rows into largefiles_test_rows (their numbers), each
# row's fields into largefiles_test_row_N_COLUMN (program, test, builds,
# labels, timeout and cost as lists, - as empty) and its pattern as a
# regular expression into largefiles_test_row_N_expression; then the rows
# that name `build` into largefiles_test_build_rows.  A macro, so that what
# it reads is set where it is called: in the directory whose tests it is
# for, or in a script.
macro(largefiles_read_test_table path build)
  set(largefiles_test_table "${path}")
  set(largefiles_test_rows)
  set(largefiles_test_build_rows)
  file(STRINGS "${path}" largefiles_test_lines)
  set(largefiles_test_columns)
  set(largefiles_test_line_number 0)
  foreach(largefiles_test_line IN LISTS largefiles_test_lines)
    math(EXPR largefiles_test_line_number "${largefiles_test_line_number} + 1")
    if(largefiles_test_line MATCHES "^#test[ \t]")
      string(SUBSTRING "${largefiles_test_line}" 1 -1 largefiles_test_line)
      string(REGEX REPLACE "[ \t]+" ";" largefiles_test_columns "${largefiles_test_line}")
      continue()
    elseif(largefiles_test_line MATCHES "^[ \t]*(#|$)")
      continue()
    endif()
    string(STRIP "${largefiles_test_line}" largefiles_test_line)
    string(REGEX REPLACE "[ \t]+" ";" largefiles_test_fields "${largefiles_test_line}")
    list(LENGTH largefiles_test_fields largefiles_test_field_count)
    list(LENGTH largefiles_test_columns largefiles_test_column_count)
    if(NOT largefiles_test_column_count EQUAL 7 OR NOT largefiles_test_field_count EQUAL 7)
      message(FATAL_ERROR "${path}:${largefiles_test_line_number}: a row has the 7 fields that the line "
        "#test ... names: ${largefiles_test_line}")
    endif()
    set(largefiles_test_row ${largefiles_test_line_number})
    list(APPEND largefiles_test_rows ${largefiles_test_row})
    foreach(largefiles_test_column IN ITEMS program test builds labels timeout cost registered)
      list(FIND largefiles_test_columns ${largefiles_test_column} largefiles_test_index)
      if(largefiles_test_index LESS 0)
        message(FATAL_ERROR "${path}: no column ${largefiles_test_column} in its line #test ...")
      endif()
      list(GET largefiles_test_fields ${largefiles_test_index} largefiles_test_field)
      if(largefiles_test_field STREQUAL "-")
        set(largefiles_test_field "")
      endif()
      string(REPLACE "|" ";" largefiles_test_field "${largefiles_test_field}")
      set(largefiles_test_row_${largefiles_test_row}_${largefiles_test_column} "${largefiles_test_field}")
    endforeach()
    if(NOT largefiles_test_row_${largefiles_test_row}_registered MATCHES "^(always|where-possible|stand-in)$")
      message(FATAL_ERROR "${path}:${largefiles_test_row}: registered is always, where-possible or stand-in, "
        "not \"${largefiles_test_row_${largefiles_test_row}_registered}\"")
    endif()
    largefiles_test_pattern("${largefiles_test_row_${largefiles_test_row}_test}"
      largefiles_test_row_${largefiles_test_row}_expression)
    if("${build}" IN_LIST largefiles_test_row_${largefiles_test_row}_builds)
      list(APPEND largefiles_test_build_rows ${largefiles_test_row})
    endif()
  endforeach()
endmacro()

# Sets `result` to the number of the row of test `name`, which runs
# `program`, in the build whose table was read: the first of the build's
# rows that names the program and whose pattern the name matches; "" when
# there is none.
function(largefiles_test_row name program result)
  foreach(row IN LISTS largefiles_test_build_rows)
    if(NOT "*" IN_LIST largefiles_test_row_${row}_program AND NOT program IN_LIST largefiles_test_row_${row}_program)
      continue()
    endif()
    if(name MATCHES "${largefiles_test_row_${row}_expression}")
      set(${result} ${row} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${result} "" PARENT_SCOPE)
endfunction()

# Gives test `name`, which runs `program`, the labels, timeout and cost of
# its row.  A row whose cost is `bound` takes the bound given after BOUND.
# A test without a row is an error when the build is configured; when CTest
# runs, it is left as it is, and ctest.table fails for it.
function(largefiles_test_properties name program)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "BOUND" "")
  largefiles_test_row("${name}" "${program}" row)
  if(NOT row)
    get_property(role GLOBAL PROPERTY CMAKE_ROLE)
    if(role STREQUAL "PROJECT")
      message(FATAL_ERROR "The test ${name} (${program}) has no row in ${largefiles_test_table} for this build")
    endif()
    return()
  endif()
  if(largefiles_test_row_${row}_labels)
    set_tests_properties("${name}" PROPERTIES LABELS "${largefiles_test_row_${row}_labels}")
  endif()
  if(largefiles_test_row_${row}_timeout)
    set_tests_properties("${name}" PROPERTIES TIMEOUT ${largefiles_test_row_${row}_timeout})
  endif()
  set(cost ${largefiles_test_row_${row}_cost})
  if(cost STREQUAL "bound")
    set(cost ${arg_BOUND})
  endif()
  if(cost)
    set_tests_properties("${name}" PROPERTIES COST ${cost})
  endif()
endfunction()

# Gives each Google Test case of the list `tests`, which run `program`, the
# properties of its row.
function(largefiles_test_list_properties program tests)
  foreach(name IN LISTS tests)
    largefiles_test_properties("${name}" "${program}")
  endforeach()
endfunction()
