// A board's life: the steps a scenario file lists, each with the line it came
// from.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/efi/efi_types.h"
#include "sim/cores/smm_core.h"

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

// Loads BoardSmm into SMRAM and starts it, with these SMM services missing
// or failing. It stays there across S3; any other boot clears SMRAM.
struct SmmStartStep {
  SmmFaults faults;
  std::vector<std::string> faultNames;
};
// A GPIO pad event on the pad of this GPI number.
struct PadEventStep {
  uint64_t gpi;
};
// Processor `cpu` writes `value` to the SW SMI port.
struct SwSmiStep {
  uint8_t value;
  unsigned cpu;
};
// The machine enters sleep state S1..S5 (the sleep-type SMI).
struct SleepStep {
  uint32_t sleepType;
};
// Another driver installs a protocol in the SMM protocol database.
struct InstallStep {
  efi::EFI_GUID guid;
  std::string name;
};
struct PowerButtonStep {};

using StepAction = std::variant<BootStep, SetCmosStep, SetEcRamStep, SmmStartStep, PadEventStep, SwSmiStep, SleepStep,
                                InstallStep, PowerButtonStep>;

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
