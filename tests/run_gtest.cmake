# Runs one GoogleTest program and passes only when it ran every test it was given to the end:
# its summary printed (the XML report written, the premature-exit file gone again), no test
# failed, and exit code 0. A program that ends early fails, whatever its exit code: under Wine
# Linux sees only the low 8 bits of the Windows code, and an ExitProcess(0) or a damaged heap
# ends a program with 0 before it reports anything.
#   cmake -DPROGRAM=<test program> [-DFILTER=<gtest filter>] [-DARGS=<more arguments, a ;-list>]
#         [-DWORKING_DIRECTORY=<folder>] [-DEMULATOR=<runner, e.g. wine>] [-DREPORT_DIR=<folder>]
#         [-DNAME=<label>] [-DREQUIRE_TESTS=ON] -P run_gtest.cmake
# WORKING_DIRECTORY defaults to the program's folder, REPORT_DIR (where <NAME>.xml is written) to
# the same, NAME to the program's name. With REQUIRE_TESTS a run in which no test ran fails too
# (GoogleTest exits 0 for a filter that matches nothing).
if(NOT PROGRAM)
  message(FATAL_ERROR "no PROGRAM given")
endif()
# Relative paths are the caller's, not the program's working folder's.
get_filename_component(PROGRAM "${PROGRAM}" ABSOLUTE)
foreach(folder WORKING_DIRECTORY REPORT_DIR)
  if(${folder})
    get_filename_component(${folder} "${${folder}}" ABSOLUTE)
  endif()
endforeach()
get_filename_component(program_dir "${PROGRAM}" DIRECTORY)
get_filename_component(program_name "${PROGRAM}" NAME_WE)
if(NOT WORKING_DIRECTORY)
  set(WORKING_DIRECTORY "${program_dir}")
endif()
if(NOT REPORT_DIR)
  set(REPORT_DIR "${program_dir}")
endif()
if(NOT NAME)
  set(NAME "${program_name}")
endif()
set(report "${REPORT_DIR}/${NAME}.xml")
set(running "${REPORT_DIR}/${NAME}.running")

# The program under an emulator is a Windows program: it is handed Windows paths (Wine's drive Z:
# is the Linux root).
macro(program_path out path)
  if(EMULATOR AND "${path}" MATCHES "^/")
    set(${out} "Z:${path}")
  else()
    set(${out} "${path}")
  endif()
endmacro()
program_path(report_for_program "${report}")
program_path(running_for_program "${running}")

file(MAKE_DIRECTORY "${REPORT_DIR}")
file(REMOVE "${report}" "${running}")
set(arguments ${ARGS})
if(DEFINED FILTER)
  list(APPEND arguments "--gtest_filter=${FILTER}")
endif()
# GoogleTest writes the premature-exit file as it starts and removes it at a normal end.
set(ENV{TEST_PREMATURE_EXIT_FILE} "${running_for_program}")
execute_process(COMMAND ${EMULATOR} "${PROGRAM}" ${arguments} "--gtest_output=xml:${report_for_program}"
  WORKING_DIRECTORY "${WORKING_DIRECTORY}" RESULT_VARIABLE exit_code)

set(ended_early "${NAME}: ended before its summary, exit code ${exit_code}")
if(EMULATOR)
  string(APPEND ended_early " (the low 8 bits of the program's own, as Linux sees it)")
endif()
if(EXISTS "${running}" OR NOT EXISTS "${report}")
  file(REMOVE "${running}")
  message(FATAL_ERROR "${ended_early}")
endif()
file(READ "${report}" xml)
if(NOT xml MATCHES "<testsuites [^>]*tests=\"([0-9]+)\" failures=\"([0-9]+)\" disabled=\"[0-9]+\" errors=\"([0-9]+)\"")
  message(FATAL_ERROR "${NAME}: its report ${report} has no summary of the run")
endif()
set(tests ${CMAKE_MATCH_1})
math(EXPR failed "${CMAKE_MATCH_2} + ${CMAKE_MATCH_3}")
string(REGEX MATCHALL "<testcase [^>]*result=\"completed\"" completed "${xml}")
string(REGEX MATCHALL "<testcase [^>]*result=\"skipped\"" skipped "${xml}")
list(LENGTH completed completed)
list(LENGTH skipped skipped)
if(failed GREATER 0)
  message(FATAL_ERROR "${NAME}: ${failed} of ${tests} tests failed, exit code ${exit_code}")
endif()
if(NOT exit_code STREQUAL "0")
  message(FATAL_ERROR "${NAME}: printed its summary with no failure, then ended with exit code ${exit_code}")
endif()
if(REQUIRE_TESTS AND completed EQUAL 0 AND skipped EQUAL 0)
  message(FATAL_ERROR "${NAME}: no test ran (the filter matched none)")
endif()
message(STATUS "${NAME}: ${completed} tests ran to the end, ${skipped} skipped, none failed")
