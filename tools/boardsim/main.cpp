// boardsim: runs a board's life on the simulated board and tells what the
// firmware did.
#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <vector>

#include "sim/life/board_names.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/report.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/boardsim/show_board.h"
#include "tools/boardsim/timeline.h"

namespace boardsim {
extern const char* const kDefaultLife;
}

namespace {

// Exit statuses. 0 is a life that ran to its end as expected; 1 is left for other exceptions and
// for stack use above the build's bound.
constexpr int kBadInput = 2;
constexpr int kFirmwareHalted = 3;
constexpr int kFirmwareHung = 4;
constexpr int kExpectationFailed = 5;
constexpr int kImageStopped = 6;  // an image did what the emulated processor does not allow

// Hands every event and access to each observer in turn.
class Observers : public sim::LifeObserver {
 public:
  // Keeps a bare pointer, so the observer must outlive the run. Observers are called in the order
  // they were added.
  void add(sim::LifeObserver& observer) { observers_.push_back(&observer); }
  void onEvent(const sim::Event& event) override {
    for (sim::LifeObserver* o : observers_) o->onEvent(event);
  }
  void onAccess(const sim::Access& access, const std::string& module) override {
    for (sim::LifeObserver* o : observers_) o->onAccess(access, module);
  }

 private:
  std::vector<sim::LifeObserver*> observers_;
};

}  // namespace

namespace boardsim {

// CLI11 reads "-board" as "-b oard"; say what was meant instead of a puzzling
// complaint about the next argument.
void CheckSingleDashOptions(int argc, char** argv, const CLI::App& app) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") return;
    // Skips plain arguments, real short options such as "-b" and anything already written with two
    // dashes.
    if (arg.size() < 3 || arg[0] != '-' || arg[1] == '-') continue;
    // Cuts the name before any "=": "-board=x.toml" gives "board". Without "=", find returns npos
    // and the count is large enough to take the rest of the argument.
    const std::string name = arg.substr(1, arg.find('=') - 1);
    for (const CLI::Option* option : app.get_options()) {
      for (const std::string& known : option->get_lnames()) {
        if (known == name) {
          throw CLI::ParseError(fmt::format("{}: a long option takes two dashes: --{}", arg, arg.substr(1)),
                                CLI::ExitCodes::ExtrasError);
        }
      }
    }
  }
}

}  // namespace boardsim

namespace {

// Tells whether the scenario has a step of this type, which decides which host-built modules must
// exist.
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
  std::string timelinePath;
  std::string hide;
  app.add_option("scenario", scenarioPath, "scenario file (default: the built-in default life)");
  app.add_option("-b,--board", boardPath, "board description (TOML; default: the built-in LP board)");
  app.add_option("--modules", moduleDir, "folder of the modules built for the host")->capture_default_str();
  bool images = false;
  app.add_flag("--images", images,
               "run the shipped images (the build's .efi files and firmware volume) on an emulated processor "
               "instead of the modules built for the host");
  app.add_flag("--json", json, "one JSON object per line for every event and access");
  app.add_option("--timeline", timelinePath, "also write the life as a trace-event JSON file (Perfetto, chrome://tracing)");
  std::string shownBoard;
  CLI::Option* showBoard =
      app.add_option("--show-board", shownBoard, "print the resolved board (FILE, else --board's, else the built-in)")
          ->expected(0, 1);
  app.add_option("--hide", hide, boardsim::HideHelp());
  app.set_version_flag("--version", std::string("boardsim ") + BOARDSIM_VERSION);
  try {
    // Has to come after the options are registered, since it looks names up in the app, and before
    // parse, which would split "-board" into "-b oard". Its ParseError lands in the same handler
    // as the parser's own.
    boardsim::CheckSingleDashOptions(argc, argv, app);
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version also arrive as a ParseError, with exit code 0; app.exit prints their
    // text. Other parse errors end with kBadInput instead of CLI11's own codes.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "boardsim: " << error.what() << "\n";
    return kBadInput;
  }

  // Printing the board needs no scenario or modules, so it returns before either is looked at. The
  // option's file may be left out; then --board's file is used, and failing that the built-in
  // board.
  if (*showBoard) {
    try {
      if (shownBoard.empty()) shownBoard = boardPath;
      std::cout << (shownBoard.empty() ? boardsim::ShowDefaultBoard()
                                       : boardsim::ShowBoard(boardsim::ReadInputFile(shownBoard), shownBoard));
      return 0;
    } catch (const boardsim::InputError& error) {
      std::cerr << "boardsim: " << error.what() << "\n";
      return kBadInput;
    }
  }

  sim::BoardSetup board;
  sim::Scenario scenario;
  sim::ModulePaths modules = sim::DefaultModulePaths(moduleDir);
  std::ofstream timelineFile;
  std::string boardFile;
  std::set<std::string> hidden;
  try {
    // An unknown kind is refused with --json too, although the set is handed to the readable
    // report alone.
    if (!hide.empty()) hidden = boardsim::ParseHiddenKinds(hide);
    scenario = scenarioPath.empty() ? boardsim::ParseScenario(boardsim::kDefaultLife, "default life")
                                    : boardsim::ParseScenario(boardsim::ReadInputFile(scenarioPath), scenarioPath);
    // --board wins over the scenario's own board step.
    boardFile = !boardPath.empty() ? boardPath : scenario.board.value_or("default");
    // The word "default" selects the built-in board whether it comes from --board or from the
    // scenario, so a file of exactly that name needs a path such as "./default".
    if (boardFile == "default") boardFile.clear();
    board = boardFile.empty() ? boardsim::DefaultBoard() : boardsim::LoadBoardFile(boardFile);
    // Needs the resolved board, so it follows the choice between --board, the scenario's board and
    // the built-in one.
    boardsim::CheckScenarioOnBoard(scenario, board);
    if (images) modules.images = sim::DefaultShippedImages(BOARDSIM_BUILD_DIR, BOARDSIM_FV_BASE);
    const auto needed = images ? std::vector<std::filesystem::path>{modules.images->volume, modules.images->pei.symbols,
                                                                    modules.images->smm.image, modules.images->smm.symbols,
                                                                    modules.images->dxe.image, modules.images->dxe.symbols}
                               : std::vector<std::filesystem::path>{modules.pei, modules.smm, modules.dxe};
    for (const auto& module : needed) {
      // The host-built SMM and DXE modules are demanded only when a step starts them, so a
      // scenario that stays in PEI runs without them being built.
      if (module == modules.smm && !Uses<sim::SmmStartStep>(scenario)) continue;
      if (module == modules.dxe && !Uses<sim::DxeStartStep>(scenario)) continue;
      if (!std::filesystem::exists(module)) {
        throw boardsim::InputError(module.string(), 0,
                                   images ? "image not found (build the target images)"
                                          : "module not found (build it, or name its folder with --modules)");
      }
    }
    // Last of the checks: opening the file empties it.
    if (!timelinePath.empty()) {
      timelineFile.open(timelinePath);
      if (!timelineFile) {
        throw boardsim::InputError(timelinePath, 0, std::string("cannot write the timeline: ") + std::strerror(errno));
      }
    }
  } catch (const boardsim::InputError& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return kBadInput;
  }

  // Input problems have returned kBadInput by now, so no report line is printed for a life that
  // cannot start.
  sim::Life life(board, modules);
  const boardsim::LifeHeader header{board, scenario, boardFile, !boardPath.empty() && scenario.board.has_value()};
  boardsim::JsonLinesReport jsonLines(std::cout);
  // The lambda holds a reference to life, which is declared first and therefore outlives the
  // report. The report calls it while writing a poll's line, to name the register polled.
  boardsim::ReadableReport readable(std::cout, board.config.tscHz, hidden, [&life](bool io, uint64_t address) {
    return sim::RegisterName(life.board().bus(), io, address);
  });
  boardsim::TimelineReport timeline(board.config.tscHz);
  Observers observers;
  if (json) {
    jsonLines.header(header);
    observers.add(jsonLines);
  } else {
    readable.header(header);
    observers.add(readable);
  }
  // The file is open only if --timeline was given, so this test stands for the option here and
  // after the run. The timeline is added beside whichever report was chosen.
  if (timelineFile.is_open()) {
    timeline.header(header);
    observers.add(timeline);
  }
  life.run(scenario, observers);
  if (json) {
    jsonLines.finish();
  } else {
    readable.finish();
  }
  if (timelineFile.is_open()) {
    timeline.finish(timelineFile);
    // Buffered data may fail to reach the disk only now. The exception goes to main, which prints
    // it and returns 1.
    if (!timelineFile.flush()) throw std::runtime_error(timelinePath + ": writing the timeline failed");
  }
  // The deepest stack each image function reached, beside the build's static worst case:
  // a figure above its bound means the static analysis missed a path.
  bool aboveBound = false;
  if (life.runsImages()) {
    if (!json) std::cout << "\nimage stacks (deepest reached on the emulated processor; the build's worst case):\n";
    for (const auto& [key, figure] : life.imageStacks()) {
      // A static figure of 0 means the build has no bound for the function, so there is nothing to
      // exceed. With a bound of 512, 520 bytes reached counts as above and 512 does not.
      const bool above = figure.staticBytes != 0 && figure.dynamicBytes > figure.staticBytes;
      aboveBound = aboveBound || above;
      if (json) {
        std::cout << nlohmann::json{{"type", "image-stack"}, {"module", key.first}, {"function", key.second},
                                    {"bytes", figure.dynamicBytes}, {"static_bytes", figure.staticBytes}}
                         .dump()
                  << "\n";
      } else {
        std::cout << fmt::format("  {:<9} {:<44} {:>5} bytes  {}\n", key.first, key.second, figure.dynamicBytes,
                                 figure.staticBytes == 0 ? std::string("(no root of the build)")
                                                         : fmt::format("(worst case {}){}", figure.staticBytes,
                                                                       above ? "  ABOVE THE STATIC BOUND" : ""));
      }
    }
  }
  // From here the first condition that applies sets the exit status: stack above the bound (1), a
  // stopped image (6), a failed expectation (5), a hang (4), a halt (3), otherwise 0.
  if (aboveBound) {
    std::cerr << "boardsim: an image function used more stack than the build's worst case for it\n";
    return 1;
  }
  if (const auto& fault = life.emulationFault()) {
    std::cerr << "boardsim: the image stopped at 0x" << std::hex << fault->address << std::dec << " in " << fault->where
              << ": " << fault->what << "\n";
    return kImageStopped;
  }
  // Prints every unmet expectation before returning, with the scenario's file and line in front.
  int failed = 0;
  for (const sim::ExpectationEvent& e : life.expectations()) {
    if (e.met) continue;
    ++failed;
    std::cerr << scenario.source << ":" << e.line << ": expectation failed: expected " << e.expected << ", found "
              << e.found << "\n";
  }
  if (const auto& hang = life.hang()) {
    std::string frames;
    for (const std::string& f : hang->moduleFrames) frames += (frames.empty() ? "" : " <- ") + f;
    std::cerr << "boardsim: the firmware hangs: " << hang->service << " never returned (" << hang->detail
              << "); waiting in " << (frames.empty() ? "no module function" : frames) << "\n";
    // The hang is reported either way, but a failed expectation takes the exit status from it.
    return failed ? kExpectationFailed : kFirmwareHung;
  }
  if (failed) return kExpectationFailed;
  return life.haltCode() ? kFirmwareHalted : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // Exceptions that Run does not turn into a status of its own end here as status 1.
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "boardsim: " << error.what() << "\n";
    return 1;
  }
}
