# Read by cpack for each package it makes.

if(CPACK_INSTALLED_DIRECTORIES)
  message(FATAL_ERROR "toohot's source tarball is made of the commit with git archive, as "
                      "release/run does, not of a work tree, which may hold anything else")
endif()

# Packages are dated by the commit they are made of, unless the caller says
# otherwise, so that the same commit gives the same bytes.
set(toohot_source_dir "${CPACK_TOOHOT_SOURCE_DIR}")
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
if(toohot_source_date)
  set(ENV{SOURCE_DATE_EPOCH} "${toohot_source_date}")
endif()

# CPack 3.25 lists the files it stages with a glob of its staging folder's
# path, so a [ or ] there matches nothing and makes an empty package; and its
# archives fail on letters beyond ASCII under the C locale. Where the folder
# packages are made in is the current one, as it is for a plain cpack, the
# archive generators reach it as /proc/self/cwd, a path with neither. The RPM
# generator cannot: rpmbuild runs in a folder of its own, and cpack changes
# its own while packing.
if(NOT CPACK_PACKAGE_DIRECTORY MATCHES "^[A-Za-z0-9/._+-]*$")
  set(toohot_cwd "")
  if(EXISTS /proc/self/cwd AND NOT CPACK_GENERATOR STREQUAL "RPM")
    file(REAL_PATH /proc/self/cwd toohot_cwd)
    file(REAL_PATH "${CPACK_PACKAGE_DIRECTORY}" toohot_package_directory)
  endif()
  if(NOT toohot_cwd OR NOT toohot_cwd STREQUAL toohot_package_directory)
    message(FATAL_ERROR "CPack's ${CPACK_GENERATOR} generator cannot stage packages under "
                        "\"${CPACK_PACKAGE_DIRECTORY}\": give cpack -B a folder whose path "
                        "has only ASCII letters, digits and /._+-")
  endif()
  set(CPACK_OUTPUT_FILE_PREFIX "${CPACK_PACKAGE_DIRECTORY}")
  set(CPACK_PACKAGE_DIRECTORY /proc/self/cwd)
endif()

# The Debian package takes its own copyright file in place of the licence,
# and the files only it carries.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_TOOHOT_BINARY_DIR};toohot;Unspecified;/"
      "${CPACK_TOOHOT_BINARY_DIR};toohot;deb;/")
endif()
