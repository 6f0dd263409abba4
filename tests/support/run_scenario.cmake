# Runs boardsim on one scenario and requires the exit status the scenario
# states: 0, or 3 when it expects the processor to halt. Standard error (each
# expectation that failed) is shown either way.
# usage: cmake -DBOARDSIM=<program> -DSCENARIO=<file> -DSTATUS=<status> -P run_scenario.cmake
execute_process(COMMAND ${BOARDSIM} ${SCENARIO} RESULT_VARIABLE status OUTPUT_VARIABLE account ERROR_VARIABLE errors)
message("${errors}")
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "${SCENARIO}: boardsim exited with ${status}, expected ${STATUS}")
endif()
