/*
 * Sparse byte memory: byte and setByte split an address into page number and offset, and the wider
 * read and write are built on them, low byte first. Only setByte creates pages, so reading adds
 * none.
 */
#include "sim/devices/ram.h"

#include <algorithm>

namespace sim {

uint8_t RamDevice::byte(uint64_t address) const {
  auto it = pages_.find(address / kPageSize);
  return it == pages_.end() ? 0 : it->second[address % kPageSize];
}

void RamDevice::setByte(uint64_t address, uint8_t value) {
  auto [it, added] = pages_.try_emplace(address / kPageSize);
  if (added) it->second.fill(0);
  it->second[address % kPageSize] = value;
}

std::vector<uint64_t> RamDevice::pages() const {
  std::vector<uint64_t> addresses;
  addresses.reserve(pages_.size());
  for (const auto& [page, bytes] : pages_) addresses.push_back(page * kPageSize);
  // The map has no order of its own.
  std::sort(addresses.begin(), addresses.end());
  return addresses;
}

// Byte by byte, so an access may straddle a page boundary.
uint64_t RamDevice::read(uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(byte(address + i)) << (8 * i);
  return value;
}

void RamDevice::write(uint64_t address, unsigned width, uint64_t value) {
  // Writing zeros also allocates the page, which then appears in pages().
  for (unsigned i = 0; i < width; ++i) setByte(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

}  // namespace sim
