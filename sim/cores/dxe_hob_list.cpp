/*
 * Appends HOBs to one byte buffer in the order of the calls, which can be chained. The handoff HOB
 * holds the address of the end HOB, unknown until the list has a place in memory, so handoff() and
 * end() record their offsets and bytesAt() fills the address in.
 */
#include "sim/cores/dxe_hob_list.h"

#include <cstring>

namespace sim {

namespace {

constexpr size_t kHobAlignment = 8;

efi::EFI_HOB_GENERIC_HEADER Header(uint16_t type, size_t length) { return {type, static_cast<uint16_t>(length), 0}; }

}  // namespace

void HobListBuilder::append(const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), bytes, bytes + size);
}

// The whole memory range is reported as free, and EfiEndOfHobList stays zero until bytesAt().
HobListBuilder& HobListBuilder::handoff(uint32_t bootMode, uint64_t memoryBottom, uint64_t memoryTop) {
  efi::EFI_HOB_HANDOFF_INFO_TABLE hob{};
  hob.Header = Header(efi::EFI_HOB_TYPE_HANDOFF, sizeof(hob));
  hob.Version = efi::EFI_HOB_HANDOFF_TABLE_VERSION;
  hob.BootMode = bootMode;
  hob.EfiMemoryTop = memoryTop;
  hob.EfiMemoryBottom = memoryBottom;
  hob.EfiFreeMemoryTop = memoryTop;
  hob.EfiFreeMemoryBottom = memoryBottom;
  handoffOffset_ = bytes_.size();
  append(&hob, sizeof(hob));
  return *this;
}

HobListBuilder& HobListBuilder::resourceDescriptor(uint32_t resourceType, uint64_t start, uint64_t length) {
  efi::EFI_HOB_RESOURCE_DESCRIPTOR hob{};
  hob.Header = Header(efi::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, sizeof(hob));
  hob.ResourceType = resourceType;
  hob.ResourceAttribute = efi::EFI_RESOURCE_ATTRIBUTE_PRESENT | efi::EFI_RESOURCE_ATTRIBUTE_INITIALIZED |
                          efi::EFI_RESOURCE_ATTRIBUTE_TESTED;
  hob.PhysicalStart = start;
  hob.ResourceLength = length;
  append(&hob, sizeof(hob));
  return *this;
}

HobListBuilder& HobListBuilder::guidExtension(const efi::EFI_GUID& name, std::span<const uint8_t> data) {
  // Rounds up so that the next HOB stays 8-byte aligned: 13 bytes become 16, with three zero bytes
  // added. The header's length includes the padding, so a reader cannot tell it from data.
  const size_t padded = (data.size() + kHobAlignment - 1) / kHobAlignment * kHobAlignment;
  efi::EFI_HOB_GUID_TYPE hob{};
  hob.Header = Header(efi::EFI_HOB_TYPE_GUID_EXTENSION, sizeof(hob) + padded);
  hob.Name = name;
  append(&hob, sizeof(hob));
  append(data.data(), data.size());
  bytes_.resize(bytes_.size() + padded - data.size(), 0);
  return *this;
}

HobListBuilder& HobListBuilder::cpu(uint8_t memoryBits, uint8_t ioBits) {
  efi::EFI_HOB_CPU hob{};
  hob.Header = Header(efi::EFI_HOB_TYPE_CPU, sizeof(hob));
  hob.SizeOfMemorySpace = memoryBits;
  hob.SizeOfIoSpace = ioBits;
  append(&hob, sizeof(hob));
  return *this;
}

HobListBuilder& HobListBuilder::end() {
  const efi::EFI_HOB_GENERIC_HEADER hob = Header(efi::EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(hob));
  // Taken before the append, so it is the start of the end HOB, not the position after it.
  endOffset_ = bytes_.size();
  append(&hob, sizeof(hob));
  return *this;
}

// Adds no header or padding, so the alignment of whatever follows depends on the caller.
HobListBuilder& HobListBuilder::raw(std::span<const uint8_t> bytes) {
  append(bytes.data(), bytes.size());
  return *this;
}

// Patches a copy, so one builder can serve several addresses. With just a handoff and an end HOB,
// the end offset is 0x38, and address 0x1000 gives 0x1038. If either is absent, the bytes are
// returned unpatched.
std::vector<uint8_t> HobListBuilder::bytesAt(uint64_t address) const {
  std::vector<uint8_t> placed = bytes_;
  if (handoffOffset_ && endOffset_) {
    const uint64_t endAddress = address + *endOffset_;
    std::memcpy(placed.data() + *handoffOffset_ + offsetof(efi::EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList),
                &endAddress, sizeof(endAddress));
  }
  return placed;
}

std::vector<uint8_t> HobData64(uint64_t value) {
  std::vector<uint8_t> bytes(sizeof(value));
  std::memcpy(bytes.data(), &value, sizeof(value));
  return bytes;
}

}  // namespace sim
