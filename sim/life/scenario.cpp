#include "sim/life/scenario.h"

#include <fmt/format.h>

namespace sim {

std::string BootModeName(uint32_t bootMode) {
  switch (bootMode) {
    case 0x00: return "cold boot";
    case 0x05: return "S4 resume";
    case 0x06: return "S5 resume";
    case 0x11: return "S3 resume";
    default: return fmt::format("boot mode 0x{:02X}", bootMode);
  }
}

std::string DescribeStep(const StepAction& action) {
  struct Describe {
    std::string operator()(const BootStep& s) const {
      return fmt::format("boot: {} (boot mode 0x{:02X}){}", BootModeName(s.bootMode), s.bootMode,
                         s.getBootModeFails ? ", GetBootMode fails" : "");
    }
    std::string operator()(const SetCmosStep& s) const {
      return fmt::format("outside the firmware: CMOS 0x{:02X} := 0x{:02X}", s.index, s.value);
    }
    std::string operator()(const SetEcRamStep& s) const {
      return fmt::format("outside the firmware: EC RAM 0x{:04X} := 0x{:02X}", s.address, s.value);
    }
    std::string operator()(const SmmStartStep& s) const {
      std::string faults;
      for (const std::string& name : s.faultNames) faults += (faults.empty() ? "" : ", ") + name;
      return "SMM start-up: BoardSmm loaded into SMRAM" + (faults.empty() ? "" : " (" + faults + ")");
    }
    std::string operator()(const PadEventStep& s) const { return fmt::format("GPIO pad event on GPI {}", s.gpi); }
    std::string operator()(const SwSmiStep& s) const {
      return fmt::format("CPU {} writes 0x{:02X} to the SW SMI port 0xB2", s.cpu, s.value);
    }
    std::string operator()(const SleepStep& s) const { return fmt::format("the machine enters S{}", s.sleepType); }
    std::string operator()(const InstallStep& s) const { return "a driver installs protocol " + s.name + " in SMM"; }
    std::string operator()(const PowerButtonStep&) const { return "the power button is pressed"; }
  };
  return std::visit(Describe{}, action);
}

}  // namespace sim
