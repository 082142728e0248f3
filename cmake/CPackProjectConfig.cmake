# Read by cpack for each package it makes.

# Packages are dated by the commit they are made of, unless the caller says
# otherwise, so that the same commit gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND EXISTS "${CPACK_TOOHOT_SOURCE_DIR}/.git")
  execute_process(COMMAND git -C "${CPACK_TOOHOT_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE toohot_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE toohot_status ERROR_QUIET)
  if(toohot_status EQUAL 0 AND toohot_epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${toohot_epoch}")
  endif()
endif()

# The Debian package takes its own copyright file in place of the licence,
# and the files only it carries.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_TOOHOT_BINARY_DIR};toohot;Unspecified;/"
      "${CPACK_TOOHOT_BINARY_DIR};toohot;deb;/")
endif()
