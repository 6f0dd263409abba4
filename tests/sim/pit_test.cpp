// The 8254 timer and port 0x61: counter 2 timing against the TSC, gate,
// read-back, byte flip-flops, square and rate waves, the fault, and the
// questions of the busy-wait fast-forwarding.
#include <gtest/gtest.h>

#include "sim/board.h"

namespace {

constexpr uint16_t kCounter2 = 0x42;
constexpr uint16_t kControl = 0x43;
constexpr uint16_t kPort61 = 0x61;
constexpr uint64_t kPitHz = 1'193'182;

struct PitBench {
  explicit PitBench(sim::BoardConfig config = {}) : board(config), module(board.log().moduleId("test")) {}

  uint8_t in(uint16_t port) { return static_cast<uint8_t>(board.bus().read(module, sim::Space::Io, 1, port)); }
  void out(uint16_t port, uint8_t value) { board.bus().write(module, sim::Space::Io, 1, port, value); }
  uint64_t now() { return board.clock().now(); }

  // Input clock edges as the device counts them.
  uint64_t clockIndex(uint64_t time) {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(time) * kPitHz / board.clock().tscHz());
  }
  uint64_t edgeTime(uint64_t index) {
    const auto scaled = static_cast<unsigned __int128>(index) * board.clock().tscHz();
    return static_cast<uint64_t>((scaled + kPitHz - 1) / kPitHz);
  }
  // Moves the clock to `clocks` input clocks after `time`.
  void passClocks(uint64_t time, uint64_t clocks) {
    board.clock().advance(edgeTime(clockIndex(time) + clocks) - now());
  }

  // The simulator's own untimed accesses, so that tests place them exactly.
  void poke(uint16_t port, uint8_t value) { board.bus().poke(sim::Space::Io, 1, port, value); }
  uint8_t peek(uint16_t port) { return static_cast<uint8_t>(board.bus().peek(sim::Space::Io, 1, port)); }
  void gate(bool high) { poke(kPort61, high ? 0x01 : 0x00); }
  // Programs counter 2 and writes its count low then high; returns the time of the write.
  uint64_t program2(uint8_t control, uint16_t count) {
    poke(kControl, control);
    poke(kCounter2, static_cast<uint8_t>(count));
    poke(kCounter2, static_cast<uint8_t>(count >> 8));
    return now();
  }
  uint8_t status2() {
    poke(kControl, 0xE8);  // read-back: status of counter 2
    return peek(kCounter2);
  }
  uint16_t latchedCount2() {
    poke(kControl, 0x80);  // counter latch command, counter 2
    const uint8_t low = peek(kCounter2);
    return static_cast<uint16_t>(low | peek(kCounter2) << 8);
  }
  bool out2() { return (peek(kPort61) & 0x20) != 0; }

  sim::Board board;
  sim::ModuleId module;
};

// The calibration the TSC measurement does: counter 2 in mode 0 with 1193
// counts, OUT2 polled at port 0x61, then the speaker setup put back.
class PitCalibration : public testing::TestWithParam<uint64_t> {};

TEST_P(PitCalibration, Mode0OutputRisesOneCountAfterTheProgrammedCountAndTheStateIsRestored) {
  sim::BoardConfig config;
  config.tscHz = GetParam();
  PitBench bench(config);
  const uint8_t saved61 = bench.in(kPort61);
  bench.out(kControl, 0xE8);
  const uint8_t savedStatus = bench.in(kCounter2);
  EXPECT_EQ(saved61, 0x20);      // gate off; mode 3 holds OUT high while the gate is low
  EXPECT_EQ(savedStatus, 0xB6);  // OUT high, count loaded, low then high byte, mode 3, binary
  bench.out(kPort61, static_cast<uint8_t>((saved61 & 0xFD) | 0x01));
  bench.out(kControl, 0xB0);
  bench.out(kCounter2, 0xA9);
  const uint64_t written = bench.now();
  bench.out(kCounter2, 0x04);
  bench.in(kPort61);

  const uint64_t rise = bench.edgeTime(bench.clockIndex(written) + 1193 + 1);  // the load takes one clock
  uint64_t seen = 0;
  for (int polls = 0; seen == 0; ++polls) {
    ASSERT_LT(polls, 100'000) << "OUT2 never rose";
    const uint64_t before = bench.now();
    if ((bench.in(kPort61)&0x20) != 0) seen = before;
  }
  EXPECT_GE(seen, rise);
  EXPECT_LT(seen, rise + bench.board.clock().costTicks(sim::CostClass::PortIo));
  // Within one input clock of 1193 counts (about 1 ms): between 1193 and 1194 clocks after the write.
  const double clocks = double(rise - written) * double(kPitHz) / double(config.tscHz);
  EXPECT_GT(clocks, 1193.0);
  EXPECT_LE(clocks, 1194.0);

  bench.out(kControl, static_cast<uint8_t>((savedStatus & 0x3F) | 0x80));
  bench.out(kCounter2, 0x00);
  bench.out(kCounter2, 0x05);
  bench.out(kPort61, saved61);
  bench.board.clock().advance(1000);
  EXPECT_EQ(bench.status2() & 0x7F, 0x36);
  EXPECT_EQ(bench.in(kPort61), 0x20);
  ASSERT_EQ(bench.board.pit().countWrites().size(), 2u);
  EXPECT_EQ(bench.board.pit().countWrites()[0].count, 0x04A9);
  EXPECT_EQ(bench.board.pit().countWrites()[1].count, 0x0500);
  std::vector<uint8_t> controlWords;
  for (const auto& write : bench.board.pit().controlWrites()) controlWords.push_back(write.value);
  EXPECT_EQ(controlWords, (std::vector<uint8_t>{0xE8, 0xB0, 0xB6, 0xE8}));
}

INSTANTIATE_TEST_SUITE_P(TscFrequencies, PitCalibration, testing::Values(2'000'000'000u, 1'896'000'001u));

TEST(PitDevice, StatusFollowsControlWordCountLoadAndTerminalCount) {
  PitBench bench;
  bench.gate(true);
  bench.poke(kControl, 0xB0);
  EXPECT_EQ(bench.status2(), 0x70);  // OUT low, null count, low then high byte, mode 0
  bench.poke(kCounter2, 10);
  bench.passClocks(bench.now(), 5);
  EXPECT_EQ(bench.status2(), 0x70);  // half a count is no count
  const uint64_t written = bench.now();
  bench.poke(kCounter2, 0);
  EXPECT_EQ(bench.status2(), 0x70);  // loaded only by the next clock
  bench.passClocks(written, 1);
  EXPECT_EQ(bench.status2(), 0x30);
  bench.passClocks(written, 10);
  EXPECT_EQ(bench.status2(), 0x30);
  bench.passClocks(written, 11);
  EXPECT_EQ(bench.status2(), 0xB0);   // terminal count
  bench.passClocks(written, 70'000);  // past a wrap of the counting element: OUT stays high
  EXPECT_EQ(bench.status2(), 0xB0);
}

TEST(PitDevice, LowGateHoldsMode0CountingAndOutput) {
  PitBench bench;
  bench.gate(true);
  bench.passClocks(bench.program2(0xB0, 100), 41);  // the load and 40 counts
  bench.gate(false);
  const uint16_t held = bench.latchedCount2();
  EXPECT_EQ(held, 60);
  bench.board.clock().advance(bench.board.clock().tscHz());  // a second with the gate low
  EXPECT_EQ(bench.latchedCount2(), held);
  EXPECT_FALSE(bench.out2());
  EXPECT_FALSE(bench.board.pit().nextEvent(bench.now()).has_value());
  const uint64_t resumed = bench.now();
  bench.gate(true);
  bench.passClocks(resumed, 59);
  EXPECT_FALSE(bench.out2());
  bench.passClocks(resumed, 60);
  EXPECT_TRUE(bench.out2());
}

TEST(PitDevice, LowThenHighByteFlipFlopsForWritesAndReads) {
  PitBench bench;
  bench.poke(kControl, 0xB0);  // gate low: the count is loaded but does not move
  bench.poke(kCounter2, 0x34);
  bench.poke(kControl, 0xB0);  // a control word starts the count over at the low byte
  bench.poke(kCounter2, 0x78);
  bench.poke(kCounter2, 0x56);
  bench.passClocks(bench.now(), 2);
  EXPECT_EQ(bench.peek(kCounter2), 0x78);  // unlatched reads alternate too
  EXPECT_EQ(bench.peek(kCounter2), 0x56);
  bench.poke(kControl, 0x80);
  bench.gate(true);
  bench.passClocks(bench.now(), 3);
  bench.poke(kControl, 0x80);  // a second latch before reading is ignored
  EXPECT_EQ(bench.peek(kCounter2), 0x78);
  EXPECT_EQ(bench.peek(kCounter2), 0x56);
  EXPECT_EQ(bench.latchedCount2(), 0x5678 - 3);
  ASSERT_EQ(bench.board.pit().countWrites().size(), 1u);
  EXPECT_EQ(bench.board.pit().countWrites()[0].count, 0x5678);
}

TEST(PitDevice, ReadBackLatchesStatusBeforeCountAndTheCountHoldsUntilRead) {
  PitBench bench;
  bench.gate(true);
  const uint64_t written = bench.program2(0xB0, 0x1000);
  bench.passClocks(written, 0x11);         // the load and 0x10 counts
  bench.poke(kControl, 0xC8);              // read-back: count and status of counter 2
  bench.poke(kControl, 0xE8);              // a second status latch before reading is ignored
  bench.passClocks(written, 0x11 + 5);     // counting goes on behind the latch
  EXPECT_EQ(bench.peek(kCounter2), 0x30);  // the status first
  EXPECT_EQ(bench.peek(kCounter2), 0xF0);  // 0x1000 - 0x10
  EXPECT_EQ(bench.peek(kCounter2), 0x0F);
  EXPECT_EQ(bench.latchedCount2(), 0x0FEB);  // a new latch sees the later count
}

TEST(PitDevice, BcdCountsInDecimal) {
  PitBench bench;
  bench.gate(true);
  bench.passClocks(bench.program2(0xB1, 0x1000), 1 + 1);  // mode 0, BCD 1000: the load and one count
  EXPECT_EQ(bench.latchedCount2(), 0x0999);
}

TEST(PitDevice, Port61KeepsLowNibbleAndShowsOut2Only) {
  PitBench bench;
  bench.out(kControl, 0xB0);  // mode 0: OUT low
  bench.out(kPort61, 0xFE);   // bit 5 cannot be written, bits 4, 6 and 7 read as 0
  EXPECT_EQ(bench.in(kPort61), 0x0E);
  bench.out(kPort61, 0x03);
  EXPECT_EQ(bench.in(kPort61), 0x03);
  bench.out(kControl, 0xB6);  // mode 3: OUT high
  EXPECT_EQ(bench.in(kPort61), 0x23);
}

struct WaveCase {
  const char* name;
  uint8_t control;
  uint16_t count;
  std::vector<uint64_t> intervals;  // input clocks between successive OUT2 changes, from the first
};

class PitWave : public testing::TestWithParam<WaveCase> {};

// Walks OUT2 edge to edge with nextEvent, as a fast-forwarded poll would, and
// checks that OUT2 changes exactly there and not one tick before.
TEST_P(PitWave, OutputChangesWhereNextEventSays) {
  const WaveCase& c = GetParam();
  PitBench bench;
  bench.gate(true);
  bench.program2(c.control, c.count);
  auto event = bench.board.pit().nextEvent(bench.now());
  ASSERT_TRUE(event.has_value());
  bench.board.clock().advance(*event - bench.now());
  uint64_t lastClock = bench.clockIndex(bench.now());
  for (uint64_t interval : c.intervals) {
    const bool level = bench.out2();
    event = bench.board.pit().nextEvent(bench.now());
    ASSERT_TRUE(event.has_value());
    bench.board.clock().advance(*event - 1 - bench.now());
    EXPECT_EQ(bench.out2(), level) << "changed before its event";
    bench.board.clock().advance(1);
    EXPECT_NE(bench.out2(), level);
    EXPECT_EQ(bench.clockIndex(bench.now()) - lastClock, interval);
    lastClock = bench.clockIndex(bench.now());
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PitWave,
                         testing::Values(WaveCase{"SquareEven", 0xB6, 10, {5, 5, 5, 5}},
                                         WaveCase{"SquareOdd", 0xB6, 11, {5, 6, 5, 6}},
                                         WaveCase{"RateGenerator", 0xB4, 5, {1, 4, 1, 4}},
                                         WaveCase{"Strobe", 0xB8, 7, {1}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PitDevice, SquareWaveCountsDownByTwo) {
  PitBench bench;
  bench.gate(true);
  const uint64_t written = bench.program2(0xB6, 10);
  bench.passClocks(written, 1);
  EXPECT_EQ(bench.latchedCount2(), 10);
  bench.passClocks(written, 3);
  EXPECT_EQ(bench.latchedCount2(), 6);
  bench.passClocks(written, 6);
  EXPECT_EQ(bench.latchedCount2(), 10);  // reloaded for the low half
  EXPECT_FALSE(bench.out2());
}

TEST(PitDevice, ModeThreeTakesANewCountAtTheEndOfTheHalfCycle) {
  PitBench bench;
  bench.gate(true);
  bench.passClocks(bench.program2(0xB6, 100), 1 + 10);  // 40 clocks left of the high half
  bench.poke(kCounter2, 20);
  bench.poke(kCounter2, 0);
  const auto fall = bench.board.pit().nextEvent(bench.now());
  ASSERT_TRUE(fall.has_value());
  EXPECT_EQ(bench.clockIndex(*fall) - bench.clockIndex(bench.now()), 40u);
  bench.board.clock().advance(*fall - bench.now());
  const auto rise = bench.board.pit().nextEvent(bench.now());
  ASSERT_TRUE(rise.has_value());
  EXPECT_EQ(bench.clockIndex(*rise) - bench.clockIndex(bench.now()), 10u);  // the low half of the new count
}

TEST(PitDevice, OutputNeverRisesFault) {
  sim::BoardConfig config;
  config.pit.fault = sim::PitFault::OutputNeverRises;
  PitBench bench(config);
  bench.gate(true);
  const uint64_t written = bench.program2(0xB0, 10);
  EXPECT_FALSE(bench.board.pit().nextEvent(bench.now()).has_value());
  bench.passClocks(written, 100);
  EXPECT_EQ(bench.peek(kPort61) & 0x20, 0);
  EXPECT_EQ(bench.status2() & 0x80, 0);
  EXPECT_EQ(bench.latchedCount2(), static_cast<uint16_t>(10 - 99));  // the counter itself runs on
}

TEST(PitDevice, FaultAppearingWhileOffHoldsOut2LowUntilItGoes) {
  PitBench bench;
  EXPECT_TRUE(bench.out2());  // mode 3 with the gate low
  bench.board.setPitFault(sim::PitFault::OutputNeverRises);
  EXPECT_FALSE(bench.out2());
  bench.board.setPitFault(sim::PitFault::None);
  EXPECT_TRUE(bench.out2());
}

TEST(PitDevice, OnlyCounterReadsAndWritesHaveAnEffect) {
  sim::Board board;
  const sim::PitDevice& pit = board.pit();
  EXPECT_FALSE(pit.accessHasEffect(kPort61, 1, false));
  EXPECT_FALSE(pit.accessHasEffect(kControl, 1, false));
  EXPECT_TRUE(pit.accessHasEffect(kCounter2, 1, false));
  EXPECT_TRUE(pit.accessHasEffect(0x41, 2, false));  // covers 0x42
  EXPECT_TRUE(pit.accessHasEffect(kPort61, 1, true));
}

TEST(PitDevice, AbsentTimerDoesNotAnswer) {
  sim::BoardConfig config;
  config.absent.insert(sim::DeviceKind::Pit);
  sim::Board board(config);
  EXPECT_EQ(board.bus().peek(sim::Space::Io, 1, kPort61), 0xFFu);
  EXPECT_EQ(board.bus().peek(sim::Space::Io, 1, kCounter2), 0xFFu);
}

// OUT2 stuck high: high before, while and after counter 2 counts, with no
// edge to wait for; the counter itself runs as ever.
TEST(PitDevice, OutputStuckHighFault) {
  sim::BoardConfig config;
  config.pit.fault = sim::PitFault::OutputStuckHigh;
  PitBench bench(config);
  bench.gate(true);
  const uint64_t written = bench.program2(0xB0, 1000);  // mode 0 drops OUT on a sound counter
  EXPECT_TRUE(bench.out2());
  EXPECT_NE(bench.status2() & 0x80, 0);
  EXPECT_FALSE(bench.board.pit().nextEvent(bench.now()).has_value());
  bench.passClocks(written, 10);
  EXPECT_NE(bench.peek(kPort61) & 0x20, 0);
  EXPECT_EQ(bench.latchedCount2(), 1000 - 9);
  bench.board.setPitFault(sim::PitFault::None);
  EXPECT_FALSE(bench.out2());  // mended: the counter's own output, still counting
}

// Port 0x61 reading all ones: every read gives 0xFF, OUT2 bit included,
// while a write still drives the gate and the counter counts behind it.
TEST(PitDevice, Port61ReadingAllOnesFault) {
  sim::BoardConfig config;
  config.pit.fault = sim::PitFault::Port61ReadsAllOnes;
  PitBench bench(config);
  EXPECT_EQ(bench.in(kPort61), 0xFF);
  bench.out(kPort61, 0x01);
  EXPECT_TRUE(bench.board.pit().counter(2).gate());
  const uint64_t written = bench.program2(0xB0, 1000);
  EXPECT_EQ(bench.in(kPort61), 0xFF);
  EXPECT_FALSE(bench.board.pit().out2());
  bench.passClocks(written, 1002);
  EXPECT_TRUE(bench.board.pit().out2());
  EXPECT_EQ(bench.in(kPort61), 0xFF);
}

// An SMI in the measurement window: the second port 0x61 read after a
// mode-0 count takes the processor away for the board's SMI length, once per
// count; the PIT counts on meanwhile. Other modes and other reads bring none.
TEST(PitDevice, AnSmiFallsIntoEachOneShotWindow) {
  for (const uint64_t us : {uint64_t{10'000}, uint64_t{300}}) {
    sim::BoardConfig config;
    config.pit.fault = sim::PitFault::SmiInWindow;
    config.pit.smiMicroseconds = us;
    PitBench bench(config);
    const uint64_t ticks = us * bench.board.clock().tscHz() / 1'000'000;
    bench.out(kPort61, 0x01);
    bench.in(kPort61);
    EXPECT_TRUE(bench.board.foreignSmis().empty()) << us;
    bench.out(kControl, 0xB6);  // square wave: no window
    bench.out(kCounter2, 0x00);
    bench.out(kCounter2, 0x05);
    bench.in(kPort61);
    bench.in(kPort61);
    EXPECT_TRUE(bench.board.foreignSmis().empty()) << us;

    for (int window = 0; window < 2; ++window) {
      bench.out(kControl, 0xB0);
      bench.out(kCounter2, 0xA9);
      bench.out(kCounter2, 0x04);
      bench.in(kPort61);  // the first read: no SMI yet
      ASSERT_EQ(bench.board.foreignSmis().size(), static_cast<size_t>(window)) << us;
      const uint64_t before = bench.now();
      bench.in(kPort61);
      ASSERT_EQ(bench.board.foreignSmis().size(), static_cast<size_t>(window) + 1) << us;
      EXPECT_EQ(bench.board.foreignSmis().back().ticks, ticks) << us;
      EXPECT_GE(bench.now() - before, ticks) << us;
      // 1193 clocks are one millisecond: after a 10 ms SMI the output is up at the next read.
      EXPECT_EQ((bench.in(kPort61) & 0x20) != 0, us > 1000) << us;
      bench.in(kPort61);
      EXPECT_EQ(bench.board.foreignSmis().size(), static_cast<size_t>(window) + 1) << us;
    }
  }
}

TEST(PitDevice, FaultNamesAreTheBoardFilesAndScenariosWords) {
  EXPECT_EQ(sim::PitFaultNamed("none"), sim::PitFault::None);
  EXPECT_EQ(sim::PitFaultNamed("output-never-rises"), sim::PitFault::OutputNeverRises);
  EXPECT_EQ(sim::PitFaultNamed("output-stuck-high"), sim::PitFault::OutputStuckHigh);
  EXPECT_EQ(sim::PitFaultNamed("port61-all-ones"), sim::PitFault::Port61ReadsAllOnes);
  EXPECT_EQ(sim::PitFaultNamed("smi-in-window"), sim::PitFault::SmiInWindow);
  EXPECT_THROW(sim::PitFaultNamed("smoke"), std::invalid_argument);
}

}  // namespace
