// boardsim: runs a board's life on the simulated board and tells what the
// firmware did.
#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/scenario_file.h"

namespace boardsim {
extern const char* const kDefaultLife;
}

namespace {

constexpr int kBadInput = 2;
constexpr int kFirmwareHalted = 3;

template <typename Step>
bool Uses(const sim::Scenario& scenario) {
  for (const sim::ScenarioStep& step : scenario.steps) {
    if (std::holds_alternative<Step>(step.action)) return true;
  }
  return false;
}

int Run(int argc, char** argv) {
  CLI::App app{"Runs a board's life on the simulated board and reports what the firmware did."};
  std::string scenarioPath;
  std::string boardPath;
  std::string moduleDir = BOARDSIM_MODULE_DIR;
  bool json = false;
  app.add_option("scenario", scenarioPath, "scenario file (default: the built-in default life)");
  app.add_option("-b,--board", boardPath, "board description (TOML; default: the built-in LP board)");
  app.add_option("--modules", moduleDir, "folder of the modules built for the host")->capture_default_str();
  app.add_flag("--json", json, "one JSON object per line for every event and access");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "boardsim: " << error.what() << "\n";
    return kBadInput;
  }

  sim::BoardSetup board;
  sim::Scenario scenario;
  sim::ModulePaths modules = sim::DefaultModulePaths(moduleDir);
  try {
    board = boardPath.empty() ? boardsim::DefaultBoard() : boardsim::LoadBoardFile(boardPath);
    scenario = scenarioPath.empty() ? boardsim::ParseScenario(boardsim::kDefaultLife, "default life")
                                    : boardsim::ParseScenario(boardsim::ReadInputFile(scenarioPath), scenarioPath);
    for (const auto& module : {modules.pei, modules.smm, modules.dxe}) {
      if (module == modules.smm && !Uses<sim::SmmStartStep>(scenario)) continue;
      if (module == modules.dxe && !Uses<sim::DxeStartStep>(scenario)) continue;
      if (!std::filesystem::exists(module)) {
        throw boardsim::InputError(module.string(), 0,
                                   "module not found (build it, or name its folder with --modules)");
      }
    }
  } catch (const boardsim::InputError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kBadInput;
  }

  sim::Life life(board, modules);
  const boardsim::LifeHeader header{board, scenario};
  if (json) {
    boardsim::JsonLinesReport report(std::cout);
    report.header(header);
    life.run(scenario, report);
  } else {
    boardsim::ReadableReport report(std::cout, board.config.tscHz);
    report.header(header);
    life.run(scenario, report);
  }
  return life.haltCode() ? kFirmwareHalted : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }
}
