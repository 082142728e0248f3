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

# The code of others in a static toohot, from the record of what it is linked
# with: the RPM's licence is that of all it holds, and it says what it
# bundles; the .deb names glibc's source as the LGPL asks for (Built-Using),
# and every source whose code it holds, glibc's too, so that a security
# update of any of them calls for a rebuild (Static-Built-Using).
if(CPACK_TOOHOT_RECORD)
  if(NOT EXISTS "${CPACK_TOOHOT_RECORD}")
    message(FATAL_ERROR "${CPACK_TOOHOT_RECORD} is missing: build toohot before packing it")
  endif()
  file(READ "${CPACK_TOOHOT_RECORD}" toohot_record)
  string(JSON toohot_count LENGTH "${toohot_record}" components)
  math(EXPR toohot_last "${toohot_count} - 1")
  string(JSON CPACK_RPM_PACKAGE_LICENSE GET "${toohot_record}" licence)
  set(toohot_provides "")
  set(toohot_built_using "")
  set(toohot_static_built_using "")
  foreach(toohot_index RANGE ${toohot_last})
    foreach(toohot_field source version licence)
      string(JSON toohot_${toohot_field} GET "${toohot_record}" components ${toohot_index}
             ${toohot_field})
    endforeach()
    # Upstream's version: Debian's, less its revision.
    string(REGEX REPLACE "-[^-]*$" "" toohot_upstream "${toohot_version}")
    string(JSON toohot_bundled_count LENGTH "${toohot_record}" components ${toohot_index} bundled)
    math(EXPR toohot_bundled_last "${toohot_bundled_count} - 1")
    foreach(toohot_bundled_index RANGE ${toohot_bundled_last})
      string(JSON toohot_bundled GET "${toohot_record}" components ${toohot_index} bundled
             ${toohot_bundled_index})
      list(APPEND toohot_provides "bundled(${toohot_bundled}) = ${toohot_upstream}")
    endforeach()
    if(toohot_licence MATCHES "LGPL")
      list(APPEND toohot_built_using "${toohot_source} (= ${toohot_version})")
    endif()
    list(APPEND toohot_static_built_using "${toohot_source} (= ${toohot_version})")
  endforeach()
  list(SORT toohot_static_built_using)
  list(JOIN toohot_provides ", " CPACK_RPM_PACKAGE_PROVIDES)
  set(CPACK_TOOHOT_DEB_FIELDS "")
  if(toohot_built_using)
    list(JOIN toohot_built_using ", " toohot_built_using)
    list(APPEND CPACK_TOOHOT_DEB_FIELDS "Built-Using: ${toohot_built_using}")
  endif()
  if(toohot_static_built_using)
    list(JOIN toohot_static_built_using ", " toohot_static_built_using)
    list(APPEND CPACK_TOOHOT_DEB_FIELDS "Static-Built-Using: ${toohot_static_built_using}")
  endif()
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
