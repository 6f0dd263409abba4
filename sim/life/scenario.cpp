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
  };
  return std::visit(Describe{}, action);
}

}  // namespace sim
