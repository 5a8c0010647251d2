# Prints each test that a ctest run skipped, with its reason, from the run's
# JUnit file (ctest --output-junit FILE): ctest shows no output of a test that
# did not fail, so a skip's reason would be lost.
#
#   cmake -P tests/print_skipped.cmake JUNIT-FILE
#
# The reason is what GoogleTest printed for the skip (the lines between
# "FILE:LINE: Skipped" and "[  SKIPPED ]"), else what ctest gives (a missing
# required file, a skip status, a disabled test). cmake is on every machine
# that built the tests, which python3 is not.
cmake_minimum_required(VERSION 3.25)

if(NOT CMAKE_ARGC EQUAL 4)
  message(FATAL_ERROR "usage: cmake -P print_skipped.cmake JUNIT-FILE")
endif()
set(junit "${CMAKE_ARGV3}")
if(NOT EXISTS "${junit}" OR IS_DIRECTORY "${junit}")
  message(FATAL_ERROR "print_skipped.cmake: ${junit}: no such file: ctest writes it with --output-junit")
endif()
file(READ "${junit}" xml)

# The file's text becomes a list of test cases; a semicolon or square bracket
# in a test's output would break the list, so each stands as a byte that XML
# never holds until it is printed.
string(ASCII 1 semicolon)
string(ASCII 2 open)
string(ASCII 3 close)
string(REPLACE ";" "${semicolon}" xml "${xml}")
string(REPLACE "[" "${open}" xml "${xml}")
string(REPLACE "]" "${close}" xml "${xml}")
string(REPLACE "<testcase " ";<testcase " cases "${xml}")
list(POP_FRONT cases)

function(readable text out)
  # &amp; last, so that an escaped entity stays one.
  foreach(entity "lt;<" "gt;>" "quot;\"" "apos;'" "amp;&")
    string(REGEX MATCH "^([a-z]+);(.)$" entity "${entity}")
    string(REPLACE "&${CMAKE_MATCH_1}${semicolon}" "${CMAKE_MATCH_2}" text "${text}")
  endforeach()
  string(REPLACE "${semicolon}" ";" text "${text}")
  string(REPLACE "${open}" "[" text "${text}")
  string(REPLACE "${close}" "]" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(printed "")
set(count 0)
foreach(case IN LISTS cases)
  string(REGEX MATCH "^<testcase [^>]*" head "${case}")
  if(head MATCHES " status=\"disabled\"")
    set(reason "disabled")
  elseif(case MATCHES "<skipped message=\"([^\"]*)\"")
    set(reason "${CMAKE_MATCH_1}")
    string(REGEX MATCH "<system-out>.*</system-out>" output "${case}")
    # GoogleTest's own lines, the reason between them.
    string(FIND "${output}" ": Skipped\n" start)
    if(start GREATER_EQUAL 0)
      math(EXPR start "${start} + 10")
      string(SUBSTRING "${output}" ${start} -1 output)
      string(FIND "${output}" "${open}  SKIPPED ${close}" end)
      string(SUBSTRING "${output}" 0 ${end} output)
      string(REGEX REPLACE "\n+$" "" reason "${output}")
      if(reason STREQUAL "")
        set(reason "GTEST_SKIP without a message")
      endif()
    else()
      # ctest's own reason, with the last line of output, where a missing
      # required file or the test itself names the cause.
      string(REGEX REPLACE "^<system-out>(.*)</system-out>$" "\\1" output "${output}")
      string(REGEX REPLACE "\n+$" "" output "${output}")
      string(REGEX REPLACE "^.*\n" "" output "${output}")
      if(NOT output STREQUAL "")
        string(APPEND reason ": ${output}")
      endif()
    endif()
  else()
    continue()
  endif()
  string(REGEX MATCH " name=\"([^\"]*)\"" name "${head}")
  readable("${CMAKE_MATCH_1}" name)
  readable("${reason}" reason)
  string(REPLACE "\n" "\n    " reason "${reason}")
  string(APPEND printed "\n  ${name}: ${reason}")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  set(printed "No test was skipped.")
elseif(count EQUAL 1)
  set(printed "1 test was skipped:${printed}")
else()
  set(printed "${count} tests were skipped:${printed}")
endif()
# message() writes to standard error; the list belongs with ctest's output.
execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${printed}")
