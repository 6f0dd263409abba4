/*
 * Finds a block by key in a fixed table and copies it, one byte load at a time, from memory-mapped
 * flash into the caller's buffer.
 */
#include "dxe/manufacturing_data.h"

#include "platform/hw/hw_access.h"

namespace board_dxe {

namespace {
constexpr uint32_t REGION_ALIGNMENT_MASK = 0xFFF;
}

// Contiguous blocks covering 0x1300 bytes of the region; keys are unique.
constinit const ManufacturingBlock MANUFACTURING_BLOCK_TABLE[] = {
    {BLOCK_CNFG, 256, 0x0000},        {BLOCK_MFG0, 256, 0x0100},        {BlockKey("SLP2"), 512, 0x0200},
    {BlockKey("OEM2"), 512, 0x0400},  {BlockKey("SLP3"), 512, 0x0600},  {BlockKey("OEM5"), 512, 0x0800},
    {BLOCK_DMI, 2048, 0x0A00},        {BlockKey("CNF1"), 256, 0x1200},  {BLOCK_TABLE_END, 0, 0},
};

efi::BOOLEAN ReadManufacturingBlock(uint32_t key, uint64_t* size, uint8_t* buffer, uint64_t capacity) {
  const uint64_t base = MANUFACTURING_REGION_BASE & ~REGION_ALIGNMENT_MASK;
  // The end marker stops the walk before any comparison, so asking for BLOCK_TABLE_END itself
  // returns FALSE.
  for (const ManufacturingBlock* block = MANUFACTURING_BLOCK_TABLE; block->key != BLOCK_TABLE_END; ++block) {
    if (block->key != key) continue;
    if (block->size > capacity) return efi::FALSE;
    *size = block->size;
    // With the base at 0xFFDC1000, _DMI at offset 0x0A00 is read from 0xFFDC1A00.
    const uint64_t start = base + block->offset;
    for (uint64_t i = 0; i < block->size; ++i) buffer[i] = MmioLoad8(start + i);
    return efi::TRUE;
  }
  return efi::FALSE;
}

}  // namespace board_dxe
