# Writes ${CMAKE_CURRENT_BINARY_DIR}/changelog, the Debian changelog of a
# native package, from CHANGELOG.md: each "## VERSION (YYYY-MM-DD)" heading
# becomes an entry and each "- " item below it a "  * " item; and
# rpm-changelog beside it, the same entries as an RPM %changelog has them,
# each "* DATE MAINTAINER - VERSION-RELEASE" with the items as they are. A
# heading "## VERSION+bN (YYYY-MM-DD)" is the Nth rebuild of VERSION: the
# Debian version VERSION+bN, the RPM release N + 1. Sets TOOHOT_RELEASE to
# the newest heading's VERSION or VERSION+bN, which names the packages and
# whose VERSION must be that of project(), TOOHOT_RPM_RELEASE to its RPM
# release, and TOOHOT_RELEASE_DATE to the date of the newest heading that
# is not a rebuild's, the version's own. The release tooling reads the
# headings too (project.py), and refuses a rebuild that does not say why.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md toohot_changelog_lines)

set(toohot_changelog "")
set(toohot_changelog_trailer "")
set(toohot_rpm_changelog "")
set(toohot_weekdays Sat Sun Mon Tue Wed Thu Fri)
set(toohot_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(toohot_heading "^## ([0-9]+(\\.[0-9]+)*)(\\+b([1-9][0-9]*))? "
                   "\\((([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]))\\)$")
string(JOIN "" toohot_heading ${toohot_heading})
foreach(line IN LISTS toohot_changelog_lines)
  if(line MATCHES "${toohot_heading}")
    set(upstream ${CMAKE_MATCH_1})
    set(version ${CMAKE_MATCH_1}${CMAKE_MATCH_3})
    set(rebuild "${CMAKE_MATCH_4}")
    set(date ${CMAKE_MATCH_5})
    set(rpm_release 1)
    if(rebuild)
      math(EXPR rpm_release "${rebuild} + 1")
    endif()
    if(NOT DEFINED TOOHOT_RELEASE)
      set(TOOHOT_RELEASE ${version})
      set(TOOHOT_RPM_RELEASE ${rpm_release})
      set(toohot_newest_upstream ${upstream})
    endif()
    if(NOT DEFINED TOOHOT_RELEASE_DATE AND NOT rebuild)
      set(TOOHOT_RELEASE_DATE ${date})
    endif()
    set(day_text ${CMAKE_MATCH_8})
    math(EXPR year "${CMAKE_MATCH_6}")
    math(EXPR month "${CMAKE_MATCH_7}")
    math(EXPR day "${CMAKE_MATCH_8}")
    # Zeller's congruence: 0 is a Saturday; January and February count as
    # months 13 and 14 of the year before.
    set(z_month ${month})
    set(z_year ${year})
    if(month LESS 3)
      math(EXPR z_month "${month} + 12")
      math(EXPR z_year "${year} - 1")
    endif()
    math(EXPR weekday "(${day} + (13 * (${z_month} + 1)) / 5 + ${z_year} % 100 + (${z_year} % 100) / 4
                       + (${z_year} / 100) / 4 + 5 * (${z_year} / 100)) % 7")
    list(GET toohot_weekdays ${weekday} weekday_name)
    math(EXPR month_index "${month} - 1")
    list(GET toohot_months ${month_index} month_name)
    string(APPEND toohot_changelog "${toohot_changelog_trailer}"
           "${PROJECT_NAME} (${version}) unstable; urgency=medium\n\n")
    if(toohot_rpm_changelog)
      string(APPEND toohot_rpm_changelog "\n")
    endif()
    string(APPEND toohot_rpm_changelog
           "* ${weekday_name} ${month_name} ${day_text} ${year} ${TOOHOT_MAINTAINER} - "
           "${upstream}-${rpm_release}\n")
    set(toohot_changelog_trailer
        "\n -- ${TOOHOT_MAINTAINER}  ${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000\n\n")
  elseif(line MATCHES "^## ")
    message(FATAL_ERROR "CHANGELOG.md: a heading is \"## VERSION (YYYY-MM-DD)\" or, for a "
                        "rebuild, \"## VERSION+bN (YYYY-MM-DD)\": ${line}")
  elseif(version AND line MATCHES "^- (.*)$")
    string(APPEND toohot_changelog "  * ${CMAKE_MATCH_1}\n")
    string(APPEND toohot_rpm_changelog "${line}\n")
  elseif(version AND line MATCHES "^  +(.*)$")
    string(APPEND toohot_changelog "    ${CMAKE_MATCH_1}\n")
    string(APPEND toohot_rpm_changelog "${line}\n")
  endif()
endforeach()
if(NOT toohot_changelog)
  message(FATAL_ERROR "CHANGELOG.md has no \"## VERSION (YYYY-MM-DD)\" heading")
endif()
if(NOT toohot_newest_upstream STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The newest entry of CHANGELOG.md is for ${TOOHOT_RELEASE}, "
                      "but project() says ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" toohot_changelog_trailer "${toohot_changelog_trailer}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/changelog "${toohot_changelog}${toohot_changelog_trailer}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog "${toohot_rpm_changelog}")
