# Every test has a time limit, so that a regression that hangs fails by name
# instead of stalling the run: BOARD_TEST_TIMEOUT seconds unless a test sets
# its own, far above what any needs (the slowest take a few seconds, under
# the sanitizers too). Google Test cases get it through board_add_test
# (tests/CMakeLists.txt); every other test is added with this function.
set(BOARD_TEST_TIMEOUT 120)

# board_add_command_test(<name> COMMAND <command...> [...]): add_test(NAME <name> ...) with the limit.
function(board_add_command_test name)
  add_test(NAME ${name} ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${BOARD_TEST_TIMEOUT})
endfunction()
