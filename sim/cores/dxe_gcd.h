// The GCD memory-space map of the simulated DXE core: sorted descriptors
// that cover the whole physical address space without overlap, gaps being
// non-existent memory. Setting attributes on a range splits the descriptors
// at its ends, as the DXE core does.
#pragma once

#include <vector>

#include "platform/efi/dxe_services.h"

namespace sim {

// One range the board decodes.
struct GcdRegion {
  uint64_t base;
  uint64_t length;
  efi::EFI_GCD_MEMORY_TYPE type;
  uint64_t capabilities;
  uint64_t attributes;
};

class GcdMemoryMap {
 public:
  // Processors of this board decode 39 address bits.
  static constexpr uint64_t kAddressLimit = uint64_t(1) << 39;
  static constexpr uint64_t kPageSize = 0x1000;

  // The regions may come in any order; they must not overlap and must lie
  // below kAddressLimit (std::invalid_argument otherwise).
  explicit GcdMemoryMap(std::vector<GcdRegion> regions);

  // The descriptor that contains `address`, or nullptr beyond the address space.
  const efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR* find(uint64_t address) const;

  // SetMemorySpaceAttributes: EFI_INVALID_PARAMETER for an empty range or one
  // off page boundaries, EFI_UNSUPPORTED for a range beyond the address space
  // or attributes outside the capabilities of a descriptor it touches (and
  // then nothing changes).
  efi::EFI_STATUS setAttributes(uint64_t base, uint64_t length, uint64_t attributes);

  const std::vector<efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR>& descriptors() const { return descriptors_; }

 private:
  void splitAt(uint64_t address);

  std::vector<efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR> descriptors_;
};

// Windows every board of this family decodes.
inline constexpr uint64_t kGcdMmioHoleBase = 0xE0000000;  // PCI configuration space (ECAM) starts the MMIO hole
inline constexpr uint64_t kGcdFlashBase = 0xFFA00000;
inline constexpr uint64_t kGcdFlashSize = 0x00600000;

// The board's map: main memory from 0 (what does not fit below the MMIO hole
// is remapped above 4 GiB), PCI configuration space, the sideband window,
// the window of the serial I/O controllers and the other PCH and processor
// devices, and the flash window.
GcdMemoryMap BoardGcdMap(uint64_t dramSize);

}  // namespace sim
