// Flash parts in the flash window that answer identifier commands, driven
// through the board's bus with the cycles probing software makes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"

namespace {

using sim::ParallelFlashConfig;
using sim::ParallelFlashEntry;
using sim::ParallelFlashMode;

// With a size of 0x100000 the part ends exactly at 4 GiB.
constexpr uint64_t kPartBase = 0xFFF00000;

ParallelFlashConfig ThreeCycle() { return {"SST49LF080A", ParallelFlashEntry::ThreeCycle, 0xBF, 0x5B, kPartBase, 0x100000}; }
ParallelFlashConfig OneCycle() { return {"82802AC", ParallelFlashEntry::OneCycle, 0x89, 0xAC, kPartBase, 0x100000}; }

// One bus write of a command sequence, addressed relative to the part so that the tables do not
// depend on where it sits.
struct Cycle {
  uint64_t offset;  // from the part's first byte
  uint64_t value;
  unsigned width = 1;
};

// A board with one part fitted and four known bytes of flash content at the part's base. Reads
// there tell the two modes apart: 0x2211 is the content, anything else comes from the identifiers.
struct PartBench {
  explicit PartBench(const ParallelFlashConfig& part) : board(Config(part)), module(board.log().moduleId("test")) {}

  static sim::BoardConfig Config(const ParallelFlashConfig& part) {
    sim::BoardConfig config;
    config.parallelFlash = part;
    // Read as little-endian words, these bytes give 0x2211 for two bytes and 0x44332211 for four.
    config.flash.push_back({kPartBase, {0x11, 0x22, 0x33, 0x44}});
    return config;
  }
  uint64_t read(uint64_t offset, unsigned width) {
    return board.bus().read(module, sim::Space::Memory, width, kPartBase + offset);
  }
  void write(const std::vector<Cycle>& cycles) {
    for (const Cycle& c : cycles) board.bus().write(module, sim::Space::Memory, c.width, kPartBase + c.offset, c.value);
  }
  // Dereferences without a check, which holds because Config always fits a part.
  const sim::ParallelFlash& part() { return *board.flash().parallelFlash(); }

  // Must stay declared before module: members are initialised in this order, and module's
  // initialiser asks the board's log for its id.
  sim::Board board;
  sim::ModuleId module;
};

// The two unlock cycles and the identifier command, in the order the three-cycle part requires.
const std::vector<Cycle> kEnterId = {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}};

TEST(ParallelFlash, ThreeCyclePartShowsItsIdsUntilTheExitCommand) {
  PartBench bench(ThreeCycle());
  EXPECT_EQ(bench.read(0, 2), 0x2211u);
  bench.write(kEnterId);
  EXPECT_TRUE(bench.part().inIdentifierMode());
  EXPECT_EQ(bench.read(0, 2), 0x5BBFu);
  // Even offsets give the first identifier and odd offsets the second, over the whole part, so a
  // four-byte read shows the pair twice: BF 5B BF 5B.
  EXPECT_EQ(bench.read(0, 4), 0x5BBF5BBFu);
  EXPECT_EQ(bench.read(0x1001, 1), 0x5Bu);
  EXPECT_EQ(bench.read(0x1002, 1), 0xBFu);
  EXPECT_EQ(bench.read(0xFFFFF, 1), 0x5Bu);  // its last byte
  EXPECT_EQ(bench.board.bus().read(bench.module, sim::Space::Memory, 1, kPartBase - 1), 0xFFu);  // below it: flash
  // A single 0xF0 at an arbitrary offset is enough to leave identifier mode.
  bench.write({{0x1234, 0xF0}});
  EXPECT_FALSE(bench.part().inIdentifierMode());
  EXPECT_EQ(bench.read(0, 4), 0x44332211u);
  EXPECT_EQ(bench.board.flash().droppedWrites(), 0u);  // every cycle was a command

  // The part keeps a record of the cycles it took as commands. The mode in each entry is the one
  // the cycle led to, so the first unlock write is already listed as Unlock1.
  const auto& cycles = bench.part().cycles();
  ASSERT_EQ(cycles.size(), 4u);
  EXPECT_EQ(cycles[0].address, kPartBase + 0x5555);
  EXPECT_EQ(cycles[0].value, 0xAA);
  EXPECT_EQ(cycles[0].mode, ParallelFlashMode::Unlock1);
  EXPECT_EQ(cycles[1].mode, ParallelFlashMode::Unlock2);
  EXPECT_EQ(cycles[2].mode, ParallelFlashMode::Identifier);
  EXPECT_EQ(cycles[3].mode, ParallelFlashMode::ReadArray);
  EXPECT_LT(cycles[0].time, cycles[2].time);  // stamped with the board's time
  EXPECT_EQ(bench.part().identifierEntries(), 1u);
}

// A list of writes sent to a freshly built bench, with the state and the count of dropped writes
// expected at its end.
struct SequenceCase {
  const char* name;
  std::vector<Cycle> cycles;
  bool identifier;
  uint64_t dropped;  // writes not taken as command cycles
};

class ThreeCycleSequenceTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(ThreeCycleSequenceTest, OnlyTheWholeSequenceEntersIdentifierMode) {
  const SequenceCase& c = GetParam();
  PartBench bench(ThreeCycle());
  bench.write(c.cycles);
  EXPECT_EQ(bench.part().inIdentifierMode(), c.identifier);
  EXPECT_EQ(bench.read(0, 2), c.identifier ? 0x5BBFu : 0x2211u);
  // A write that breaks the sequence is dropped and the part starts over. In WrongSecondData the
  // 0xAA is taken, the 0x54 is dropped, and the 0x90 then finds no unlock before it and is dropped
  // too, giving 2. In WideFirstCycle the 2 stands for the two writes after the wide one, whose low
  // byte was taken as a command.
  EXPECT_EQ(bench.board.flash().droppedWrites(), c.dropped);
}

// Addresses are compared in their low 15 bits only: 0x52AAA & 0x7FFF is 0x2AAA, so it serves as
// the second unlock address. The case names become part of the test names, so they must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ThreeCycleSequenceTest,
    ::testing::Values(
        SequenceCase{"Whole", kEnterId, true, 0},
        SequenceCase{"AddressBitsAboveA14AreNotDecoded", {{0x8000 + 0x5555, 0xAA}, {0x52AAA, 0x55}, {0xF5555, 0x90}},
                     true, 0},
        SequenceCase{"WrongFirstAddress", {{0x5554, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}}, false, 3},
        SequenceCase{"WrongSecondData", {{0x5555, 0xAA}, {0x2AAA, 0x54}, {0x5555, 0x90}}, false, 2},
        SequenceCase{"SecondCycleMissing", {{0x5555, 0xAA}, {0x5555, 0x90}}, false, 1},
        SequenceCase{"CommandAtTheWrongAddress", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x2AAA, 0x90}}, false, 1},
        SequenceCase{"ExitInTheMiddle", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0, 0xF0}, {0x5555, 0x90}}, false, 1},
        SequenceCase{"RetryAfterABrokenStart", {{0x5555, 0xAA}, {0x1234, 0x00}, {0x5555, 0xAA}, {0x2AAA, 0x55},
                                                {0x5555, 0x90}},
                     true, 1},
        // A 16-bit write reaches the part as two byte cycles: the zero after 0xAA breaks the sequence.
        SequenceCase{"WideFirstCycle", {{0x5555, 0x00AA, 2}, {0x2AAA, 0x55}, {0x5555, 0x90}}, false, 2},
        SequenceCase{"ThreeCycleExit", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}, {0x5555, 0xAA},
                                        {0x2AAA, 0x55}, {0x5555, 0xF0}},
                     false, 0},
        SequenceCase{"StrayWritesKeepIdentifierMode", {{0x5555, 0xAA}, {0x2AAA, 0x55}, {0x5555, 0x90}, {0x10, 0x00},
                                                       {0x5555, 0x90}},
                     true, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParallelFlash, OneCyclePartEntersAnywhereAndLeavesOnReadArray) {
  PartBench bench(OneCycle());
  // This part needs no unlock and takes 0x90 at any offset.
  bench.write({{0xC0000, 0x90}});
  EXPECT_TRUE(bench.part().inIdentifierMode());
  EXPECT_EQ(bench.read(0, 2), 0xAC89u);
  bench.write({{0x5555, 0xF0}, {0, 0x00}});  // not its commands: ignored, dropped
  EXPECT_TRUE(bench.part().inIdentifierMode());
  EXPECT_EQ(bench.board.flash().droppedWrites(), 2u);
  // 0xFF is this part's way back to its content, again at any offset.
  bench.write({{0x77777, 0xFF}});
  EXPECT_FALSE(bench.part().inIdentifierMode());
  EXPECT_EQ(bench.read(0, 2), 0x2211u);
  // The three-cycle unlock means nothing to it until its 0x90.
  bench.write({{0x5555, 0xAA}, {0x2AAA, 0x55}});
  EXPECT_FALSE(bench.part().inIdentifierMode());
  bench.write({{0x5555, 0x90}});
  EXPECT_EQ(bench.read(1, 1), 0xACu);
  // One entry from the 0x90 at the start and one from the 0x90 just above.
  EXPECT_EQ(bench.part().identifierEntries(), 2u);
}

TEST(ParallelFlash, WritesOutsideThePartAreDroppedAndChangeNothing) {
  PartBench bench(OneCycle());
  bench.board.bus().write(bench.module, sim::Space::Memory, 1, sim::FlashWindow::kBase, 0x90);
  bench.board.bus().write(bench.module, sim::Space::Memory, 1, kPartBase - 1, 0x90);
  EXPECT_FALSE(bench.part().inIdentifierMode());
  EXPECT_TRUE(bench.part().cycles().empty());
  EXPECT_EQ(bench.board.flash().droppedWrites(), 2u);
  // An access straddling the part's first byte: only the byte inside reaches it.
  bench.board.bus().write(bench.module, sim::Space::Memory, 2, kPartBase - 1, 0x90FF);
  EXPECT_TRUE(bench.part().inIdentifierMode());
  EXPECT_EQ(bench.part().cycles().size(), 1u);
}

TEST(ParallelFlash, ReadsInIdentifierModeAreQuietSoPollsFold) {
  PartBench bench(ThreeCycle());
  bench.write(kEnterId);
  // The last argument tells a write from a read. A read changes nothing in the part even in
  // identifier mode, which is what lets the log fold repeated polls, while a write may be a
  // command cycle.
  EXPECT_FALSE(bench.board.flash().accessHasEffect(kPartBase, 2, false));
  EXPECT_TRUE(bench.board.flash().accessHasEffect(kPartBase, 1, true));
  const size_t before = bench.board.log().size();
  for (int i = 0; i < 100; ++i) bench.read(0, 2);
  EXPECT_LT(bench.board.log().size() - before, 10u);  // folded into a repeat entry
  // Being in identifier mode schedules nothing: the window has no event of its own to wait for.
  EXPECT_FALSE(bench.board.flash().nextEvent(bench.board.clock().now()).has_value());
}

TEST(ParallelFlash, PartsAreFittedAndRemovedBetweenBoots) {
  sim::Board board;
  EXPECT_EQ(board.flash().parallelFlash(), nullptr);
  board.fitParallelFlash(OneCycle());
  ASSERT_NE(board.flash().parallelFlash(), nullptr);
  EXPECT_EQ(board.config().parallelFlash->name, "82802AC");
  const sim::ModuleId module = board.log().moduleId("test");
  board.bus().write(module, sim::Space::Memory, 1, kPartBase, 0x90);
  EXPECT_EQ(board.bus().read(module, sim::Space::Memory, 2, kPartBase), 0xAC89u);
  // Removed while still in identifier mode. The read below must then give 0xFFFF, as no
  // identifiers may linger and this board was given no flash content.
  board.fitParallelFlash(std::nullopt);
  EXPECT_EQ(board.flash().parallelFlash(), nullptr);
  EXPECT_EQ(board.bus().read(module, sim::Space::Memory, 2, kPartBase), 0xFFFFu);
}

TEST(ParallelFlash, APartMustLieInTheWindow) {
  sim::FlashWindow flash;
  ParallelFlashConfig part = ThreeCycle();
  // Starts 0x1000 below the window, so its first bytes would lie outside it.
  part.base = sim::FlashWindow::kBase - 0x1000;
  EXPECT_THROW(flash.fitParallelFlash(part), std::out_of_range);
  part.base = 0xFFF80000;
  part.size = 0x100000;  // runs past 4 GiB
  EXPECT_THROW(flash.fitParallelFlash(part), std::out_of_range);
  part.size = 0;
  EXPECT_THROW(flash.fitParallelFlash(part), std::out_of_range);
  // 0xFFF80000 + 0x80000 is exactly 4 GiB. The end is exclusive, so a part may reach the top of
  // the window but not pass it.
  part.size = 0x80000;
  EXPECT_NO_THROW(flash.fitParallelFlash(part));
  EXPECT_EQ(flash.parallelFlash()->config().base, 0xFFF80000u);
}

}  // namespace
