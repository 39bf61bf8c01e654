# Lists the cases of one test program for CTest, when CTest runs (so that building needs no
# run of the program). Each case is a test of its own, "<area>.<Suite>.<Case>", run alone in a
# process of its own.
#
# A case counts as skipped only by the exit status that the tests' entry point gives a skipped
# case (77, tests/support/test_main.cpp), never by a pattern in its output: a test may start
# programs whose output reaches CTest, and no output may turn a failure into a skip. That is
# why the cases are listed here and not by GoogleTest's discovery, which always adds such a
# pattern.
#
# Set by the including file: XQ_AREA, XQ_EXE (the test program), XQ_TIMEOUT (seconds a case
# may run), XQ_WORKING_DIR.

if(NOT EXISTS "${XQ_EXE}")
  add_test("${XQ_AREA}_tests_NOT_BUILT" "${XQ_AREA}_tests_NOT_BUILT")
  return()
endif()

set(list_file "${XQ_EXE}.cases.cmake")
if(NOT EXISTS "${list_file}" OR NOT "${list_file}" IS_NEWER_THAN "${XQ_EXE}"
   OR NOT "${list_file}" IS_NEWER_THAN "${CMAKE_CURRENT_LIST_FILE}")
  execute_process(
    COMMAND "${XQ_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${XQ_WORKING_DIR}"
    TIMEOUT 120
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${XQ_EXE} --gtest_list_tests failed (${listed}):\n${listing}${listing_errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  set(suite "")
  foreach(line IN LISTS lines)
    # A value-parameterized case carries a comment: "  Case/0  # GetParam() = ...".
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ].*\\.)$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      set(case "${CMAKE_MATCH_1}")
      if(suite MATCHES "^DISABLED_" OR case MATCHES "^DISABLED_")
        continue()
      endif()
      set(name "${XQ_AREA}.${suite}${case}")
      string(APPEND script
        "add_test([==[${name}]==] [==[${XQ_EXE}]==] [==[--gtest_filter=${suite}${case}]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${XQ_WORKING_DIR}]==]"
        " ENVIRONMENT QT_QPA_PLATFORM=offscreen TIMEOUT ${XQ_TIMEOUT} SKIP_RETURN_CODE 77)\n")
    endif()
  endforeach()
  # Written whole under another name first: an interrupted listing leaves no half list.
  file(WRITE "${list_file}.part" "${script}")
  file(RENAME "${list_file}.part" "${list_file}")
endif()
include("${list_file}")
