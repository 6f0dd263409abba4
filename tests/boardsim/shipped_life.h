// Runs a shipped scenario with the real modules and keeps what it reported.
#pragma once

#include <memory>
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

// `name` is relative to the scenarios folder.
inline std::unique_ptr<Run> RunScenario(const std::string& name,
                                        const sim::BoardSetup& board = boardsim::DefaultBoard()) {
  const std::string path = BOARD_SOURCE_DIR "/scenarios/" + name;
  auto run = std::make_unique<Run>();
  run->life = std::make_unique<sim::Life>(board, sim::DefaultModulePaths(BOARD_MODULE_DIR));
  run->life->run(boardsim::ParseScenario(boardsim::ReadInputFile(path), path), run->observer);
  return run;
}

}  // namespace boardsim_testing
