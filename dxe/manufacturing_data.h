// Named blocks of fixed size at fixed offsets in the manufacturing data
// region of the flash, read through the memory-mapped flash window. The
// layout is this module's table; the region itself carries no header.
#pragma once

#include "platform/efi/efi_types.h"

namespace board_dxe {

inline constexpr uint32_t MANUFACTURING_REGION_BASE = 0xFFDC1000;

// Four characters, the first in the most significant byte.
constexpr uint32_t BlockKey(const char (&name)[5]) {
  return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint8_t>(name[3]);
}

inline constexpr uint32_t BLOCK_CNFG = BlockKey("CNFG");
inline constexpr uint32_t BLOCK_MFG0 = BlockKey("MFG0");
inline constexpr uint32_t BLOCK_DMI = BlockKey("_DMI");
inline constexpr uint32_t BLOCK_TABLE_END = 0xFFFFFFFF;
static_assert(BLOCK_CNFG == 0x434E4647);

struct ManufacturingBlock {
  uint32_t key;
  uint64_t size;
  uint32_t offset;  // from MANUFACTURING_REGION_BASE
};

extern const ManufacturingBlock MANUFACTURING_BLOCK_TABLE[];

// Copies the block into the buffer and reports its size. FALSE, touching
// neither output, when the key is not in the table or the block does not fit
// in `capacity` bytes.
efi::BOOLEAN ReadManufacturingBlock(uint32_t key, uint64_t* size, uint8_t* buffer, uint64_t capacity);

}  // namespace board_dxe
