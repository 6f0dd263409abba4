/*
 * Latches the last byte written to each of two ports for reads to return, and logs each write with
 * its time.
 */
#include "sim/devices/ports.h"

#include "sim/devices/register_bytes.h"

namespace sim {

uint64_t PostCodePort::read(uint64_t address, unsigned width) {
  const unsigned first = static_cast<unsigned>(address - kFirstPort);
  // Bytes past the second port stay all ones: a 2-byte read at 0x81 has 0xFF above the latched
  // byte.
  uint64_t value = AllOnes(width);
  for (unsigned i = 0; i < width && first + i < 2; ++i) {
    value &= ~(uint64_t(0xFF) << (8 * i));
    value |= uint64_t(latch_[first + i]) << (8 * i);
  }
  return value;
}

void PostCodePort::write(uint64_t address, unsigned width, uint64_t value) {
  const unsigned first = static_cast<unsigned>(address - kFirstPort);
  for (unsigned i = 0; i < width && first + i < 2; ++i) latch_[first + i] = static_cast<uint8_t>(value >> (8 * i));
  codes_.push_back(
      {clock_.now(), static_cast<uint16_t>(address), static_cast<uint8_t>(width), static_cast<uint16_t>(value)});
}

}  // namespace sim
