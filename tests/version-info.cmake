# cmake -D WINDRES=... -D EXE=... -D VALUES=Key=Value;... -P version-info.cmake
#
# Fails unless the version resource of EXE, read back by the resource
# compiler that wrote it, holds each string of VALUES.
execute_process(COMMAND "${WINDRES}" -i "${EXE}" -J coff -O rc
                OUTPUT_VARIABLE resource RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${WINDRES} could not read the resources of ${EXE}: ${status}")
endif()
foreach(value IN LISTS VALUES)
  string(REGEX REPLACE "^([^=]*)=(.*)$" "VALUE \"\\1\", \"\\2\"" line "${value}")
  string(FIND "${resource}" "${line}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${EXE} lacks the version string ${line} in:\n${resource}")
  endif()
endforeach()
