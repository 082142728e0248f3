# Sets toohot_source_date to the time that the packages made of the sources
# in toohot_source_dir are dated by, in seconds since 1970, or to nothing:
# SOURCE_DATE_EPOCH where it is set, else the time of the commit, read from
# git in a checkout, or in an unpacked source tarball from the file
# source-date beside this one, which git archive fills in.
set(toohot_source_date "")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(toohot_source_date "$ENV{SOURCE_DATE_EPOCH}")
elseif(EXISTS "${toohot_source_dir}/.git")
  execute_process(COMMAND git -C "${toohot_source_dir}" log -1 --format=%ct
                  OUTPUT_VARIABLE toohot_source_date OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET)
else()
  file(READ "${CMAKE_CURRENT_LIST_DIR}/source-date" toohot_source_date)
  string(STRIP "${toohot_source_date}" toohot_source_date)
endif()
if(NOT toohot_source_date MATCHES "^[0-9]+$")
  set(toohot_source_date "")
endif()
