// The upper bank of the real-time-clock CMOS: 128 bytes behind index port
// 0x72 (which reads back what was written) and data port 0x73. Bytes are
// named 0x80..0xFF as the firmware names them; the bank decodes the low
// seven bits of the index.
#pragma once

#include <array>
#include <vector>

#include "sim/bus.h"

namespace sim {

struct CmosChange {
  uint64_t time;
  uint8_t index;  // 0x80..0xFF
  uint8_t before;
  uint8_t after;
};

class CmosDevice : public Device {
 public:
  static constexpr uint16_t kIndexPort = 0x72;
  static constexpr uint16_t kDataPort = 0x73;

  explicit CmosDevice(const VirtualClock& clock) : clock_(clock) {}

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  uint8_t byte(uint8_t index) const { return bank_[index & 0x7F]; }
  void setByte(uint8_t index, uint8_t value) { bank_[index & 0x7F] = value; }
  uint8_t indexRegister() const { return index_; }
  // Every data write, in order; one that left the byte as it was has before == after.
  const std::vector<CmosChange>& changes() const { return changes_; }

 private:
  const VirtualClock& clock_;
  uint8_t index_ = 0;
  std::array<uint8_t, 128> bank_{};
  std::vector<CmosChange> changes_;
};

}  // namespace sim
