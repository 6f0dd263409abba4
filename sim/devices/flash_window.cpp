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

void FlashWindow::fitParallelFlash(const std::optional<ParallelFlashConfig>& part) {
  part_.reset();
  if (!part) return;
  if (part->size == 0 || part->base < kBase || part->base > kLast || part->size > kLast - part->base + 1) {
    throw std::out_of_range(fmt::format("flash part {} at {:#x}+{:#x} does not lie in the flash window", part->name,
                                        part->base, part->size));
  }
  part_.emplace(*part);
}

// Byte by byte: an access may straddle a page or a part's edge, or run off the
// top of the window.
uint64_t FlashWindow::read(uint64_t address, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = address + i;
    std::optional<uint8_t> id;
    if (part_ && part_->contains(at)) id = part_->identifierByte(at);
    value |= uint64_t(id.value_or(byte(at))) << (8 * i);
  }
  return value;
}

// Writes program nothing. Each byte that reaches a part is a bus cycle it
// decodes; an access none of whose bytes the part takes as a command is dropped.
void FlashWindow::write(uint64_t address, unsigned width, uint64_t value) {
  bool taken = false;
  for (unsigned i = 0; i < width && part_; ++i) {
    const uint64_t at = address + i;
    if (!part_->contains(at)) continue;
    taken |= part_->writeByte(clock_ ? clock_->now() : 0, at, static_cast<uint8_t>(value >> (8 * i)));
  }
  if (!taken) ++droppedWrites_;
}

}  // namespace sim
