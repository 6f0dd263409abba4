// The memory-mapped flash below 4 GiB: erased contents, set bytes, dropped writes.
#include <gtest/gtest.h>

#include "sim/board.h"

namespace {

// Starts on a 4 KiB boundary, which the test that straddles a page relies on: offset 0xFFE leaves
// two bytes before the next page.
constexpr uint64_t kManufacturingData = 0xFFDC1000;

struct FlashBench {
  explicit FlashBench(sim::BoardConfig config = {}) : board(config), module(board.log().moduleId("test")) {}
  uint64_t read(uint64_t address, unsigned width) {
    return board.bus().read(module, sim::Space::Memory, width, address);
  }
  // Has to stay declared before the module, whose initializer asks this board's log for an id.
  sim::Board board;
  sim::ModuleId module;
};

TEST(FlashWindow, ErasedFlashReadsAllOnesAtEveryWidth) {
  FlashBench bench;
  for (unsigned width : {1u, 2u, 4u, 8u}) {
    EXPECT_EQ(bench.read(sim::FlashWindow::kBase, width), sim::AllOnes(width)) << width;
    // An odd address, so the wider reads are unaligned as well.
    EXPECT_EQ(bench.read(kManufacturingData + 0x12FF, width), sim::AllOnes(width)) << width;
  }
  EXPECT_EQ(bench.board.bus().deviceName(sim::Space::Memory, 0xFFFFFFFF), "flash");
  EXPECT_EQ(bench.board.bus().deviceName(sim::Space::Memory, sim::FlashWindow::kBase - 1), "");
}

TEST(FlashWindow, SetBytesReadBackLittleEndianAcrossPagesAndAtTheTop) {
  sim::BoardConfig config;
  config.flash.push_back({kManufacturingData + 0xFFE, {0x11, 0x22, 0x33, 0x44}});  // straddles a page
  config.flash.push_back({0xFFFFFFFE, {0xAB, 0xCD}});
  FlashBench bench(config);
  EXPECT_EQ(bench.read(kManufacturingData + 0xFFE, 4), 0x44332211u);
  EXPECT_EQ(bench.read(kManufacturingData + 0xFFD, 1), 0xFFu);
  // Two erased bytes come first and land in the low end, then 11 22 33 44, then two more erased
  // bytes.
  EXPECT_EQ(bench.read(kManufacturingData + 0xFFC, 8), 0xFFFF44332211FFFFu);
  EXPECT_EQ(bench.read(0xFFFFFFFC, 8), 0xFFFFFFFFCDABFFFFu);  // nothing above 4 GiB
  const uint8_t more[] = {0x5A};
  bench.board.flash().setBytes(kManufacturingData + 0x12FF, more);
  EXPECT_EQ(bench.read(kManufacturingData + 0x12FF, 1), 0x5Au);
}

TEST(FlashWindow, BytesOutsideTheWindowAreRefused) {
  sim::FlashWindow flash;
  const uint8_t two[] = {1, 2};
  EXPECT_THROW(flash.setBytes(sim::FlashWindow::kBase - 1, two), std::out_of_range);
  // The first byte fits and the second would lie at 4 GiB, so the end of the range is checked too.
  // Starting one byte lower, both fit.
  EXPECT_THROW(flash.setBytes(0xFFFFFFFF, two), std::out_of_range);
  EXPECT_NO_THROW(flash.setBytes(0xFFFFFFFE, two));
}

TEST(FlashWindow, WritesAreDroppedAndCounted) {
  FlashBench bench;
  bench.board.bus().write(bench.module, sim::Space::Memory, 4, kManufacturingData, 0x12345678);
  bench.board.bus().write(bench.module, sim::Space::Memory, 1, 0xFFA00000, 0x00);
  EXPECT_EQ(bench.read(kManufacturingData, 4), 0xFFFFFFFFu);
  EXPECT_EQ(bench.read(0xFFA00000, 1), 0xFFu);
  // The count goes up by one for a write, whatever its width: four bytes and one byte make 2.
  EXPECT_EQ(bench.board.flash().droppedWrites(), 2u);
}

TEST(FlashWindow, AbsentFlashLeavesTheRangeUnanswered) {
  sim::BoardConfig config;
  config.absent.insert(sim::DeviceKind::Flash);
  config.flash.push_back({kManufacturingData, {0x00}});
  sim::Board board(config);
  // Erased flash would read 0xFF as well. The configured 0x00 not showing, and the empty device
  // name, tell that nothing answers here.
  EXPECT_EQ(board.bus().peek(sim::Space::Memory, 1, kManufacturingData), 0xFFu);
  EXPECT_EQ(board.bus().deviceName(sim::Space::Memory, kManufacturingData), "");
}

}  // namespace
