// The PCH power management controller as the trace-hub code meets it: PCI
// function 0:31:2, whose 32-bit register at 0x48 holds the base of a 64 KiB
// register window (bits 31:16; the low 16 bits read as zero), and in that
// window the register at +0x5D0 whose bit 0 turns the trace hub off. Every
// other register reads back what was written, or zero.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/pci_config.h"

namespace sim {

struct PmcConfig {
  bool present = true;          // false: the function does not answer (reads all ones), no window
  uint16_t deviceId = 0x9D21;   // an LP-family PMC id
  uint32_t base = 0xFE000000;   // 0: unassigned, the register window decodes nowhere
  bool traceHubDisabled = false;  // the reset value of bit 0 at +0x5D0
};

class Pmc : public Device {
 public:
  static constexpr uint8_t kPciDevice = 31;
  static constexpr uint8_t kPciFunction = 2;
  static constexpr uint16_t kVendorId = 0x8086;
  static constexpr uint16_t kBaseRegister = 0x48;
  static constexpr uint64_t kWindowSize = 0x10000;
  static constexpr uint32_t kTraceHubControl = 0x5D0;
  static constexpr uint32_t kTraceHubDisabledBit = 1u << 0;

  explicit Pmc(const PmcConfig& config);

  // Puts the configuration function into `pci` and maps the register window
  // on `bus`, as far as presence and base say. The window stays where the
  // board put it: nothing in this firmware moves it.
  void attach(Bus& bus, PciConfigSpace& pci);

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  const PmcConfig& config() const { return config_; }
  // Where the window is mapped; 0 when it is not.
  uint64_t base() const { return base_; }
  // Bit 0 of +0x5D0 as it stands now (written or reset value).
  bool traceHubDisabled() const;
  void setTraceHubDisabled(bool disabled);

 private:
  PmcConfig config_;
  uint64_t base_ = 0;
  std::vector<uint8_t> registers_;
};

}  // namespace sim
