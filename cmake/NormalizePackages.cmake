# Run by cpack after it has made the packages in CPACK_PACKAGE_FILES: rewrites
# them so that their bytes depend only on what they hold and on
# SOURCE_DATE_EPOCH, not on the umask, the user, the time zone or the order
# in which the file system lists a folder, and fails any that lacks one of
# the files CPACK_TOOHOT_CONTENTS_<generator> names.
find_program(TOOHOT_PYTHON3 NAMES python3 python)
if(NOT TOOHOT_PYTHON3)
  message(FATAL_ERROR "python3 was not found: it checks and normalises the packages")
endif()
set(toohot_fields "")
if(CPACK_GENERATOR STREQUAL "DEB")
  foreach(toohot_field IN LISTS CPACK_TOOHOT_DEB_FIELDS)
    list(APPEND toohot_fields --field "${toohot_field}")
  endforeach()
endif()
execute_process(COMMAND "${TOOHOT_PYTHON3}" -B "${CMAKE_CURRENT_LIST_DIR}/normalize-packages.py"
                        ${toohot_fields} ${CPACK_TOOHOT_CONTENTS_${CPACK_GENERATOR}} -- ${CPACK_PACKAGE_FILES}
                COMMAND_ERROR_IS_FATAL ANY)
