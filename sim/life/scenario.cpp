/*
 * Turns each step of a scenario into one line of English, and holds the name tables for device
 * faults and CMOS fields. DescribeStep passes the variant to a visitor with one overload per step
 * type, so a new alternative in StepAction does not compile until it has an overload here. The
 * tables are function-local statics, built on the first call and returned by reference, so a
 * caller may keep the reference.
 */
#include "sim/life/scenario.h"

#include <fmt/format.h>

namespace sim {

// Unlisted modes still get readable text: 0x20 gives "boot mode 0x20", so the result is never
// empty.
std::string BootModeName(uint32_t bootMode) {
  switch (bootMode) {
    case 0x00: return "cold boot";
    case 0x05: return "S4 resume";
    case 0x06: return "S5 resume";
    case 0x11: return "S3 resume";
    default: return fmt::format("boot mode 0x{:02X}", bootMode);
  }
}

// Each list starts with "none", the entry that mends the device; DescribeStep tests for that exact
// word.
const std::vector<std::string>& DeviceFaultNames(FaultyDevice device) {
  static const std::vector<std::string> kPit = {"none", "output-never-rises", "output-stuck-high", "port61-all-ones",
                                                "smi-in-window"};
  static const std::vector<std::string> kI2c = {"none",          "absent",          "other-vendor",
                                                "bar-unassigned", "enable-never-sets", "enable-never-clears"};
  static const std::vector<std::string> kEc = {"none", "ibf-stuck", "obf-never-set"};
  switch (device) {
    case FaultyDevice::Pit: return kPit;
    case FaultyDevice::I2c: return kI2c;
    // The EC leaves the switch for the final return, so that every path through the function
    // returns a list.
    case FaultyDevice::Ec: break;
  }
  return kEc;
}

// Index, shift and width together locate a field. Two entries share byte 0xF3 without overlapping:
// "touchpad-vendor" has shift 1 and width 2 (mask 0x06), "boot-path" has shift 3 and width 2 (mask
// 0x18). The 32-bit address begins at 0xE0 and so takes up 0xE0 to 0xE3.
const std::vector<CmosFieldSpec>& CmosFields() {
  static const std::vector<CmosFieldSpec> kFields = {
      {"shared-area-address", 0xE0, 0, 32}, {"resume-arm-request", 0xF2, 0, 1}, {"touchpad-vendor", 0xF3, 1, 2},
      {"boot-path", 0xF3, 3, 2},            {"pad70-smi-mode", 0xF6, 0, 8},      {"last-post-code", 0xF7, 0, 8},
  };
  return kFields;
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
      // The separator goes in front of every name but the first, so two faults read "a, b" with
      // nothing trailing.
      for (const std::string& name : s.faultNames) faults += (faults.empty() ? "" : ", ") + name;
      return "SMM start-up: BoardSmm loaded into SMRAM" + (faults.empty() ? "" : " (" + faults + ")");
    }
    std::string operator()(const PadEventStep& s) const { return fmt::format("GPIO pad event on GPI {}", s.gpi); }
    std::string operator()(const SwSmiStep& s) const {
      return fmt::format("CPU {} writes 0x{:02X} to the SW SMI port 0xB2", s.cpu, s.value);
    }
    std::string operator()(const SleepStep& s) const { return fmt::format("the machine enters S{}", s.sleepType); }
    std::string operator()(const InstallStep& s) const {
      const std::string text = "a driver installs protocol " + s.name + " in SMM";
      // This return has to come before the visit below, which dereferences the optional.
      if (!s.during) return text;
      // The lambda spells out its return type because std::visit needs the same one for every
      // alternative; otherwise the power-button branch would return a character pointer and the
      // others a string.
      return text + std::visit(
                        [](const auto& source) -> std::string {
                          using T = std::decay_t<decltype(source)>;
                          // The choice is made at compile time, since each branch reads members
                          // that only its own step type has.
                          if constexpr (std::is_same_v<T, PadEventStep>) {
                            return fmt::format(", from its handler of GPI {} (a pad event on it)", source.gpi);
                          } else if constexpr (std::is_same_v<T, SwSmiStep>) {
                            return fmt::format(", from its handler of SW SMI 0x{:02X} (written by CPU {})",
                                               source.value, source.cpu);
                          } else if constexpr (std::is_same_v<T, SleepStep>) {
                            return fmt::format(", from its handler of S{} entry", source.sleepType);
                          } else {
                            // This last branch takes whatever is left, today just PowerButtonStep.
                            // A source added to SmiSourceStep without its own branch would compile
                            // and be described as the power button.
                            return ", from its power-button handler (the button is pressed)";
                          }
                        },
                        *s.during);
    }
    std::string operator()(const PowerButtonStep&) const { return "the power button is pressed"; }
    std::string operator()(const CpuRegistersStep& s) const {
      std::string text = fmt::format("CPU {} holds", s.cpu);
      if (s.rax) text += fmt::format(" RAX 0x{:X}", *s.rax);
      // The joining word appears only when both registers are given: "CPU 1 holds RAX 0x10 and RDX
      // 0x20", but "CPU 1 holds RDX 0x20".
      if (s.rax && s.rdx) text += " and";
      if (s.rdx) text += fmt::format(" RDX 0x{:X}", *s.rdx);
      return text;
    }
    std::string operator()(const DxeStartStep& s) const {
      // Only departures from the defaults in DxeStartStep become notes, so a plain step reads as
      // the bare sentence with no parentheses.
      std::vector<std::string> notes;
      if (s.tscTableHz) notes.push_back(fmt::format("TSC {} Hz in a configuration table", *s.tscTableHz));
      if (s.tscHobHz) notes.push_back(fmt::format("TSC {} Hz in a GUID HOB", *s.tscHobHz));
      if (s.variableArch == Availability::Later) notes.push_back("variable architectural protocol later");
      if (s.pointerConversion == Availability::Later) notes.push_back("pointer-conversion protocol later");
      if (s.pointerConversion == Availability::Absent) notes.push_back("no pointer-conversion protocol");
      if (s.runtimeImage) notes.push_back("loaded as runtime code");
      if (s.insideSmram) notes.push_back("inside SMRAM");
      if (!s.flashProtocol) notes.push_back("no SPI flash protocol");
      if (!s.tokenPcd) notes.push_back("no token-number PCD protocol");
      if (!s.efiPcd) notes.push_back("no PCD protocol");
      for (const std::string& fault : s.faultNames) notes.push_back(fault);
      std::string text = "DXE phase: BoardDxe loaded and started";
      // The first note opens the parenthesis and later ones follow a comma, as in " (inside SMRAM,
      // no PCD protocol)"; the closing one is added below only if there was a note.
      for (size_t i = 0; i < notes.size(); ++i) text += (i == 0 ? " (" : ", ") + notes[i];
      return notes.empty() ? text : text + ")";
    }
    std::string operator()(const DxeInstallStep& s) const {
      return s.protocol == DxeProtocol::VariableArch ? "a driver installs the variable architectural protocol"
                                                     : "a driver installs the pointer-conversion protocol";
    }
    std::string operator()(const VirtualAddressStep& s) const {
      return fmt::format("the OS switches to virtual addressing (offset 0x{:X})", s.offset);
    }
    std::string operator()(const ExitBootServicesStep&) const { return "the OS loader exits boot services"; }
    std::string operator()(const TouchpadStep& s) const {
      // Without a touchpad the vendor and descriptor register mean nothing, so only the address is
      // printed.
      if (!s.fitted) return fmt::format("hardware: no touchpad at I2C address 0x{:02X}", s.address);
      return fmt::format("hardware: touchpad of vendor 0x{:04X} fitted at I2C address 0x{:02X} (descriptor register 0x{:04X})",
                         s.vendorId, s.address, s.descriptorRegister);
    }
    std::string operator()(const DeviceFaultStep& s) const {
      // Indexed by the numeric value of FaultyDevice (Pit 0, I2c 1, Ec 2), so the order must match
      // the enum, and a new device needs an entry here or the lookup runs past the end.
      static const char* const kNames[] = {"the PIT", "the I2C controller", "the EC"};
      return s.fault == "none" ? fmt::format("hardware: {} works again", kNames[static_cast<int>(s.device)])
                               : fmt::format("hardware: {} fails: {}", kNames[static_cast<int>(s.device)], s.fault);
    }
    std::string operator()(const ExpectStep& s) const { return "expect " + s.text; }
    std::string operator()(const FlashStep& s) const {
      return fmt::format("manufacturing: {} byte{} written to flash at 0x{:08X}", s.bytes.size(),
                         s.bytes.size() == 1 ? "" : "s", s.address);
    }
  };
  return std::visit(Describe{}, action);
}

}  // namespace sim
