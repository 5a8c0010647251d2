# Runs the planted tests (PLANTED, a GoogleTest binary) with ctest (CTEST) in
# WORK, as gtest_discover_tests declares them, beside a skip by its exit status and a disabled test,
# and holds what print_skipped.cmake prints of the run's JUnit file to the
# exact text.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(
  WRITE "${WORK}/CTestTestfile.cmake"
  "foreach(test SkipsWithAReason SkipsWithoutAReason Passes)
  add_test(Planted.\${test} [==[${PLANTED}]==] --gtest_filter=Planted.\${test})
  set_tests_properties(Planted.\${test} PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])
endforeach()
add_test(Planted.SkipsByItsStatus sh -c [==[echo starting; echo no adapter at 03:00.0; exit 77]==])
set_tests_properties(Planted.SkipsByItsStatus PROPERTIES SKIP_RETURN_CODE 77)
add_test(Planted.Disabled [==[${PLANTED}]==])
set_tests_properties(Planted.Disabled PROPERTIES DISABLED TRUE)
")
execute_process(COMMAND "${CTEST}" --test-dir "${WORK}" --output-junit junit.xml OUTPUT_QUIET ERROR_QUIET
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "ctest of the planted tests: status ${status}, not 0")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -P "${CMAKE_CURRENT_LIST_DIR}/print_skipped.cmake" "${WORK}/junit.xml"
                OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULT_VARIABLE status)
set(expected
    "4 tests were skipped:
  Planted.SkipsWithAReason: needs /usr/bin/vst; [not] <found> & \"so\"
    the second line
  Planted.SkipsWithoutAReason: GTEST_SKIP without a message
  Planted.SkipsByItsStatus: SKIP_RETURN_CODE=77: no adapter at 03:00.0
  Planted.Disabled: disabled
")
if(NOT status EQUAL 0 OR NOT errors STREQUAL "" OR NOT printed STREQUAL expected)
  message(FATAL_ERROR "print_skipped.cmake: status ${status}, standard error:\n${errors}\nprinted:\n${printed}\n"
                      "expected:\n${expected}")
endif()
