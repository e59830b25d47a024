# SPDX-License-Identifier: GPL-2.0-or-later
# Reads the table of architectures beside it (architectures.txt), for the
# main build, the cross build and the toolchain files.

set(largefiles_architectures_table ${CMAKE_CURRENT_LIST_DIR}/architectures.txt)
# A changed table configures the build again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${largefiles_architectures_table})

# Sets `result` to the table's architectures (Debian's names), in its
# order; with WITH COLUMN, those whose row has a field in that column.
function(largefiles_architectures result)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WITH" "")
  file(STRINGS ${largefiles_architectures_table} rows REGEX "^[^#]")
  set(names)
  foreach(row IN LISTS rows)
    string(REGEX MATCH "^[ \t]*[^ \t]+" name "${row}")
    string(STRIP "${name}" name)
    if(arg_WITH)
      largefiles_architecture_row(${name} row)
      if(NOT row_${arg_WITH})
        continue()
      endif()
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${result} ${names} PARENT_SCOPE)
endfunction()

# Sets PREFIX_COLUMN, for each column of the table, to the field of the
# architecture's row: empty where the table says -, a list where it joins
# words with |.  An architecture without a row, or a row without a field
# for every column, stops the configuration.
function(largefiles_architecture_row architecture prefix)
  file(STRINGS ${largefiles_architectures_table} header REGEX "^#arch[ \t]")
  file(STRINGS ${largefiles_architectures_table} rows REGEX "^[^#]")
  string(SUBSTRING "${header}" 1 -1 header)
  string(STRIP "${header}" header)
  string(REGEX REPLACE "[ \t]+" ";" columns "${header}")
  foreach(row IN LISTS rows)
    string(STRIP "${row}" row)
    string(REGEX REPLACE "[ \t]+" ";" fields "${row}")
    list(GET fields 0 name)
    if(name STREQUAL architecture)
      list(LENGTH columns column_count)
      list(LENGTH fields field_count)
      if(NOT field_count EQUAL column_count)
        message(FATAL_ERROR "${largefiles_architectures_table}: the row of ${architecture} has "
          "${field_count} fields for ${column_count} columns")
      endif()
      foreach(column IN LISTS columns)
        list(POP_FRONT fields field)
        if(field STREQUAL "-")
          set(field "")
        endif()
        string(REPLACE "|" ";" field "${field}")
        set(${prefix}_${column} "${field}" PARENT_SCOPE)
      endforeach()
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${largefiles_architectures_table} has no row for the architecture `${architecture}`")
endfunction()
