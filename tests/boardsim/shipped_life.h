// Runs a shipped scenario with the real modules and keeps what it reported.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sim/life/life.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"

namespace boardsim_testing {

struct Run {
  sim::RecordingObserver observer;
  std::unique_ptr<sim::Life> life;
};

inline sim::Scenario ShippedScenario(const std::string& name) {
  const std::string path = BOARD_SOURCE_DIR "/scenarios/" + name;
  return boardsim::ParseScenario(boardsim::ReadInputFile(path), path);
}

// `name` is relative to the scenarios folder; without a board, the one the
// scenario's board step names.
inline std::unique_ptr<Run> RunScenario(const std::string& name, std::optional<sim::BoardSetup> board = std::nullopt) {
  const sim::Scenario scenario = ShippedScenario(name);
  auto run = std::make_unique<Run>();
  run->life = std::make_unique<sim::Life>(board ? *board : boardsim::ScenarioBoard(scenario),
                                          sim::DefaultModulePaths(BOARD_MODULE_DIR));
  run->life->run(scenario, run->observer);
  return run;
}

}  // namespace boardsim_testing
