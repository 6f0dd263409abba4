// PCI Express configuration space through the memory-mapped window at
// 0xE0000000 (256 buses). Functions that are not present read as all ones.
#pragma once

#include <array>
#include <map>

#include "sim/bus.h"

namespace sim {

class PciConfigSpace : public Device {
 public:
  static constexpr uint64_t kBase = 0xE0000000;
  static constexpr uint64_t kSize = 0x10000000;

  using Config = std::array<uint8_t, 4096>;

  // Adds a function with the given ids; returns its configuration bytes.
  Config& addFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId, uint16_t deviceId);
  Config* function(uint8_t bus, uint8_t device, uint8_t function);
  // Takes a function off the bus again (a device removed or hidden).
  void removeFunction(uint8_t bus, uint8_t device, uint8_t function);

  static uint64_t Address(uint8_t bus, uint8_t device, uint8_t function, uint16_t offset) {
    return kBase + (uint64_t(bus) << 20) + (uint64_t(device) << 15) + (uint64_t(function) << 12) + offset;
  }

  uint64_t read(uint64_t address, unsigned width) override;
  // The vendor and device ids are read-only; other bytes take what is written.
  void write(uint64_t address, unsigned width, uint64_t value) override;

 private:
  std::map<uint32_t, Config> functions_;  // keyed by bus << 8 | device << 3 | function
};

}  // namespace sim
