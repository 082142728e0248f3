# cmake -D PAGE=toohot.1 -P man-page.cmake
#
# Fails if groff -ww warns of anything in the manual page PAGE; groff exits 0
# on warnings, so any output at all is a failure. Without groff it prints a
# line that starts with "skipped: ", which the test reports as a skip, unless
# TOOHOT_REQUIRE_ALL=1 says that this host has everything the tests need.
find_program(groff groff)
if(NOT groff)
  if("$ENV{TOOHOT_REQUIRE_ALL}" STREQUAL "1")
    message(FATAL_ERROR "TOOHOT_REQUIRE_ALL=1, and groff was not found")
  endif()
  message("skipped: groff was not found (on Debian: apt-get install groff-base)")
  return()
endif()
execute_process(COMMAND "${groff}" -ww -z -man "${PAGE}" OUTPUT_VARIABLE out ERROR_VARIABLE out
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "groff -ww -z -man ${PAGE} (exit status ${status}):\n${out}")
endif()
