// Plain memory for a physical range, allocated page by page on first write;
// unwritten bytes read as zero.
#pragma once

#include <array>
#include <unordered_map>
#include <vector>

#include "sim/bus.h"

namespace sim {

class RamDevice : public Device {
 public:
  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  uint8_t byte(uint64_t address) const;
  void setByte(uint64_t address, uint8_t value);
  // The address of every page written so far, in ascending order; the rest reads as zero.
  std::vector<uint64_t> pages() const;

 private:
  static constexpr uint64_t kPageSize = 4096;
  std::unordered_map<uint64_t, std::array<uint8_t, kPageSize>> pages_;
};

}  // namespace sim
