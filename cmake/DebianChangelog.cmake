# Writes ${CMAKE_CURRENT_BINARY_DIR}/changelog, the Debian changelog of a
# native package, from CHANGELOG.md: each "## VERSION (YYYY-MM-DD)" heading
# becomes an entry and each "- " item below it a "  * " item; and
# rpm-changelog beside it, the same entries as an RPM %changelog has them,
# each "* DATE MAINTAINER - VERSION-1" with the items as they are. Sets
# TOOHOT_RELEASE_DATE to the newest heading's date, which must be that of
# the version in project().
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md toohot_changelog_lines)

set(toohot_changelog "")
set(toohot_changelog_trailer "")
set(toohot_rpm_changelog "")
set(toohot_weekdays Sat Sun Mon Tue Wed Thu Fri)
set(toohot_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
foreach(line IN LISTS toohot_changelog_lines)
  if(line MATCHES "^## ([0-9.]+) \\((([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9]))\\)$")
    set(version ${CMAKE_MATCH_1})
    if(NOT DEFINED TOOHOT_RELEASE_DATE)
      set(TOOHOT_RELEASE_DATE ${CMAKE_MATCH_2})
    endif()
    set(day_text ${CMAKE_MATCH_5})
    math(EXPR year "${CMAKE_MATCH_3}")
    math(EXPR month "${CMAKE_MATCH_4}")
    math(EXPR day "${CMAKE_MATCH_5}")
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
           "* ${weekday_name} ${month_name} ${day_text} ${year} ${TOOHOT_MAINTAINER} - ${version}-1\n")
    set(toohot_changelog_trailer
        "\n -- ${TOOHOT_MAINTAINER}  ${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000\n\n")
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
string(REGEX MATCH "^${PROJECT_NAME} \\(([^)]*)\\)" toohot_newest "${toohot_changelog}")
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The newest entry of CHANGELOG.md is for ${CMAKE_MATCH_1}, "
                      "but project() says ${PROJECT_VERSION}")
endif()
string(REGEX REPLACE "\n\n$" "\n" toohot_changelog_trailer "${toohot_changelog_trailer}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/changelog "${toohot_changelog}${toohot_changelog_trailer}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/rpm-changelog "${toohot_rpm_changelog}")
