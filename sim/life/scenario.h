// A board's life: the steps a scenario file lists, each with the line it came
// from.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sim {

// Power on (or resume) and run the PEI phase with this boot mode.
struct BootStep {
  uint32_t bootMode;
  bool getBootModeFails = false;
};

// Components outside the board firmware set a CMOS byte or an EC RAM byte.
struct SetCmosStep {
  uint8_t index;
  uint8_t value;
};
struct SetEcRamStep {
  uint16_t address;
  uint8_t value;
};

using StepAction = std::variant<BootStep, SetCmosStep, SetEcRamStep>;

struct ScenarioStep {
  StepAction action;
  int line = 0;
};

struct Scenario {
  std::string source;       // file name, for messages
  std::string description;  // from the leading comment
  std::vector<ScenarioStep> steps;
};

std::string DescribeStep(const StepAction& action);
std::string BootModeName(uint32_t bootMode);

}  // namespace sim
