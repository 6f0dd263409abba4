/*
 * Serves an index and data port pair over a byte bank and logs every data write.
 */
#include "sim/devices/cmos.h"

namespace sim {

uint64_t CmosDevice::read(uint64_t address, unsigned /*width*/) {
  return address == kIndexPort ? index_ : bank_[index_ & 0x7F];
}

void CmosDevice::write(uint64_t address, unsigned /*width*/, uint64_t value) {
  const uint8_t byteValue = static_cast<uint8_t>(value);
  if (address == kIndexPort) {
    index_ = byteValue;
    return;
  }
  uint8_t& cell = bank_[index_ & 0x7F];
  // Indexes 0x12 and 0x92 share a cell; both log as 0x92.
  changes_.push_back({clock_.now(), static_cast<uint8_t>(index_ | 0x80), cell, byteValue});
  cell = byteValue;
}

}  // namespace sim
