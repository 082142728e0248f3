# Run by cpack after it has made the packages in CPACK_PACKAGE_FILES: rewrites
# them so that their bytes depend only on what they hold and on
# SOURCE_DATE_EPOCH, not on the umask, the user, the time zone or the order
# in which the file system lists a folder, and fails any that lacks one of
# the files CPACK_TOOHOT_CONTENTS_<generator> names. A package that is not
# normalised and checked is removed: cpack would leave it beside the others,
# as if it were made.
if(NOT CPACK_TOOHOT_PYTHON3)
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR "python3 was not found when this build was configured: it checks and "
                      "normalises the packages, so none is made. Install python3 (on Debian: "
                      "apt-get install python3) and configure again.")
endif()
set(toohot_record "")
if(CPACK_TOOHOT_RECORD)
  set(toohot_record --record "${CPACK_TOOHOT_RECORD}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E env "PYTHONPATH=${CPACK_TOOHOT_SOURCE_DIR}/release"
                        "${CPACK_TOOHOT_PYTHON3}" -B -S -m toohot_release normalize
                        ${toohot_record} ${CPACK_TOOHOT_CONTENTS_${CPACK_GENERATOR}}
                        -- ${CPACK_PACKAGE_FILES}
                RESULT_VARIABLE toohot_status)
if(NOT toohot_status EQUAL 0)
  file(REMOVE ${CPACK_PACKAGE_FILES})
  message(FATAL_ERROR "The ${CPACK_GENERATOR} package failed its check (above), and is removed")
endif()
