// Runs a board's life: one simulated board whose CMOS and EC keep their state
// from boot to boot, and the firmware modules loaded afresh for each phase.
#pragma once

#include <filesystem>
#include <map>

#include "sim/board.h"
#include "sim/life/events.h"
#include "sim/life/scenario.h"

namespace sim {

// A board description: the configuration plus the bytes that are there at
// power-on.
struct BoardSetup {
  std::string name = "default LP board";
  BoardConfig config;
  std::map<uint8_t, uint8_t> cmos;
  std::map<uint16_t, uint8_t> ecRam;
};

struct ModulePaths {
  std::filesystem::path pei;
};

// Where the host build puts the module shared objects.
ModulePaths DefaultModulePaths(const std::filesystem::path& directory);

class Life {
 public:
  Life(const BoardSetup& setup, ModulePaths modules);

  void run(const Scenario& scenario, LifeObserver& observer);
  Board& board() { return board_; }

 private:
  void boot(const BootStep& step, LifeObserver& observer);
  // Reports what happened on the board since the last report.
  void report(size_t logMark, const std::string& module, std::vector<Event> coreEvents, LifeObserver& observer);

  BoardSetup setup_;
  ModulePaths modules_;
  Board board_;
  // How far each device record has been reported.
  size_t ecCommandsSeen_ = 0;
  size_t ecRamWritesSeen_ = 0;
  size_t cmosChangesSeen_ = 0;
  size_t smiWritesSeen_ = 0;
  size_t postCodesSeen_ = 0;
};

}  // namespace sim
