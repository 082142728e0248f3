# Which GNU C Library a Linux toohot is linked with. Sets
#   toohot_libc_compile_options, toohot_libc_link_options
# for a root that holds another one (TOOHOT_SYSROOT, such as release/run
# fetches from Debian's archive): its headers, its start files and its
# libc.a, and none of the compiler's own C library's. GCC would otherwise
# take its own multiarch folders before any sysroot's, and its own C
# library's headers before the sysroot's, so a plain --sysroot mixes the two.
# Says at configure which C library the build takes.
set(TOOHOT_SYSROOT "" CACHE PATH
    "A root that holds the GNU C Library to link with: its headers, start files and libc.a")
set(toohot_libc_compile_options "")
set(toohot_libc_link_options "")
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux" OR NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
                OUTPUT_VARIABLE toohot_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT toohot_multiarch)
  set(toohot_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# LIBC [--sysroot ROOT]: sets toohot_libc_which to LIBC and, where the
# tooling can tell, which glibc it is (release/toohot_release/libc.py).
function(toohot_libc_which libc)
  set(which "${libc}")
  if(toohot_tooling)
    execute_process(COMMAND ${toohot_tooling} libc ${libc} ${ARGN}
                    OUTPUT_VARIABLE which OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(toohot_libc_which "${which}" PARENT_SCOPE)
endfunction()

if(TOOHOT_SYSROOT)
  set(toohot_libc_dir "")
  foreach(toohot_dir usr/lib/${toohot_multiarch} usr/lib64 usr/lib)
    if(EXISTS "${TOOHOT_SYSROOT}/${toohot_dir}/libc.a")
      set(toohot_libc_dir "${TOOHOT_SYSROOT}/${toohot_dir}")
      break()
    endif()
  endforeach()
  if(NOT toohot_libc_dir OR NOT EXISTS "${TOOHOT_SYSROOT}/usr/include/stdlib.h")
    message(FATAL_ERROR "toohot: TOOHOT_SYSROOT (${TOOHOT_SYSROOT}) has no usr/include/stdlib.h, "
                        "or no libc.a in usr/lib/${toohot_multiarch}, usr/lib64 or usr/lib")
  endif()
  # The compiler's own headers, the C++ library's and GCC's, in its order,
  # then the root's.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
                  OUTPUT_VARIABLE toohot_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REAL_PATH "${toohot_gcc_include}" toohot_gcc_include)
  set(toohot_includes "")
  foreach(toohot_dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    file(REAL_PATH "${toohot_dir}" toohot_real)
    if(toohot_real MATCHES "/c\\+\\+/" OR toohot_real STREQUAL toohot_gcc_include)
      list(APPEND toohot_includes "${toohot_dir}")
    endif()
  endforeach()
  foreach(toohot_dir usr/include/${toohot_multiarch} usr/include)
    if(IS_DIRECTORY "${TOOHOT_SYSROOT}/${toohot_dir}")
      list(APPEND toohot_includes "${TOOHOT_SYSROOT}/${toohot_dir}")
    endif()
  endforeach()
  # The root's folders are named relative to the build folder, where the
  # compiler and the linker run: an option that holds a $ would reach them
  # escaped for make.
  set(toohot_libc_compile_options -nostdinc)
  foreach(toohot_dir IN LISTS toohot_includes)
    string(FIND "${toohot_dir}" "${TOOHOT_SYSROOT}" toohot_at)
    if(toohot_at EQUAL 0)
      file(RELATIVE_PATH toohot_dir "${CMAKE_BINARY_DIR}" "${toohot_dir}")
    endif()
    list(APPEND toohot_libc_compile_options "-isystem${toohot_dir}")
  endforeach()
  file(RELATIVE_PATH toohot_relative_libc_dir "${CMAKE_BINARY_DIR}" "${toohot_libc_dir}")
  set(toohot_libc_link_options "-B${toohot_relative_libc_dir}/")
  toohot_libc_which("${toohot_libc_dir}/libc.a" --sysroot "${TOOHOT_SYSROOT}")
  message(STATUS "toohot: links with the C library of TOOHOT_SYSROOT: ${toohot_libc_which}")
  return()
endif()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libc.a
                OUTPUT_VARIABLE toohot_libc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
file(REAL_PATH "${toohot_libc}" toohot_libc)
toohot_libc_which("${toohot_libc}")
if(toohot_target_glibc STREQUAL "cross")
  message(STATUS "toohot: links with the compiler's own C library, as a release does for "
                 "${TOOHOT_TARGET}: ${toohot_libc_which}")
else()
  message(STATUS "toohot: links with the compiler's own C library, not a release's: "
                 "${toohot_libc_which}. A release links with the newest that Debian's archive "
                 "serves, fetched into the root that TOOHOT_SYSROOT names (BUILDING.md)")
endif()
