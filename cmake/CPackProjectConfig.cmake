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

# The code of others in a static toohot, which its packages' fields name:
# the RPM's are read from what the tooling made of the record of what it is
# linked with (release/toohot_release/fields.py), and normalize adds the
# .deb's.
if(CPACK_TOOHOT_RECORD)
  if(NOT EXISTS "${CPACK_TOOHOT_RECORD}" OR NOT EXISTS "${CPACK_TOOHOT_PACKAGE_FIELDS}")
    message(FATAL_ERROR "${CPACK_TOOHOT_RECORD} or ${CPACK_TOOHOT_PACKAGE_FIELDS} is missing: "
                        "build toohot before packing it")
  endif()
  include("${CPACK_TOOHOT_PACKAGE_FIELDS}")
endif()

# The flags of the configuration packed: cpack -C names it in a
# multi-config build. rpm refuses a macro with an empty body, and a build
# type such as None adds no flags.
if(CPACK_GENERATOR STREQUAL "RPM")
  set(toohot_config "${CPACK_BUILD_CONFIG}")
  if(NOT toohot_config)
    set(toohot_config "${CPACK_TOOHOT_BUILD_TYPE}")
  endif()
  string(TOUPPER "${toohot_config}" toohot_config)
  string(STRIP "${CPACK_TOOHOT_CXX_FLAGS} ${CPACK_TOOHOT_CXX_FLAGS_${toohot_config}}"
         toohot_optflags)
  if(NOT toohot_optflags)
    set(toohot_optflags "%{nil}")
  endif()
  string(APPEND CPACK_RPM_SPEC_MORE_DEFINE "\n%define optflags ${toohot_optflags}")
endif()

# The Debian package takes its own copyright file in place of the licence,
# and the files only it carries.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${CPACK_TOOHOT_BINARY_DIR};toohot;Unspecified;/"
      "${CPACK_TOOHOT_BINARY_DIR};toohot;deb;/")
endif()
