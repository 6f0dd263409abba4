// HOB lists as the PEI phase hands them to DXE: a builder for well-formed
// ones, and the raw bytes a test wants when it needs a malformed one.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "platform/efi/hob.h"

namespace sim {

class HobListBuilder {
 public:
  // The first HOB of a list. Its end-of-list address is filled in by bytesAt().
  HobListBuilder& handoff(uint32_t bootMode, uint64_t memoryBottom, uint64_t memoryTop);
  HobListBuilder& resourceDescriptor(uint32_t resourceType, uint64_t start, uint64_t length);
  // The data is padded with zeros to a whole number of 8-byte units, as every HOB is.
  HobListBuilder& guidExtension(const efi::EFI_GUID& name, std::span<const uint8_t> data);
  HobListBuilder& cpu(uint8_t memoryBits, uint8_t ioBits);
  HobListBuilder& end();
  // Anything at all, for lists that break the rules.
  HobListBuilder& raw(std::span<const uint8_t> bytes);

  // The list as it reads when placed at `address`.
  std::vector<uint8_t> bytesAt(uint64_t address) const;

 private:
  void append(const void* data, size_t size);

  std::vector<uint8_t> bytes_;
  std::optional<size_t> handoffOffset_;
  std::optional<size_t> endOffset_;
};

// Returns the bytes of a little-endian 64-bit value, for GUID HOB data.
std::vector<uint8_t> HobData64(uint64_t value);

}  // namespace sim
