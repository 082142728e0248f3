# Reads linux-targets.table beside this file into
#   toohot_linux_targets               the names of its targets, in its order
#   toohot_linux_target(FIELD VALUE)   sets toohot_target_<field> to each field
#                                      of the row whose FIELD is VALUE, or to
#                                      nothing where no row is; a - in the
#                                      table is no value
set(toohot_linux_target_fields target processor triplet qemu debian rpm glibc class flag machine)
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/linux-targets.table toohot_rows REGEX "^[^#]")
set(toohot_linux_targets "")
foreach(toohot_row IN LISTS toohot_rows)
  # Nine columns without blanks, then the machine, which may hold some.
  string(REPEAT "[^ ]+ +" 9 toohot_columns)
  if(NOT toohot_row MATCHES "^(${toohot_columns})([^ ].*)$")
    message(FATAL_ERROR "cmake/linux-targets.table: this row does not have ten columns:\n"
                        "  ${toohot_row}")
  endif()
  set(toohot_machine "${CMAKE_MATCH_2}")
  string(STRIP "${CMAKE_MATCH_1}" toohot_cells)
  string(REGEX REPLACE " +" ";" toohot_cells "${toohot_cells}")
  list(APPEND toohot_cells "${toohot_machine}")
  list(GET toohot_cells 0 toohot_name)
  list(APPEND toohot_linux_targets ${toohot_name})
  set(toohot_linux_target_row_${toohot_name} "${toohot_cells}")
endforeach()

macro(toohot_linux_target field value)
  list(FIND toohot_linux_target_fields ${field} toohot_column)
  set(toohot_cells "")
  foreach(toohot_name IN LISTS toohot_linux_targets)
    list(GET toohot_linux_target_row_${toohot_name} ${toohot_column} toohot_cell)
    if(toohot_cell STREQUAL "${value}")
      set(toohot_cells "${toohot_linux_target_row_${toohot_name}}")
      break()
    endif()
  endforeach()
  foreach(toohot_field IN LISTS toohot_linux_target_fields)
    set(toohot_target_${toohot_field} "")
    if(toohot_cells)
      list(FIND toohot_linux_target_fields ${toohot_field} toohot_column)
      list(GET toohot_cells ${toohot_column} toohot_target_${toohot_field})
      if(toohot_target_${toohot_field} STREQUAL "-")
        set(toohot_target_${toohot_field} "")
      endif()
    endif()
  endforeach()
endmacro()
