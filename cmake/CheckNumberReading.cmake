# Runs a check of the C++ library's formatted reading of a double and warns
# when it takes letters into a number, reads hexadecimal or inf, or differs
# from toohot's documented reading in any other sampled way: some replies will
# then get the other answer. Needs a program that runs here, natively or
# under qemu. Runs at every configure, as the flags may have changed.
set(check_dir ${CMAKE_CURRENT_BINARY_DIR}/number-reading)
set(differing_file ${check_dir}/differing.txt)
file(REMOVE ${differing_file})
try_run(TOOHOT_READING_CHECK_RUN TOOHOT_READING_CHECK_COMPILED
        ${check_dir}
        ${CMAKE_CURRENT_LIST_DIR}/number-reading.cpp
        CXX_STANDARD 17
        COMPILE_OUTPUT_VARIABLE compile_output
        RUN_OUTPUT_VARIABLE run_output
        WORKING_DIRECTORY ${check_dir})
if(NOT TOOHOT_READING_CHECK_COMPILED OR NOT TOOHOT_READING_CHECK_RUN EQUAL 0
   OR NOT EXISTS ${differing_file})
  message(FATAL_ERROR "The check of the C++ library's number reading failed:\n"
                      "${compile_output}${run_output}")
endif()
file(READ ${differing_file} differing)
string(STRIP "${differing}" differing)
string(REPLACE "\n" ", " differing "${differing}")
if(differing)
  message(WARNING "This C++ library reads numbers against toohot's rules, so some "
                  "replies get the other answer. Of the sampled replies these differ: "
                  "${differing}. See \"The C++ library's reading\" in BUILDING.md.")
endif()
