// The scenario parser on any text: bad input must come back as an
// InputError (any other exception or a crash is a finding). A scenario the
// parser takes has steps on lines of the text, in order, and checking it
// against the built-in board either passes or is an InputError too.
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "scenario_file property failed: %s\n", what);
  abort();
}

const sim::BoardSetup& Board() {
  static const sim::BoardSetup board = boardsim::DefaultBoard();
  return board;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const std::string text(reinterpret_cast<const char*>(input), size);
  sim::Scenario scenario;
  try {
    scenario = boardsim::ParseScenario(text, "fuzz.scenario");
  } catch (const boardsim::InputError& error) {
    if (std::string(error.what()).rfind("fuzz.scenario", 0) != 0) Fail("an input error that does not name the file");
    return 0;
  }
  if (scenario.steps.empty()) Fail("a scenario without steps was taken");
  const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
  int previous = 0;
  for (const sim::ScenarioStep& step : scenario.steps) {
    if (step.line <= previous || step.line > lines) Fail("a step on no line of the text, or out of order");
    previous = step.line;
  }
  try {
    boardsim::CheckScenarioOnBoard(scenario, Board());
  } catch (const boardsim::InputError&) {
  }
  return 0;
}
