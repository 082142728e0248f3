# cmake -D MAP=toohot.map -D BINARY_DIR=... -D CXX=... -D SYSTEM=Linux|Windows
#       -D PROCESSOR=... -D OUT=components.json -P LinkedComponents.cmake
#
# Writes OUT, the record of what a static toohot is made of, from the
# linker's map MAP and from Debian's package database: every archive and
# object file that the linker took in, the Debian package that owns it, and
# the source package, version and licence of the code in it; and the tools
# that built it. Nothing in it is typed by hand but the licence of each kind
# of code. Where a file has no owner, it fails and names the file, and OUT is
# not written: a record is whole or absent.
#
# The code of a cross toolchain's libraries is not its package's source:
# libc6-dev-arm64-cross comes from cross-toolchain-base, which built glibc's
# code into it, and says which glibc in its Built-Using field. That version
# is the one recorded.
cmake_minimum_required(VERSION 3.20)
foreach(variable MAP BINARY_DIR CXX SYSTEM PROCESSOR OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "LinkedComponents.cmake: ${variable} is not set")
  endif()
endforeach()

# What is known of each kind of code: its licence, as an SPDX expression,
# its name, and what RPM calls it in bundled(). The code's kind is the name
# of its source package, without the version of a gcc-N.
set(licence_glibc "LGPL-2.1-or-later AND BSD-3-Clause")
set(licence_gcc "GPL-3.0-or-later WITH GCC-exception-3.1")
set(licence_mingw-w64 "ZPL-2.1 AND LicenseRef-gdtoa")
set(name_glibc "GNU C Library")
set(name_gcc "GCC runtime libraries (libstdc++, libgcc)")
set(name_mingw-w64 "MinGW-w64 runtime")
set(bundled_glibc glibc)
set(bundled_gcc libstdc++ libgcc)
set(bundled_mingw-w64 mingw-w64-crt)

find_program(dpkg_query dpkg-query)
find_program(dpkg dpkg)
if(NOT dpkg_query OR NOT dpkg)
  message(FATAL_ERROR "dpkg-query was not found: the record of what toohot is linked with "
                      "comes from Debian's package database")
endif()

# Each file's owner, and each owner's fields, are asked of dpkg in one call
# for them all: one a file costs a good part of a second.
# PATHS...: sets owner_<PATH> to the package that owns each, as dpkg -S
# names it (with its architecture where it has one).
function(owners_of)
  execute_process(COMMAND ${dpkg} -S ${ARGN} OUTPUT_VARIABLE lines ERROR_QUIET)
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^:, ]+(:[a-z0-9-]+)?)(, [^:]+)?: (/.*)$")
      string(MAKE_C_IDENTIFIER "owner_${CMAKE_MATCH_4}" key)
      set(${key} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
# PATH WHAT: sets package to the owner of PATH, or fails naming it.
macro(owner_of path what)
  string(MAKE_C_IDENTIFIER "owner_${path}" key)
  set(package "${${key}}")
  if(NOT package)
    message(FATAL_ERROR "No Debian package owns ${path}, ${what}; without its owner "
                        "nothing can say what it is, so no record of toohot's parts is made")
  endif()
endmacro()
# PACKAGES...: reads the fields below of each package, for field_of.
set(fields binary:Package source:Package source:Version Version Built-Using)
function(fields_of)
  list(JOIN fields "}\t\${" format)
  execute_process(COMMAND ${dpkg_query} -W -f "\${${format}}\n" ${ARGN} OUTPUT_VARIABLE lines
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-query cannot read the fields of ${ARGN}")
  endif()
  string(REPLACE "\n" ";" lines "${lines}")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      continue()
    endif()
    string(REPLACE "\t" ";" values "${line}")
    list(GET values 0 package)
    foreach(field IN LISTS fields)
      list(POP_FRONT values value)
      string(MAKE_C_IDENTIFIER "field_${package}_${field}" key)
      set(${key} "${value}" PARENT_SCOPE)
    endforeach()
  endforeach()
endfunction()
# PACKAGE FIELD: sets value to the field of the package, as read above.
macro(field_of package field)
  string(MAKE_C_IDENTIFIER "field_${package}_${field}" key)
  if(NOT DEFINED ${key})
    message(FATAL_ERROR "dpkg-query did not give ${field} of ${package}")
  endif()
  set(value "${${key}}")
endmacro()

# Only the lines that name input files, and the headings around them.
file(STRINGS "${MAP}" map_lines REGEX "^(/|LOAD /|Archive member included|Discarded input sections|Memory Configuration|Allocating common)")
set(inputs "")
set(in_members OFF)
foreach(line IN LISTS map_lines)
  if(line MATCHES "^Archive member included")
    set(in_members ON)
  elseif(line MATCHES "^(Discarded input sections|Memory Configuration|Allocating common)")
    set(in_members OFF)
  elseif(in_members AND line MATCHES "^(/[^(]+)\\(")
    list(APPEND inputs "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^LOAD (/.*\\.o(bj)?)$")
    list(APPEND inputs "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(files "")
foreach(input IN LISTS inputs)
  file(REAL_PATH "${input}" path)
  string(FIND "${path}" "${BINARY_DIR}/" own)
  if(NOT own EQUAL 0)
    list(APPEND files "${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES files)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "${MAP} names no library that toohot is linked with")
endif()

# The tools: each named by the program that did the work, and its package.
execute_process(COMMAND "${CXX}" -print-prog-name=ld OUTPUT_VARIABLE linker
                OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(linker_path "${linker}")
find_program(rpmbuild rpmbuild)
set(tools "compiler=${CXX}" "linker=${linker_path}" "build tool=${CMAKE_COMMAND}"
          "Debian package tool=${dpkg}")
if(rpmbuild)
  list(APPEND tools "RPM package builder=${rpmbuild}")
endif()
if(SYSTEM STREQUAL "Windows")
  execute_process(COMMAND "${CXX}" -print-file-name=libmingw32.a OUTPUT_VARIABLE mingw
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND tools "MinGW-w64=${mingw}")
endif()
list(APPEND tools "Debian release=/etc/debian_version")
set(tool_paths "")
foreach(tool IN LISTS tools)
  string(REGEX MATCH "^([^=]+)=(.*)$" ignored "${tool}")
  file(REAL_PATH "${CMAKE_MATCH_2}" path)
  list(APPEND tool_paths "${path}")
endforeach()

owners_of(${files} ${tool_paths})
set(packages "")
foreach(path IN LISTS files tool_paths)
  string(MAKE_C_IDENTIFIER "owner_${path}" key)
  if(${key})
    list(APPEND packages ${${key}})
  endif()
endforeach()
list(REMOVE_DUPLICATES packages)
if(packages)
  fields_of(${packages})
endif()

set(kinds "")
foreach(path IN LISTS files)
  owner_of("${path}" "which toohot is linked with")
  field_of(${package} source:Package)
  set(source ${value})
  field_of(${package} source:Version)
  set(source_version ${value})
  field_of(${package} Built-Using)
  set(built_using "${value}")
  field_of(${package} Version)
  set(package_version ${value})
  # The code's own source: the package's, or the one of its Built-Using of
  # the same kind (glibc for a C library, gcc-N for the others).
  set(code ${source})
  set(code_version ${source_version})
  if(package MATCHES "^libc6")
    set(wanted "glibc")
  else()
    set(wanted "gcc-[0-9]+")
  endif()
  if(built_using MATCHES "(^|, )(${wanted}) \\(= ([^)]+)\\)")
    set(code ${CMAKE_MATCH_2})
    set(code_version ${CMAKE_MATCH_3})
  endif()
  string(REGEX REPLACE "-[0-9]+$" "" kind "${code}")
  if(NOT DEFINED licence_${kind})
    message(FATAL_ERROR "${path}, which toohot is linked with, is of ${code} (from ${package}), "
                        "whose licence cmake/LinkedComponents.cmake does not know")
  endif()
  string(REGEX REPLACE ":.*" "" package_name "${package}")
  list(APPEND kinds ${kind})
  list(APPEND kind_${kind}_code "${code}")
  list(APPEND kind_${kind}_version "${code_version}")
  list(APPEND kind_${kind}_packages "${package_name} (= ${package_version})")
  list(APPEND kind_${kind}_sources "${source} (= ${source_version})")
  list(APPEND kind_${kind}_copyrights "/usr/share/doc/${package_name}/copyright")
  get_filename_component(file_name "${path}" NAME)
  list(APPEND kind_${kind}_files "${file_name}")
endforeach()
list(REMOVE_DUPLICATES kinds)

# JSON strings: the values here hold no quote, backslash or control byte.
macro(json_list variable)
  list(REMOVE_DUPLICATES ${variable})
  list(SORT ${variable})
  list(JOIN ${variable} "\", \"" joined)
  set(json "[\"${joined}\"]")
endmacro()

set(components "")
# The licence of all that the executable holds: toohot's own, and the others'.
set(licences MIT)
foreach(kind IN LISTS kinds)
  list(APPEND licences "${licence_${kind}}")
  foreach(field code version)
    list(REMOVE_DUPLICATES kind_${kind}_${field})
    list(LENGTH kind_${kind}_${field} count)
    if(NOT count EQUAL 1)
      message(FATAL_ERROR "toohot is linked with the ${kind} code of more than one "
                          "${field}: ${kind_${kind}_${field}}")
    endif()
  endforeach()
  json_list(kind_${kind}_packages)
  set(packages ${json})
  json_list(kind_${kind}_sources)
  set(sources ${json})
  json_list(kind_${kind}_copyrights)
  set(copyrights ${json})
  json_list(kind_${kind}_files)
  set(linked ${json})
  list(JOIN bundled_${kind} "\", \"" bundled)
  string(APPEND components
         "    {\"kind\": \"${kind}\", \"name\": \"${name_${kind}}\", "
         "\"source\": \"${kind_${kind}_code}\", \"version\": \"${kind_${kind}_version}\",\n"
         "     \"licence\": \"${licence_${kind}}\", \"packages\": ${packages},\n"
         "     \"packaged by\": ${sources}, \"copyrights\": ${copyrights},\n"
         "     \"bundled\": [\"${bundled}\"],\n"
         "     \"files\": ${linked}},\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" components "${components}")
list(JOIN licences " AND " licence)

set(tool_lines "")
foreach(tool path IN ZIP_LISTS tools tool_paths)
  string(REGEX MATCH "^([^=]+)=" ignored "${tool}")
  set(role ${CMAKE_MATCH_1})
  owner_of("${path}" "the ${role} that built toohot")
  string(REGEX REPLACE ":.*" "" package_name "${package}")
  field_of(${package} Version)
  set(package_version ${value})
  field_of(${package} source:Package)
  string(APPEND tool_lines "    {\"role\": \"${role}\", \"package\": \"${package_name}\", "
                           "\"version\": \"${package_version}\", \"source\": \"${value}\"},\n")
endforeach()
string(REGEX REPLACE ",\n$" "\n" tool_lines "${tool_lines}")

file(WRITE "${OUT}.new"
     "{\n  \"system\": \"${SYSTEM}\", \"processor\": \"${PROCESSOR}\",\n"
     "  \"licence\": \"${licence}\",\n"
     "  \"components\": [\n${components}  ],\n  \"tools\": [\n${tool_lines}  ]\n}\n")
file(RENAME "${OUT}.new" "${OUT}")
