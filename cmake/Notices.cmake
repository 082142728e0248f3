# cmake -D RECORD=components.json -D VERSION=... -D OUT=THIRD-PARTY-NOTICES -P Notices.cmake
#
# Writes the notices that a static toohot carries for the code of others in
# it: each component of the record that cmake/LinkedComponents.cmake made,
# with its version, licence and where its source is, then the copyright
# files of the Debian packages it came from (glibc's carries the notices of
# its LICENSES file, the University of California's BSD notice among them;
# GCC's, the GCC Runtime Library Exception; MinGW-w64's, its ZPL and gdtoa
# notices) and the licence texts they name that the LGPL asks to be given,
# all read from this machine's own copies.
cmake_minimum_required(VERSION 3.20)
foreach(variable RECORD VERSION OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "Notices.cmake: ${variable} is not set")
  endif()
endforeach()
file(READ "${RECORD}" record)
string(JSON system GET "${record}" system)
string(JSON processor GET "${record}" processor)
string(JSON count LENGTH "${record}" components)
math(EXPR last "${count} - 1")

set(rule "================================================================================")
set(text "Third-party notices for toohot ${VERSION}, ${system} ${processor}

toohot is linked statically: besides toohot's own code, under the MIT licence
(LICENSE), its executable holds code of the components below, under their
own licences, which let it be distributed on the terms that follow.

")
set(all_copyrights "")
set(licence_texts "")
foreach(index RANGE ${last})
  foreach(field name source version licence)
    string(JSON ${field} GET "${record}" components ${index} ${field})
  endforeach()
  foreach(field packages "packaged by" files copyrights)
    string(JSON length LENGTH "${record}" components ${index} "${field}")
    math(EXPR end "${length} - 1")
    set(items "")
    foreach(item RANGE ${end})
      string(JSON value GET "${record}" components ${index} "${field}" ${item})
      list(APPEND items "${value}")
    endforeach()
    string(REPLACE " " "_" key "${field}")
    set(${key} "${items}")
  endforeach()
  list(JOIN packages ", " packages_text)
  list(JOIN packaged_by ", " packaged_by_text)
  list(JOIN files " " files_text)
  string(APPEND text "${name}
  version:  ${version} of the Debian source package ${source}
  licence:  ${licence}
  from:     ${packages_text}, built by ${packaged_by_text}
  linked:   ${files_text}
  source:   Debian's source package ${source} ${version}, as
            apt-get source ${source}=${version}
            fetches it")
  list(APPEND all_copyrights ${copyrights})
  if(licence MATCHES "LGPL-2\\.1")
    list(APPEND licence_texts /usr/share/common-licenses/LGPL-2.1)
    string(APPEND text "; the release of toohot ${VERSION} holds it\n"
                       "            beside its packages")
  endif()
  string(APPEND text ".\n\n")
endforeach()

if(licence_texts)
  string(APPEND text "Corresponding source and relinking

The release of toohot ${VERSION} holds, beside its packages, the Debian
source of each GNU C Library named above: its .dsc and the tarballs it
lists, in SHA256SUMS. Where Debian's archive no longer serves a piece of
one, toohot-${VERSION}-sources.txt in the release names the piece and gives
the checksum that the .dsc records for it. toohot's own source is the
release's toohot-${VERSION}.tar.gz; its BUILDING.md tells how to link
toohot with another build of the C library, as the LGPL allows.

")
endif()

# Each copyright file once, whichever packages share it.
set(read "")
foreach(copyright IN LISTS all_copyrights)
  file(REAL_PATH "${copyright}" path)
  if(path IN_LIST read)
    continue()
  endif()
  list(APPEND read "${path}")
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${copyright} is missing: the notices need it")
  endif()
  file(READ "${path}" content)
  string(APPEND text "${rule}\n${copyright}\n${rule}\n\n${content}\n")
endforeach()
list(REMOVE_DUPLICATES licence_texts)
foreach(licence IN LISTS licence_texts)
  if(NOT EXISTS "${licence}")
    message(FATAL_ERROR "${licence} is missing: the notices need it")
  endif()
  file(READ "${licence}" content)
  string(APPEND text "${rule}\n${licence}\n${rule}\n\n${content}\n")
endforeach()

file(WRITE "${OUT}.new" "${text}")
file(RENAME "${OUT}.new" "${OUT}")
