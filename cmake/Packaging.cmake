# What is installed, and the packages CPack makes of it: the Linux tree as a
# tarball and a Debian package, the Windows one as a zip, and the source.

set(TOOHOT_MAINTAINER "The toohot authors <toohot@example.org>" CACHE STRING
    "The maintainer of the Debian package and the packager of the RPM package, whom the \
notices' offer of the C library's source names")
set(TOOHOT_HOMEPAGE "https://toohot.example.org/" CACHE STRING
    "The home page that the packages and the bill of materials name")

# A static toohot carries the C and C++ runtimes, so its packages carry their
# notices, made from the record of what the linker took in and of the Debian
# packages it came from.
set(toohot_notices "")
if(toohot_linked_statically AND NOT MSVC)
  find_program(TOOHOT_DPKG_QUERY dpkg-query)
  if(TOOHOT_DPKG_QUERY AND toohot_tooling)
    set(toohot_notices_default ON)
  else()
    set(toohot_notices_default OFF)
  endif()
  option(TOOHOT_NOTICES "Record what the static toohot is linked with, from Debian's package \
database, and write its third-party notices, which its packages must carry"
         ${toohot_notices_default})
  if(TOOHOT_NOTICES AND NOT toohot_tooling)
    message(FATAL_ERROR "toohot: TOOHOT_NOTICES is ON, but python3, which writes the record and "
                        "the notices, was not found")
  endif()
  if(TOOHOT_NOTICES)
    set(toohot_map ${CMAKE_CURRENT_BINARY_DIR}/toohot.map)
    set(toohot_record ${CMAKE_CURRENT_BINARY_DIR}/components.json)
    set(toohot_package_fields ${CMAKE_CURRENT_BINARY_DIR}/package-fields.cmake)
    set(toohot_notices ${CMAKE_CURRENT_BINARY_DIR}/THIRD-PARTY-NOTICES)
    set(toohot_tooling_dir ${PROJECT_SOURCE_DIR}/release/toohot_release)
    # Named relative to the folder the linker runs in, this one: a link
    # option that holds a $ reaches the linker with it escaped for make.
    target_link_options(toohot PRIVATE -Wl,-Map=toohot.map)
    set(toohot_root "")
    if(TOOHOT_SYSROOT)
      set(toohot_root --sysroot ${TOOHOT_SYSROOT})
    endif()
    add_custom_command(OUTPUT ${toohot_record} ${toohot_notices} ${toohot_package_fields}
                       COMMAND ${toohot_tooling} record --map ${toohot_map}
                               --build-dir ${PROJECT_BINARY_DIR} --cxx ${CMAKE_CXX_COMPILER}
                               --cmake ${CMAKE_COMMAND} --system ${CMAKE_SYSTEM_NAME}
                               --processor ${CMAKE_SYSTEM_PROCESSOR} --out ${toohot_record}
                               --source-dir ${PROJECT_SOURCE_DIR} ${toohot_root}
                               --objects $<TARGET_OBJECTS:toohot>
                       COMMAND ${toohot_tooling} notices --record ${toohot_record}
                               --version ${PROJECT_VERSION} --contact ${TOOHOT_MAINTAINER}
                               --out ${toohot_notices} ${toohot_root}
                       COMMAND ${toohot_tooling} package-fields --record ${toohot_record}
                               --out ${toohot_package_fields}
                       DEPENDS toohot ${toohot_tooling_dir}/record.py
                               ${toohot_tooling_dir}/notices.py ${toohot_tooling_dir}/fields.py
                       COMMENT "Recording what toohot is linked with, and writing its notices"
                       VERBATIM COMMAND_EXPAND_LISTS)
    add_custom_target(notices ALL DEPENDS ${toohot_record} ${toohot_notices}
                                           ${toohot_package_fields})
  else()
    message(STATUS "toohot: no record of what the static toohot is linked with (TOOHOT_NOTICES "
                   "is OFF, or dpkg-query or python3 was not found), so cpack cannot make its "
                   "packages")
  endif()
endif()

# The changelogs of the packages, and the release they are of (a rebuild of
# the version names them all), from CHANGELOG.md. Without the tooling there
# are no packages to name: the release is the version, and the manual page
# is undated.
set(TOOHOT_RELEASE ${PROJECT_VERSION})
set(TOOHOT_RPM_RELEASE 1)
set(TOOHOT_RELEASE_DATE "")
if(toohot_tooling)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/CHANGELOG.md
               ${PROJECT_SOURCE_DIR}/release/toohot_release/debchangelog.py
               ${PROJECT_SOURCE_DIR}/release/toohot_release/project.py)
  execute_process(COMMAND ${toohot_tooling} changelogs --maintainer ${TOOHOT_MAINTAINER}
                          --out ${CMAKE_CURRENT_BINARY_DIR}
                  COMMAND_ERROR_IS_FATAL ANY)
  include(${CMAKE_CURRENT_BINARY_DIR}/release.cmake)
endif()

if(WIN32)
  # A Windows archive is unpacked and run where it lies: the executable, the
  # README and the licence sit side by side at its top.
  install(TARGETS toohot RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  # What every package must hold, below its top folder.
  set(CPACK_TOOHOT_CONTENTS_ZIP toohot.exe README.md LICENSE.txt)
  if(toohot_linked_statically AND NOT MSVC)
    if(toohot_notices)
      install(FILES ${toohot_notices} DESTINATION . RENAME THIRD-PARTY-NOTICES.txt)
    endif()
    list(APPEND CPACK_TOOHOT_CONTENTS_ZIP THIRD-PARTY-NOTICES.txt)
  endif()
else()
  include(GNUInstallDirs)
  configure_file(doc/toohot.1.in toohot.1 @ONLY)
  set(man_page ${CMAKE_CURRENT_BINARY_DIR}/toohot.1)
  # Written at configure by the tooling, which cpack needs anyway.
  set(deb_changelog "")
  if(toohot_tooling)
    set(deb_changelog ${CMAKE_CURRENT_BINARY_DIR}/changelog)
  endif()
  # Copies made now, so that they are younger than the commit: rpm dates by
  # the commit only the files it finds younger, and a checkout's files are
  # as old as the checkout.
  configure_file(README.md README.md COPYONLY)
  configure_file(LICENSE LICENSE COPYONLY)
  set(deb_readme ${CMAKE_CURRENT_BINARY_DIR}/README.md)
  set(deb_notices "${toohot_notices}")
  find_program(TOOHOT_GZIP gzip)
  if(TOOHOT_GZIP)
    # -n: no name or time in the header, so that the same page gives the same
    # bytes. Debian wants its documents over 4 kB compressed too.
    set(compressed toohot.1 README.md)
    if(deb_changelog)
      list(APPEND compressed changelog)
    endif()
    if(toohot_notices)
      list(APPEND compressed THIRD-PARTY-NOTICES)
      string(APPEND deb_notices .gz)
    endif()
    list(TRANSFORM compressed APPEND .gz OUTPUT_VARIABLE compressed_outputs)
    add_custom_command(OUTPUT ${compressed_outputs}
                       COMMAND ${TOOHOT_GZIP} -9nkf ${compressed}
                       DEPENDS ${man_page} ${deb_changelog} ${deb_readme} ${toohot_notices}
                       COMMENT "Compressing the manual page and the Debian package's documents"
                       VERBATIM)
    add_custom_target(compressed-docs ALL DEPENDS ${compressed_outputs})
    if(toohot_notices)
      # After the notices are made, so that no two targets make them at once.
      add_dependencies(compressed-docs notices)
    endif()
    string(APPEND man_page .gz)
    string(APPEND deb_readme .gz)
    if(deb_changelog)
      string(APPEND deb_changelog .gz)
    endif()
  endif()

  install(TARGETS toohot RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(CMAKE_STRIP)
    # A stripped install drops the compiler's notes too, as Debian's own tools do.
    install(CODE "
      if(CMAKE_INSTALL_DO_STRIP)
        execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/toohot\"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()")
  endif()
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  get_filename_component(man_page_name "${man_page}" NAME)
  get_filename_component(deb_readme_name "${deb_readme}" NAME)
  get_filename_component(deb_changelog_name "${deb_changelog}" NAME)
  # What each package must hold, as release/toohot_release/package-contents.table
  # gives it for the release's (a tooling test compares them).
  set(toohot_contents ${CMAKE_INSTALL_BINDIR}/toohot ${CMAKE_INSTALL_MANDIR}/man1/${man_page_name})
  set(CPACK_TOOHOT_CONTENTS_TGZ ${toohot_contents} ${CMAKE_INSTALL_DOCDIR}/README.md
                                ${CMAKE_INSTALL_DOCDIR}/LICENSE)
  set(CPACK_TOOHOT_CONTENTS_RPM ${CPACK_TOOHOT_CONTENTS_TGZ})
  set(CPACK_TOOHOT_CONTENTS_DEB ${toohot_contents} ${CMAKE_INSTALL_DOCDIR}/${deb_readme_name}
                                ${CMAKE_INSTALL_DOCDIR}/${deb_changelog_name}
                                ${CMAKE_INSTALL_DOCDIR}/copyright)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.md ${CMAKE_CURRENT_BINARY_DIR}/LICENSE
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
  if(toohot_linked_statically)
    # Without the notices, cpack fails a package of a static build.
    list(APPEND CPACK_TOOHOT_CONTENTS_TGZ ${CMAKE_INSTALL_DOCDIR}/THIRD-PARTY-NOTICES)
    list(APPEND CPACK_TOOHOT_CONTENTS_RPM ${CMAKE_INSTALL_DOCDIR}/THIRD-PARTY-NOTICES)
    set(deb_notices_name THIRD-PARTY-NOTICES)
    if(TOOHOT_GZIP)
      string(APPEND deb_notices_name .gz)
    endif()
    list(APPEND CPACK_TOOHOT_CONTENTS_DEB ${CMAKE_INSTALL_DOCDIR}/${deb_notices_name}
                                          ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides/toohot)
  endif()
  if(toohot_notices)
    install(FILES ${toohot_notices} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
    install(FILES ${deb_notices} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
  endif()

  # The Debian package carries the licence as its machine-readable copyright
  # file instead, and the README compressed, with its changelog and the
  # reason it is linked statically. Only the package takes these: a plain
  # install leaves them out.
  set(toohot_static_comment "")
  if(toohot_linked_statically)
    set(toohot_static_comment "
Comment: usr/bin/toohot is linked statically with the GNU C Library and
 GCC's runtime libraries. /usr/share/doc/toohot/THIRD-PARTY-NOTICES.gz names
 each, with its version, licence and source, and holds their copyright and
 licence texts.")
  endif()
  configure_file(packaging/deb/copyright.in copyright @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${deb_changelog} ${deb_readme}
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)
  if(toohot_linked_statically)
    configure_file(packaging/deb/lintian-overrides.in lintian-overrides @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/lintian-overrides
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME toohot
            COMPONENT deb EXCLUDE_FROM_ALL)
  endif()
endif()

set(CPACK_PACKAGE_VENDOR "the toohot authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "toohot asks for the temperature outside, reads the number typed in reply
and answers whether it is too hot to go outside: a reading above 100 is too
hot, any other is not. One run is one exchange over standard input and
standard output, at a console or in a pipe.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${CMAKE_CURRENT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)
# Every package is named by the release, VERSION or a rebuild's VERSION+bN,
# which is the Debian package's version; the RPM package's is VERSION, a
# rebuild its release.
set(CPACK_PACKAGE_VERSION ${TOOHOT_RELEASE})

# The processor as uname -m spells it, and the target's other names.
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" toohot_arch)
include(${CMAKE_CURRENT_LIST_DIR}/LinuxTargets.cmake)
toohot_linux_target(processor "${toohot_arch}")

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  endif()
else()
  set(CPACK_GENERATOR TGZ DEB)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${toohot_arch})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TOOHOT_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TOOHOT_HOMEPAGE}")
  set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
  if(toohot_target_debian)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${toohot_target_debian})
  endif()
  if(NOT toohot_linked_statically)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()

  # RPM distributions build for some of the targets only, and CPack needs
  # rpmbuild to make their package.
  find_program(TOOHOT_RPMBUILD rpmbuild)
  if(toohot_target_rpm AND NOT TOOHOT_RPMBUILD)
    message(STATUS "toohot: rpmbuild was not found, so cpack makes no RPM package")
  endif()
  if(toohot_target_rpm AND TOOHOT_RPMBUILD)
    list(APPEND CPACK_GENERATOR RPM)
    set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
    set(CPACK_RPM_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_RPM_PACKAGE_RELEASE ${TOOHOT_RPM_RELEASE})
    set(CPACK_RPM_PACKAGE_ARCHITECTURE ${toohot_target_rpm})
    set(CPACK_RPM_PACKAGE_LICENSE MIT)
    set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
    set(CPACK_RPM_PACKAGE_URL "${TOOHOT_HOMEPAGE}")
    set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
    # Installed where it was built for: /usr. CPack takes a package for
    # relocatable unless both say no.
    set(CPACK_PACKAGE_RELOCATABLE OFF)
    set(CPACK_RPM_PACKAGE_RELOCATABLE OFF)
    set(CPACK_RPM_CHANGELOG_FILE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog)
    set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                          GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    # rpm takes every file under /usr/share/doc for a document, which
    # rpm --excludedocs leaves out; the licence has to be installed always.
    # (/usr is where CPack's RPM generator installs.)
    set(CPACK_RPM_USER_FILELIST "%license /usr/${CMAKE_INSTALL_DOCDIR}/LICENSE")
    # The package owns its own files and folder only, never the system's.
    set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
        /usr/share/man /usr/share/man/man1 /usr/share/doc)
    # Dated and named by the commit, not by the machine and time of the
    # build; no build-id links, which would be files of the package's own
    # under /usr/lib; and the binary as it was built, since rpmbuild's own
    # strip is the host's, not the target's. The header tells the target and
    # the flags it was built with, not rpmbuild's defaults for this machine:
    # those of the configuration that cpack packs, which a multi-config
    # build names only then (CPackProjectConfig.cmake adds them). And one
    # thread: rpmbuild checks a package's files with a thread a core, which
    # for these few files spin idle, and take the cores from what runs
    # beside it.
    set(CPACK_TOOHOT_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
    set(CPACK_TOOHOT_CXX_FLAGS "${CMAKE_CXX_FLAGS}")
    foreach(toohot_config IN LISTS CMAKE_CONFIGURATION_TYPES CMAKE_BUILD_TYPE)
      string(TOUPPER "${toohot_config}" toohot_config)
      set(CPACK_TOOHOT_CXX_FLAGS_${toohot_config} "${CMAKE_CXX_FLAGS_${toohot_config}}")
    endforeach()
    set(CPACK_RPM_SPEC_MORE_DEFINE
        "%define packager ${TOOHOT_MAINTAINER}
%define _target_platform ${toohot_target_rpm}-linux
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _buildhost reproducible
%define _build_id_links none
%define _smp_build_nthreads 1
%define __os_install_post %{nil}")
  endif()
endif()

# The source tarball is the commit, made by git archive: packing a work
# tree would take whatever else lies in it. CPackProjectConfig.cmake refuses
# to.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${TOOHOT_RELEASE})

set(toohot_source_dir ${PROJECT_SOURCE_DIR})
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
if(NOT toohot_source_date)
  message(STATUS "toohot: no commit time is known here (no git checkout, no source tarball's "
                 "record, no SOURCE_DATE_EPOCH): packages are dated by the time they are made")
endif()

# Both run when the packages are made, not when this is configured: the first
# dates them by the commit, the second makes their bytes depend on nothing
# but their contents and that date, and fails a package that lacks any of
# the files its users need.
set(CPACK_TOOHOT_SOURCE_DIR ${PROJECT_SOURCE_DIR})
# The record of what a static toohot is linked with, which names the code of
# others in the packages' fields.
set(CPACK_TOOHOT_RECORD "${toohot_record}")
set(CPACK_TOOHOT_PACKAGE_FIELDS "${toohot_package_fields}")
set(CPACK_TOOHOT_BINARY_DIR ${PROJECT_BINARY_DIR})
# The python3 that normalises and checks the packages; empty where none was
# found, which only cpack minds.
set(CPACK_TOOHOT_PYTHON3 "${toohot_python}")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackProjectConfig.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/NormalizePackages.cmake)
include(CPack)
