/*
 * Builds a sorted list of memory-space descriptors without gaps and changes attributes on ranges
 * of it. The constructor fills holes with non-existent memory, which lets find() search by end
 * address alone, and splitAt() preserves that contiguity when setAttributes() needs descriptor
 * edges at the ends of its range. Split descriptors are not merged again, even if their attributes
 * become equal. BoardGcdMap() derives the regions from the size of main memory.
 */
#include "sim/cores/dxe_gcd.h"

#include <algorithm>
#include <stdexcept>

#include "sim/devices/pci_config.h"
#include "sim/devices/sideband.h"

namespace sim {

namespace {

using efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR;

constexpr uint64_t kCacheable = efi::EFI_MEMORY_UC | efi::EFI_MEMORY_WC | efi::EFI_MEMORY_WT | efi::EFI_MEMORY_WB;
constexpr uint64_t kProtections = efi::EFI_MEMORY_WP | efi::EFI_MEMORY_RP | efi::EFI_MEMORY_XP | efi::EFI_MEMORY_RO;

// Device registers are only ever uncached; the flash can also be cached
// write-protected for reading, and may be mapped for runtime code.
constexpr uint64_t kMemoryCapabilities = kCacheable | kProtections | efi::EFI_MEMORY_RUNTIME;
constexpr uint64_t kDeviceCapabilities = efi::EFI_MEMORY_UC | efi::EFI_MEMORY_RUNTIME;
constexpr uint64_t kFlashCapabilities = kCacheable | efi::EFI_MEMORY_WP | efi::EFI_MEMORY_RUNTIME;

constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr uint64_t kSerialIoBase = 0xFE000000;
constexpr uint64_t kSerialIoSize = 0x01000000;
// Low memory is cut off at the first constant and the configuration space region starts at the
// second; if they drifted apart, the two could overlap or leave a gap.
static_assert(kGcdMmioHoleBase == PciConfigSpace::kBase);

EFI_GCD_MEMORY_SPACE_DESCRIPTOR Describe(uint64_t base, uint64_t length, efi::EFI_GCD_MEMORY_TYPE type,
                                         uint64_t capabilities, uint64_t attributes) {
  return {base, length, capabilities, attributes, type, nullptr, nullptr};
}

}  // namespace

GcdMemoryMap::GcdMemoryMap(std::vector<GcdRegion> regions) {
  std::sort(regions.begin(), regions.end(), [](const GcdRegion& a, const GcdRegion& b) { return a.base < b.base; });
  // The end of the space covered so far: a region that starts below it overlaps its predecessor,
  // one that starts above it leaves a gap.
  uint64_t next = 0;
  for (const GcdRegion& r : regions) {
    if (r.length == 0 || r.base < next || r.length > kAddressLimit - r.base) {
      throw std::invalid_argument("GCD regions must be non-empty, disjoint and inside the address space");
    }
    // A gap has no capabilities, so setAttributes() refuses any non-zero attributes on it.
    if (r.base > next) descriptors_.push_back(Describe(next, r.base - next, efi::EfiGcdMemoryTypeNonExistent, 0, 0));
    descriptors_.push_back(Describe(r.base, r.length, r.type, r.capabilities, r.attributes));
    next = r.base + r.length;
  }
  if (next < kAddressLimit) {
    descriptors_.push_back(Describe(next, kAddressLimit - next, efi::EfiGcdMemoryTypeNonExistent, 0, 0));
  }
}

// The result points into the vector, so a later setAttributes() that splits a descriptor can
// invalidate it.
const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* GcdMemoryMap::find(uint64_t address) const {
  // The first descriptor that ends above the address holds it: they are contiguous from 0.
  const auto it = std::upper_bound(
      descriptors_.begin(), descriptors_.end(), address,
      [](uint64_t a, const EFI_GCD_MEMORY_SPACE_DESCRIPTOR& d) { return a < d.BaseAddress + d.Length; });
  return it != descriptors_.end() ? &*it : nullptr;
}

// Splitting 0x0-0x10000 at 0x3000 leaves a lower part of length 0x3000 and inserts an upper one of
// length 0xD000. An address already on an edge, or at kAddressLimit, needs no split.
void GcdMemoryMap::splitAt(uint64_t address) {
  const EFI_GCD_MEMORY_SPACE_DESCRIPTOR* holder = find(address);
  if (holder == nullptr || holder->BaseAddress == address) return;
  const auto index = holder - descriptors_.data();
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR upper = *holder;
  upper.BaseAddress = address;
  // Uses the holder's full length, so it has to come before the next statement shortens it.
  upper.Length = holder->BaseAddress + holder->Length - address;
  descriptors_[index].Length = address - holder->BaseAddress;
  descriptors_.insert(descriptors_.begin() + index + 1, upper);
}

efi::EFI_STATUS GcdMemoryMap::setAttributes(uint64_t base, uint64_t length, uint64_t attributes) {
  if (length == 0 || base % kPageSize != 0 || length % kPageSize != 0) return efi::EFI_INVALID_PARAMETER;
  // Testing the base first keeps the subtraction from wrapping.
  if (base >= kAddressLimit || length > kAddressLimit - base) return efi::EFI_UNSUPPORTED;
  const uint64_t end = base + length;
  for (const auto& d : descriptors_) {
    const bool touched = d.BaseAddress < end && base < d.BaseAddress + d.Length;
    if (touched && (attributes & ~d.Capabilities) != 0) return efi::EFI_UNSUPPORTED;
  }
  // After both splits a descriptor lies either wholly inside the range or wholly outside, so the
  // loop below need only test its base address.
  splitAt(base);
  splitAt(end);
  for (auto& d : descriptors_) {
    if (d.BaseAddress >= base && d.BaseAddress < end) d.Attributes = attributes;
  }
  return efi::EFI_SUCCESS;
}

GcdMemoryMap BoardGcdMap(uint64_t dramSize) {
  // With 8 GiB, low is 0xE0000000 (3.5 GiB) and the other 4.5 GiB go from 4 GiB up to 0x220000000.
  const uint64_t low = std::min(dramSize, kGcdMmioHoleBase);
  std::vector<GcdRegion> regions;
  // The constructor throws on empty regions, so a part of size zero is left out.
  if (low > 0) {
    regions.push_back({0, low, efi::EfiGcdMemoryTypeSystemMemory, kMemoryCapabilities, efi::EFI_MEMORY_WB});
  }
  if (dramSize > low) {
    regions.push_back(
        {kFourGiB, dramSize - low, efi::EfiGcdMemoryTypeSystemMemory, kMemoryCapabilities, efi::EFI_MEMORY_WB});
  }
  const auto device = [&](uint64_t base, uint64_t size, uint64_t capabilities) {
    regions.push_back({base, size, efi::EfiGcdMemoryTypeMemoryMappedIo, capabilities, efi::EFI_MEMORY_UC});
  };
  device(PciConfigSpace::kBase, PciConfigSpace::kSize, kDeviceCapabilities);
  device(SidebandWindow::kBase, SidebandWindow::kSize, kDeviceCapabilities);
  device(kSerialIoBase, kSerialIoSize, kDeviceCapabilities);
  // This window ends exactly at 4 GiB, where remapped memory begins, so the two touch without
  // overlapping.
  device(kGcdFlashBase, kGcdFlashSize, kFlashCapabilities);
  return GcdMemoryMap(std::move(regions));
}

}  // namespace sim
