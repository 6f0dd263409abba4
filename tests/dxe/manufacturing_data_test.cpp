// Manufacturing data: each named block copied from its place in the flash
// window byte by byte, unknown keys and blocks too big for the buffer
// refused without touching the outputs.
#include <gtest/gtest.h>

#include <algorithm>

#include "dxe/manufacturing_data.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using board_dxe::ReadManufacturingBlock;
using dxe_testing::DxeBoard;

constexpr uint64_t kRegion = 0xFFDC1000;
constexpr uint64_t kRegionSize = 0x1300;
constexpr uint8_t kGuard = 0xA5;
constexpr uint64_t kSizeUntouched = 0x5A5A5A5A;

// Differs between any two blocks at the same offset in them: blocks start
// 0x100 apart at least, and each 0x100 adds 17.
uint8_t Pattern(uint64_t offset) { return static_cast<uint8_t>(offset * 131 + (offset >> 8) * 17 + 1); }

sim::BoardConfig PatternedRegion() {
  std::vector<uint8_t> bytes(kRegionSize);
  for (uint64_t i = 0; i < kRegionSize; ++i) bytes[i] = Pattern(i);
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.flash = {{kRegion, bytes}};
  return config;
}

struct Block {
  const char* name;
  uint32_t key;
  uint64_t offset;
  uint64_t size;
};
constexpr Block kBlocks[] = {
    {"CNFG", 0x434E4647, 0x0000, 256}, {"MFG0", 0x4D464730, 0x0100, 256}, {"SLP2", 0x534C5032, 0x0200, 512},
    {"OEM2", 0x4F454D32, 0x0400, 512}, {"SLP3", 0x534C5033, 0x0600, 512}, {"OEM5", 0x4F454D35, 0x0800, 512},
    {"_DMI", 0x5F444D49, 0x0A00, 2048}, {"CNF1", 0x434E4631, 0x1200, 256},
};

TEST(ManufacturingData, EachBlockIsCopiedByteByByteFromItsPlaceAndItsSizeReported) {
  DxeBoard board(PatternedRegion());
  for (const Block& b : kBlocks) {
    // Exactly the block's size fits.
    std::vector<uint8_t> buffer(b.size + 16, kGuard);
    uint64_t size = kSizeUntouched;
    const size_t mark = board.mark();
    EXPECT_EQ(ReadManufacturingBlock(b.key, &size, buffer.data(), b.size), efi::TRUE) << b.name;
    EXPECT_EQ(size, b.size) << b.name;

    std::vector<expect::Step> reads;
    for (uint64_t i = 0; i < b.size; ++i) {
      EXPECT_EQ(buffer[i], Pattern(b.offset + i)) << b.name << " byte " << i;
      reads.push_back(expect::MemRead(1, kRegion + b.offset + i, Pattern(b.offset + i)));
    }
    EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(b.size), buffer.end(),
                            [](uint8_t byte) { return byte == kGuard; }))
        << b.name;
    EXPECT_TRUE(expect::Matches(board.all(mark), reads)) << b.name;
  }
}

TEST(ManufacturingData, UnknownKeysAndBlocksLargerThanTheBufferLeaveEverythingUntouched) {
  struct Case {
    const char* name;
    uint32_t key;
    uint64_t capacity;
  };
  const Case cases[] = {
      {"CNFG reversed", 0x47464E43, 4096},
      {"the table's end marker", 0xFFFFFFFF, 4096},
      {"zero", 0x00000000, 4096},
      {"_DMI into 256 bytes", 0x5F444D49, 256},
      {"_DMI one byte short", 0x5F444D49, 2047},
      {"CNFG one byte short", 0x434E4647, 255},
      {"no room at all", 0x434E4647, 0},
  };
  DxeBoard board(PatternedRegion());
  for (const Case& c : cases) {
    // The buffer is as large as the capacity claims, followed by guard bytes.
    std::vector<uint8_t> buffer(c.capacity + 64, kGuard);
    uint64_t size = kSizeUntouched;
    const size_t mark = board.mark();
    EXPECT_EQ(ReadManufacturingBlock(c.key, &size, buffer.data(), c.capacity), efi::FALSE) << c.name;
    EXPECT_EQ(size, kSizeUntouched) << c.name;
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t byte) { return byte == kGuard; })) << c.name;
    EXPECT_TRUE(board.all(mark).empty()) << c.name;
  }
}

TEST(ManufacturingData, ErasedFlashIsReturnedAsData) {
  DxeBoard board;
  std::vector<uint8_t> buffer(256, 0);
  uint64_t size = 0;
  EXPECT_EQ(ReadManufacturingBlock(0x4D464730, &size, buffer.data(), buffer.size()), efi::TRUE);
  EXPECT_EQ(size, 256u);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t byte) { return byte == 0xFF; }));
}

}  // namespace
