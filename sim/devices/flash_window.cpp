#include "sim/devices/flash_window.h"

#include <stdexcept>

#include <fmt/format.h>

namespace sim {

uint8_t FlashWindow::byte(uint64_t address) const {
  if (address < kBase || address > kLast) return 0xFF;
  const auto it = pages_.find(address / kPageSize);
  return it == pages_.end() ? 0xFF : it->second[address % kPageSize];
}

void FlashWindow::setBytes(uint64_t address, std::span<const uint8_t> bytes) {
  if (address < kBase || address > kLast || bytes.size() > kLast - address + 1) {
    throw std::out_of_range(
        fmt::format("flash bytes at {:#x}+{:#x} lie outside the flash window", address, bytes.size()));
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto [it, added] = pages_.try_emplace((address + i) / kPageSize);
    if (added) it->second.fill(0xFF);
    it->second[(address + i) % kPageSize] = bytes[i];
  }
}

// Byte by byte: an access may straddle a page, or run off the top of the window.
uint64_t FlashWindow::read(uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(byte(address + i)) << (8 * i);
  return value;
}

void FlashWindow::write(uint64_t, unsigned, uint64_t) { ++droppedWrites_; }

}  // namespace sim
