# cmake -D ACTION=start|stop -D WINE=... -D WINESERVER=... -P wine-prefix.cmake
#
# Readies the Wine prefix named by WINEPREFIX, a persistent server and Wine's
# background services for the tests, or stops them all. They are started here
# with their standard streams on /dev/null: started by the first test instead,
# they would inherit that test's pipes and keep it waiting until they exit.
if(NOT DEFINED ENV{WINEPREFIX})
  message(FATAL_ERROR "WINEPREFIX is not set")
endif()
set(prefix "$ENV{WINEPREFIX}")
set(quiet INPUT_FILE /dev/null OUTPUT_FILE /dev/null ERROR_FILE /dev/null)

if(ACTION STREQUAL "start")
  file(MAKE_DIRECTORY "${prefix}")
  # Lingers 30 s after its last client, should the stop never run.
  execute_process(COMMAND "${WINESERVER}" -p 30 ${quiet} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "wineserver -p 30 failed: ${status}")
  endif()
  set(boot wineboot)
  if(NOT EXISTS "${prefix}/system.reg")
    message(STATUS "creating the Wine prefix ${prefix}")
    list(APPEND boot -i)
  endif()
  execute_process(COMMAND "${WINE}" ${boot} ${quiet} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${boot} failed: ${status}")
  endif()
elseif(ACTION STREQUAL "stop")
  execute_process(COMMAND "${WINESERVER}" -k ${quiet})
else()
  message(FATAL_ERROR "ACTION must be start or stop, not '${ACTION}'")
endif()
