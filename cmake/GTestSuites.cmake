# Script mode, run after each link of a test program: lists its GoogleTest cases and writes a CTest file
# that registers one test per suite, running the suite's cases in one process.
#
# One process per suite rather than per case: a sanitizer build's test program costs about a third of a CPU
# second to start and to check for leaks at its exit, and one process for each of some 1,400 cases took half
# the CPU time of the sanitizer tests. A suite still runs apart from the other suites, so the scheduler keeps
# its parallelism.
#
#   cmake -DPROGRAM=file -DOUTPUT=file -DWORKING_DIRECTORY=dir [-DLOCKED_FILTER=filter] [-DPER_CASE=ON]
#         -P GTestSuites.cmake
#
# PER_CASE registers each case as a test of its own instead, for programs whose cases each need a fresh
# process.
#
# The written file appends the names of its tests to `nuvel_suites`, and those of the cases of LOCKED_FILTER
# (a GoogleTest filter) to `nuvel_locked_suites`; the file that includes it (nuvel_add_test) sets their
# properties.

cmake_policy(VERSION 3.25)

function(list_cases filter out_var)
  execute_process(COMMAND "${PROGRAM}" --gtest_list_tests "--gtest_filter=${filter}"
    WORKING_DIRECTORY "${WORKING_DIRECTORY}" TIMEOUT 60
    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${status}):\n${output}\n${errors}")
  endif()
  # The listing is "Suite." lines with indented case lines below them; parameterised cases carry a
  # "  # GetParam() = ..." comment, and a case name has neither spaces nor ';'.
  string(REPLACE ";" "\\;" output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  set(cases "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)" AND NOT suite STREQUAL "")
      list(APPEND cases "${suite}.${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${out_var} "${cases}" PARENT_SCOPE)
endfunction()

# The suite a case belongs to: its name up to the last '.'.
function(suite_of case out_var)
  string(REGEX REPLACE "\\.[^.]*$" "" suite "${case}")
  set(${out_var} "${suite}" PARENT_SCOPE)
endfunction()

# Writes add_test calls, one per suite of `cases`, each named after its suite with `suffix` when the suite
# is one of `split`, and appends the names to the list variable `names_var` of the including file.
function(write_suites cases names_var split suffix)
  set(suites "")
  foreach(case IN LISTS cases)
    if(PER_CASE)
      set(suite "${case}")
    else()
      suite_of("${case}" suite)
    endif()
    string(MAKE_C_IDENTIFIER "${suite}" key)
    # The cases are named one by one, so that a filter of single cases splits a suite exactly.
    if(DEFINED members_${key})
      set(members_${key} "${members_${key}}:${case}")
    else()
      list(APPEND suites "${suite}")
      set(members_${key} "${case}")
    endif()
  endforeach()
  set(text "")
  foreach(suite IN LISTS suites)
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(name "${suite}")
    if(suite IN_LIST split)
      string(APPEND name "${suffix}")
    endif()
    string(APPEND text "add_test([=[${name}]=] [=[${PROGRAM}]=] [=[--gtest_filter=${members_${key}}]=] "
                       "--gtest_also_run_disabled_tests)\nlist(APPEND ${names_var} [=[${name}]=])\n")
  endforeach()
  file(APPEND "${OUTPUT}.new" "${text}")
endfunction()

function(suites_of cases out_var)
  set(suites "")
  foreach(case IN LISTS cases)
    suite_of("${case}" suite)
    list(APPEND suites "${suite}")
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out_var} "${suites}" PARENT_SCOPE)
endfunction()

file(WRITE "${OUTPUT}.new" "# Generated from ${PROGRAM} --gtest_list_tests\n")
if(LOCKED_FILTER)
  list_cases("${LOCKED_FILTER}" locked)
  list_cases("-${LOCKED_FILTER}" free)
  write_suites("${locked}" nuvel_locked_suites "" "")
  # A suite that the filter splits keeps its other cases under a name of their own.
  suites_of("${locked}" locked_suites)
  write_suites("${free}" nuvel_suites "${locked_suites}" " (off the desktop)")
else()
  list_cases("*" all)
  write_suites("${all}" nuvel_suites "" "")
endif()
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
