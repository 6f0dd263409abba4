// The serial-IO I2C controller: PCI presence, transfers with the touchpads
// on its bus, aborts, clear registers, enable status, bus timing, FIFO
// limits, and the questions of the busy-wait fast-forwarding.
#include <gtest/gtest.h>

#include "sim/board.h"

namespace {

using sim::I2cController;

// The default BAR of the controller, and the address the bench's register helpers work on. Tests
// that move the BAR use the bus directly for the new window.
constexpr uint64_t kBase = 0xFE022000;
// PCI Express configuration space puts the device number at bit 15 and the function at bit 12:
// 0xE0000000 + 0xA8000 + 0x1000 is 0xE00A9000.
constexpr uint64_t kConfig = 0xE0000000 + (21u << 15) + (1u << 12);  // 0:21:1
// An SCL period of 120 MHz input clocks is (HCNT + 5 + 7) + (LCNT + 1). At the
// default 2 GHz TSC: the bench's fast counts 0x3C + 0xE3 give 300 cycles,
// 400 kHz, 5000 ticks a bit; standard mode with 0x210 + 0x280, 1181 cycles,
// 101.6 kHz, 19683.3 ticks; the fast-mode reset counts 0x3C + 0x82, 203
// cycles, 591.1 kHz.
constexpr uint32_t kFastHigh = 0x3C, kFastLow = 0xE3;
// Nine bit times, eight data bits and the acknowledge: 9 * 5'000.
constexpr uint64_t kFastByte = 45'000;
constexpr uint64_t kFastBit = 5'000;
// Nine times 19683.33 is exactly 177'150. Nine times the rounded bit below would be 177'156, so a
// byte has to be timed as a whole and not as a sum of rounded bits.
constexpr uint64_t kStandardByte = 177'150;
// A single bit of 19683.33 ticks, rounded up to the next whole tick.
constexpr uint64_t kStandardBit = 19'684;
constexpr uint64_t kEnableDelay = 4'000;  // 2 us

constexpr uint8_t kFittedPad = 0x15;
constexpr uint8_t kMissingPad = 0x2C;

struct I2cBench {
  explicit I2cBench(sim::BoardConfig config = {}) : board(config) {}

  // The simulator's own untimed accesses, so that tests place them exactly.
  uint32_t reg(uint32_t offset) {
    // Takes no time, but the effects of the read still happen: reading the data register pops a
    // received byte, and reading a clear register clears.
    return static_cast<uint32_t>(board.bus().peek(sim::Space::Memory, 4, kBase + offset));
  }
  void set(uint32_t offset, uint32_t value) { board.bus().poke(sim::Space::Memory, 4, kBase + offset, value); }
  uint64_t now() { return board.clock().now(); }
  I2cController& i2c() { return board.i2c(); }

  // Moves the clock to the controller's next event; false if there is none.
  bool jump() {
    const auto event = i2c().nextEvent(now());
    if (!event) return false;
    // An event at or before the present would let the loops below run on without time moving.
    EXPECT_GT(*event, now());
    board.clock().advance(*event - now());
    return true;
  }
  // A driver's preparation: disable, clear, program timing of both speeds
  // (fast mode at 400 kHz, unless `fastCounts` is false), target and
  // control, enable, and wait for the enable status.
  void setUp(uint8_t target, uint32_t control = 0x65, bool fastCounts = true) {
    set(I2cController::kEnable, 0);
    // This register and the next clear by being read, so the values are dropped.
    reg(I2cController::kClearAll);
    reg(I2cController::kClearTxAbort);
    set(I2cController::kSdaHold, 0x001C001C);
    set(I2cController::kSsSclHigh, 0x210);
    set(I2cController::kSsSclLow, 0x280);
    // When this is skipped, the fast-mode counts stay at their reset values, 0x3C and 0x82.
    if (fastCounts) {
      set(I2cController::kFsSclHigh, kFastHigh);
      set(I2cController::kFsSclLow, kFastLow);
    }
    set(I2cController::kTargetAddress, target);
    set(I2cController::kControl, control);
    set(I2cController::kEnable, 1);
    while ((reg(I2cController::kEnableStatus) & 1) == 0) ASSERT_TRUE(jump()) << "the controller never enabled";
  }
  // Runs the bus until it is idle with nothing left to send.
  void drain() {
    // Both bits are tested together: the queue can be empty while a byte is still on the bus. The
    // commands pushed before have to end in a STOP or an abort, since a held bus stays active, has
    // no next event and fails below as stalled.
    for (int guard = 0;
         (reg(I2cController::kStatus) & (I2cController::kStatusActivity | I2cController::kStatusTxEmpty)) !=
         I2cController::kStatusTxEmpty;
         ++guard) {
      // Turns a bus that never settles into a failure. A failed ASSERT returns from this helper
      // only, so the test that called it goes on with its next line.
      ASSERT_LT(guard, 1000);
      ASSERT_TRUE(jump()) << "the bus stalled";
    }
  }
  // The clock stands still here, so all the commands arrive on the same tick. With an enabled,
  // idle controller the first leaves the FIFO at once and does not count in the level.
  void push(const std::vector<uint32_t>& commands) {
    for (uint32_t command : commands) set(I2cController::kDataCommand, command);
  }

  sim::Board board;
};

// The HID descriptor read: register 0x0001 written, 30 bytes read after a repeated start.
std::vector<uint32_t> DescriptorRead() {
  // The register number goes out low byte first.
  std::vector<uint32_t> commands{0x01, 0x00};
  // Each byte to be received needs a read command of its own. The STOP goes with the last one, i
  // == 29; on an earlier one it would end the transfer there.
  for (int i = 0; i < 30; ++i)
    commands.push_back(I2cController::kCommandRead | (i == 29 ? I2cController::kCommandStop : 0));
  return commands;
}

// One variant of the controller's presence, with the three values the bus must then show. All ones
// stands for an address that nobody answers.
struct PresenceCase {
  const char* name;
  sim::I2cPresence presence;
  uint16_t vendorId;
  uint64_t bar;
  bool leftOff;  // DeviceKind::I2c in the board's absent set
  uint32_t configId;
  uint32_t barDword;
  uint32_t controlAtDefault;  // control register at 0xFE022000
};

// Within this namespace the plain name means this fixture, which is why the enumeration of the
// same name is written with sim:: in front.
class I2cPresence : public testing::TestWithParam<PresenceCase> {};

TEST_P(I2cPresence, ConfigurationFunctionAndRegisterWindow) {
  const PresenceCase& c = GetParam();
  sim::BoardConfig config;
  config.i2c.presence = c.presence;
  config.i2c.vendorId = c.vendorId;
  config.i2c.bar = c.bar;
  if (c.leftOff) config.absent.insert(sim::DeviceKind::I2c);
  I2cBench bench(config);
  sim::Bus& bus = bench.board.bus();
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kConfig), c.configId);
  // The low bits of the register give the BAR type, and 4 means 64-bit memory. So 0xFE022000 reads
  // as 0xFE022004, and an unassigned BAR reads as 4 alone.
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kConfig + 0x10), c.barDword);
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kBase), c.controlAtDefault);
  // A window at another address is checked only where there is one. It must show the control
  // register's reset value, 0x7D, just as the default window does.
  if (c.bar != 0 && c.bar != kBase && c.presence != sim::I2cPresence::Absent) {
    EXPECT_EQ(bus.peek(sim::Space::Memory, 4, c.bar), 0x7Du);
  }
}

// The vendor is the low half of the first configuration dword and the device the high half, so
// 0x9D618086 becomes 0x9D611234 for another vendor. With the configuration hidden, that space
// reads all ones while the registers still answer at the BAR.
INSTANTIATE_TEST_SUITE_P(
    Variants, I2cPresence,
    testing::Values(
        PresenceCase{"Present", sim::I2cPresence::Present, 0x8086, kBase, false, 0x9D618086, 0xFE022004, 0x7D},
        PresenceCase{"Absent", sim::I2cPresence::Absent, 0x8086, kBase, false, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        PresenceCase{"LeftOff", sim::I2cPresence::Present, 0x8086, kBase, true, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
        PresenceCase{"OtherVendor", sim::I2cPresence::Present, 0x1234, kBase, false, 0x9D611234, 0xFE022004, 0x7D},
        PresenceCase{"BarUnassigned", sim::I2cPresence::Present, 0x8086, 0, false, 0x9D618086, 0x00000004, 0xFFFFFFFF},
        PresenceCase{"OtherBar", sim::I2cPresence::Present, 0x8086, 0xFE030000, false, 0x9D618086, 0xFE030004,
                     0xFFFFFFFF},
        PresenceCase{"ConfigHidden", sim::I2cPresence::ConfigHidden, 0x8086, kBase, false, 0xFFFFFFFF, 0xFFFFFFFF,
                     0x7D}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(I2cController, WriteTransferWithStopReachesTheTouchpad) {
  I2cBench bench;
  bench.setUp(kFittedPad);
  std::vector<uint32_t> commands;
  std::vector<uint8_t> report;
  for (uint8_t i = 0; i < 19; ++i) {
    report.push_back(static_cast<uint8_t>(0x30 + i));
    // The STOP flag travels in the same word as the data byte, here the last of 19.
    commands.push_back(report.back() | (i == 18 ? I2cController::kCommandStop : 0));
  }
  const uint64_t start = bench.now();
  bench.push(commands);
  bench.drain();

  EXPECT_EQ(bench.board.touchpad(1).writes(), (std::vector<std::vector<uint8_t>>{report}));
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].address, kFittedPad);
  EXPECT_EQ(transfers[0].written, report);
  EXPECT_TRUE(transfers[0].read.empty());
  EXPECT_TRUE(transfers[0].acknowledged);
  EXPECT_FALSE(transfers[0].aborted);
  EXPECT_TRUE(transfers[0].stopped);
  // The transfer begins on the very tick of the push, since the controller was enabled and idle.
  EXPECT_EQ(transfers[0].start, start);
  // 20 * 45'000 + 5'000 is 905'000 ticks. The START adds no time of its own.
  EXPECT_EQ(transfers[0].end, start + 20 * kFastByte + kFastBit);  // address, 19 bytes, STOP
  const uint32_t raw = bench.reg(I2cController::kRawInterruptStatus);
  // The abort bit is in the mask but not in the expected value, so this also checks that nothing
  // was aborted.
  EXPECT_EQ(raw & (I2cController::kIntStopDetected | I2cController::kIntStartDetected | I2cController::kIntTxAbort),
            I2cController::kIntStopDetected | I2cController::kIntStartDetected);
}

TEST(I2cController, WriteThenReadWithRepeatedStartReturnsTheDescriptor) {
  I2cBench bench;
  bench.setUp(kFittedPad);
  // Taken after the set-up, which has moved the clock by the enable delay.
  const uint64_t start = bench.now();
  bench.push(DescriptorRead());
  bench.drain();

  EXPECT_EQ(bench.reg(I2cController::kRxLevel), 30u);
  std::vector<uint8_t> received;
  // Each read of the data register pops one byte, so the loop ends when the status bit drops.
  while ((bench.reg(I2cController::kStatus) & I2cController::kStatusRxNotEmpty) != 0) {
    received.push_back(static_cast<uint8_t>(bench.reg(I2cController::kDataCommand)));
  }
  const sim::HidDescriptor& descriptor = bench.board.touchpad(1).config().descriptor;
  EXPECT_EQ(received, std::vector<uint8_t>(descriptor.begin(), descriptor.end()));
  EXPECT_EQ(received[20] | received[21] << 8, 0x04F3);

  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);  // one transfer: the direction changed with a repeated start
  EXPECT_EQ(transfers[0].written, (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(transfers[0].read.size(), 30u);
  // The second 1 is the address sent again after the repeated start: 34 * 45'000 + 5'000 is
  // 1'535'000 ticks.
  EXPECT_EQ(transfers[0].end - start, (1 + 2 + 1 + 30) * kFastByte + kFastBit);
}

TEST(I2cController, WithoutRestartEnableADirectionChangeIsStopThenStart) {
  I2cBench bench;
  // 0x45 is the usual 0x65 without bit 5, the restart enable.
  bench.setUp(kFittedPad, 0x45);
  bench.push({0x01, 0x00, I2cController::kCommandRead | I2cController::kCommandStop});
  bench.drain();
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_EQ(transfers[0].written, (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_TRUE(transfers[0].stopped);
  EXPECT_EQ(transfers[1].read, (std::vector<uint8_t>{30}));  // the pointer survives the STOP
}

TEST(I2cController, UnansweredAddressAbortsAndFlushesUntilCleared) {
  I2cBench bench;
  bench.setUp(kMissingPad);
  const uint64_t start = bench.now();
  bench.push({0x20, 0x00, I2cController::kCommandRead, I2cController::kCommandRead,
              I2cController::kCommandRead | I2cController::kCommandStop});
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 4u);  // the first went onto the bus at once
  bench.drain();

  EXPECT_NE(bench.reg(I2cController::kRawInterruptStatus) & I2cController::kIntTxAbort, 0u);
  EXPECT_NE(bench.reg(I2cController::kInterruptStatus) & I2cController::kIntTxAbort, 0u);  // unmasked at reset
  // The number of flushed commands sits from bit 23 up. Five were pushed and the first had already
  // left the FIFO, so 4 were flushed.
  EXPECT_EQ(bench.reg(I2cController::kTxAbortSource), I2cController::kAbort7BitAddressNoAck | 4u << 23);
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 0u);
  EXPECT_EQ(bench.reg(I2cController::kStatus) & I2cController::kStatusActivity, 0u);
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].acknowledged);
  EXPECT_TRUE(transfers[0].aborted);
  EXPECT_TRUE(transfers[0].written.empty());
  // The address takes 45'000 ticks and the STOP 5'000; no data byte is clocked after the missing
  // acknowledge.
  EXPECT_EQ(transfers[0].end - start, kFastByte + kFastBit);
  EXPECT_TRUE(bench.board.touchpad(0).writes().empty());

  bench.push({0x20});  // dropped while the abort stands
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 0u);
  EXPECT_FALSE(bench.i2c().nextEvent(bench.now()).has_value());
  // The command dropped just now is counted with the four flushed ones. The shift removes the
  // source bits below the count.
  EXPECT_EQ(bench.reg(I2cController::kTxAbortSource) >> 23, 5u);

  // The read returns 1 because an abort was standing. It also clears the abort source and its
  // count, and lets the FIFO take commands again.
  EXPECT_EQ(bench.reg(I2cController::kClearTxAbort), 1u);
  EXPECT_EQ(bench.reg(I2cController::kRawInterruptStatus) & I2cController::kIntTxAbort, 0u);
  EXPECT_EQ(bench.reg(I2cController::kTxAbortSource), 0u);
  // Still nobody at this address, so this transfer aborts too. What matters is that it reaches the
  // bus.
  bench.push({0x20 | I2cController::kCommandStop});
  bench.drain();
  EXPECT_EQ(bench.i2c().transfers().size(), 2u);  // taken again
}

TEST(I2cController, RefusedDataByteAbortsWithTheDataSource) {
  sim::BoardConfig config;
  // Index 1 is the pad at 0x15, the address the bench calls fitted.
  config.touchpads[1].fitting = sim::TouchpadFitting::RefusesData;
  I2cBench bench(config);
  bench.setUp(kFittedPad);
  bench.push({0x05, 0x00 | I2cController::kCommandStop});
  bench.drain();
  EXPECT_EQ(bench.reg(I2cController::kTxAbortSource), I2cController::kAbortDataNoAck | 1u << 23);  // one flushed
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(transfers[0].acknowledged);
  EXPECT_TRUE(transfers[0].aborted);
  // The refused byte counts as written because it went over the bus, even though the pad did not
  // take it. The second byte was flushed and is missing here.
  EXPECT_EQ(transfers[0].written, (std::vector<uint8_t>{0x05}));
}

TEST(I2cController, ClearRegistersClearOnRead) {
  I2cBench bench;
  bench.setUp(kMissingPad);
  bench.push({0x00 | I2cController::kCommandStop});
  bench.drain();
  EXPECT_EQ(bench.reg(I2cController::kDataCommand), 0u);  // nothing received: underflow
  const uint32_t latched = I2cController::kIntRxUnder | I2cController::kIntTxAbort | I2cController::kIntActivity |
                           I2cController::kIntStopDetected | I2cController::kIntStartDetected;
  EXPECT_EQ(bench.reg(I2cController::kRawInterruptStatus) & latched, latched);
  // A single clear register returns the bit it clears, and the next line shows that the other
  // latched bits stay.
  EXPECT_EQ(bench.reg(0x44), 1u);  // rx underflow alone
  EXPECT_EQ(bench.reg(I2cController::kRawInterruptStatus) & latched, latched & ~I2cController::kIntRxUnder);
  // Returns 1 because something was latched. It takes the abort source away with the interrupt
  // bits, so a driver that wants the source has to read it first.
  EXPECT_EQ(bench.reg(I2cController::kClearAll), 1u);
  EXPECT_EQ(bench.reg(I2cController::kRawInterruptStatus) & latched, 0u);
  EXPECT_EQ(bench.reg(I2cController::kTxAbortSource), 0u);
  EXPECT_EQ(bench.reg(I2cController::kClearAll), 0u);  // nothing left to clear
}

TEST(I2cController, ReadsThatPopOrClearHaveAnEffect) {
  sim::Board board;
  const I2cController& i2c = board.i2c();
  // Skipping or repeating a read of these registers would change the controller's state, so the
  // fast-forwarding must be told that they have an effect.
  for (uint32_t offset : {I2cController::kDataCommand, I2cController::kClearAll, I2cController::kClearTxAbort}) {
    EXPECT_TRUE(i2c.accessHasEffect(kBase + offset, 4, false)) << offset;
  }
  for (uint32_t offset : {I2cController::kStatus, I2cController::kInterruptStatus, I2cController::kEnableStatus,
                          I2cController::kRawInterruptStatus, I2cController::kTxAbortSource}) {
    EXPECT_FALSE(i2c.accessHasEffect(kBase + offset, 4, false)) << offset;
  }
  // A write counts as having an effect even where a read of the same register does not.
  EXPECT_TRUE(i2c.accessHasEffect(kBase + I2cController::kStatus, 4, true));
  // Eight bytes from 0x0C reach up to 0x13, so the whole width of an access has to be looked at
  // and not just its first address.
  EXPECT_TRUE(i2c.accessHasEffect(kBase + 0x0C, 8, false));  // covers the data register
}

TEST(I2cController, EnableStatusFollowsAfterTheDelay) {
  I2cBench bench;
  const uint64_t enabled = bench.now();
  bench.set(I2cController::kEnable, 1);
  // The next event is an absolute time, not a distance from now.
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), enabled + kEnableDelay);
  // Stops one tick short and then takes the last one, which pins the change to its exact tick. The
  // disable below is checked in the same way.
  bench.board.clock().advance(kEnableDelay - 1);
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 0u);
  bench.board.clock().advance(1);
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 1u);

  const uint64_t disabled = bench.now();
  bench.set(I2cController::kEnable, 0);
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), disabled + kEnableDelay);
  bench.board.clock().advance(kEnableDelay - 1);
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 1u);
  bench.board.clock().advance(1);
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 0u);
}

TEST(I2cController, EnableStatusThatNeverSetsKeepsTheBusIdle) {
  sim::BoardConfig config;
  config.i2c.fault = sim::I2cFault::EnableStatusNeverSets;
  I2cBench bench(config);
  // The registers are set by hand because setUp waits for the enable status, which never comes
  // with this fault.
  bench.set(I2cController::kTargetAddress, kFittedPad);
  bench.set(I2cController::kEnable, 1);
  bench.push({0x01 | I2cController::kCommandStop});
  EXPECT_FALSE(bench.i2c().nextEvent(bench.now()).has_value());
  // As many ticks as the clock has in a second, far beyond the enable delay of 4'000.
  bench.board.clock().advance(bench.board.clock().tscHz());
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 0u);
  // The command is accepted but stays in the FIFO. With a working enable it would have gone onto
  // the bus at once and left a level of 0.
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 1u);
  EXPECT_TRUE(bench.i2c().transfers().empty());
}

TEST(I2cController, EnableStatusThatNeverClearsStaysSetAfterDisable) {
  sim::BoardConfig config;
  config.i2c.fault = sim::I2cFault::EnableStatusNeverClears;
  I2cBench bench(config);
  bench.setUp(kFittedPad);
  bench.set(I2cController::kEnable, 0);
  // No event may be promised for a change that will not come; a poller that jumps from event to
  // event would wait for it.
  EXPECT_FALSE(bench.i2c().nextEvent(bench.now()).has_value());
  bench.board.clock().advance(bench.board.clock().tscHz());
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 1u);
}

struct TimingCase {
  const char* name;
  uint32_t control;
  uint64_t byteTicks;
  uint64_t bitTicks;
};

class I2cTiming : public testing::TestWithParam<TimingCase> {};

// One byte with a STOP gives three events: the address, the byte and the STOP. In standard mode
// they fall at 177'150, 354'300 and 373'984 ticks after the push, and after the last there is
// nothing to wait for.
TEST_P(I2cTiming, ByteAndStopTakeTheirBitTimes) {
  const TimingCase& c = GetParam();
  I2cBench bench;
  bench.setUp(kFittedPad, c.control);
  const uint64_t start = bench.now();
  bench.push({0x01 | I2cController::kCommandStop});
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), start + c.byteTicks);  // START and address
  ASSERT_TRUE(bench.jump());
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), start + 2 * c.byteTicks);  // the data byte
  ASSERT_TRUE(bench.jump());
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), start + 2 * c.byteTicks + c.bitTicks);  // STOP
  ASSERT_TRUE(bench.jump());
  EXPECT_EQ(bench.reg(I2cController::kStatus) & I2cController::kStatusActivity, 0u);
  EXPECT_FALSE(bench.i2c().nextEvent(bench.now()).has_value());
}

// The speed is in bits 1 and 2 of the control value: 0x65 holds 2 there, fast mode, and 0x63 holds
// 1, standard mode.
INSTANTIATE_TEST_SUITE_P(Speeds, I2cTiming,
                         testing::Values(TimingCase{"Fast", 0x65, kFastByte, kFastBit},
                                         TimingCase{"Standard", 0x63, kStandardByte, kStandardBit}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(I2cController, SpeedFieldOfZeroOrHighReadsBackAsFast) {
  I2cBench bench;
  // The speed field is 0 here and 3 in 0x67. Both are replaced by 2, which gives 0x65, and the
  // other bits are kept.
  bench.set(I2cController::kControl, 0x61);
  EXPECT_EQ(bench.reg(I2cController::kControl), 0x65u);
  bench.set(I2cController::kControl, 0x67);
  EXPECT_EQ(bench.reg(I2cController::kControl), 0x65u);
  bench.set(I2cController::kEnable, 1);
  bench.set(I2cController::kControl, 0x63);  // ignored while enabled
  EXPECT_EQ(bench.reg(I2cController::kControl), 0x65u);
}

TEST(I2cController, FullTxFifoClearsNotFullAndOverflowIsFlagged) {
  I2cBench bench;
  bench.setUp(kFittedPad);
  bench.push(std::vector<uint32_t>(65, 0x00));  // the first goes onto the bus at once
  // 65 commands less the one on the bus fill the 64 places exactly, which is not yet an overflow.
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 64u);
  EXPECT_EQ(bench.reg(I2cController::kStatus) &
                (I2cController::kStatusTxNotFull | I2cController::kStatusTxEmpty | I2cController::kStatusActivity),
            I2cController::kStatusActivity);
  EXPECT_EQ(bench.reg(I2cController::kRawInterruptStatus) & I2cController::kIntTxOver, 0u);
  bench.push({0x00});
  // The command that found no place is dropped: the level stays at 64 and the overflow bit is
  // latched.
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 64u);
  EXPECT_NE(bench.reg(I2cController::kRawInterruptStatus) & I2cController::kIntTxOver, 0u);
  ASSERT_TRUE(bench.jump());  // the address
  ASSERT_TRUE(bench.jump());  // the first byte; the next one leaves the FIFO
  // The end of the address frees no place, because the byte sent next had already left the FIFO.
  // Only when that byte is done does the following one move up.
  EXPECT_EQ(bench.reg(I2cController::kTxLevel), 63u);
  EXPECT_NE(bench.reg(I2cController::kStatus) & I2cController::kStatusTxNotFull, 0u);
}

// A poller that reads the status and, while it does not change, jumps to the
// controller's next event reaches the received byte at its exact time, and
// the status has not changed one tick earlier.
TEST(I2cController, NextEventLetsAPollerJumpToEachCompletion) {
  I2cBench bench;
  bench.setUp(kFittedPad);
  const uint64_t start = bench.now();
  bench.push({0x01, 0x00, I2cController::kCommandRead | I2cController::kCommandStop});
  int jumps = 0;
  while ((bench.reg(I2cController::kStatus) & I2cController::kStatusRxNotEmpty) == 0) {
    const auto event = bench.i2c().nextEvent(bench.now());
    ASSERT_TRUE(event.has_value());
    // Goes to one tick before the event. The subtraction cannot wrap, as long as the event lies
    // after the present.
    bench.board.clock().advance(*event - 1 - bench.now());
    EXPECT_EQ(bench.reg(I2cController::kStatus) & I2cController::kStatusRxNotEmpty, 0u);
    bench.board.clock().advance(1);
    // Fails the test after too many events, should the byte never arrive.
    ASSERT_LT(++jumps, 10);
  }
  EXPECT_EQ(jumps, 5);  // address, two bytes, repeated start and address, the byte read
  // 225'000 ticks. The byte can be read when its own nine bits are over, without waiting for the
  // STOP.
  EXPECT_EQ(bench.now(), start + 5 * kFastByte);
  EXPECT_EQ(bench.reg(I2cController::kDataCommand), 30u);  // wHIDDescLength, low byte
}

TEST(I2cController, HeldBusEndsWithAStopWhenDisabled) {
  I2cBench bench;
  bench.setUp(kFittedPad);
  bench.push({0x01});  // no STOP: the master holds the bus
  ASSERT_TRUE(bench.jump());
  ASSERT_TRUE(bench.jump());
  // After the address and the byte nothing more is due: with an empty FIFO and no STOP asked for,
  // the bus stays held until the driver acts.
  EXPECT_FALSE(bench.i2c().nextEvent(bench.now()).has_value());
  bench.board.clock().advance(bench.board.clock().tscHz());
  EXPECT_EQ(bench.reg(I2cController::kStatus) & (I2cController::kStatusActivity | I2cController::kStatusMasterActivity),
            I2cController::kStatusActivity | I2cController::kStatusMasterActivity);

  const uint64_t disabled = bench.now();
  bench.set(I2cController::kEnable, 0);
  // The disable first has to release the bus, and the STOP for that takes one bit time.
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), disabled + kFastBit);
  ASSERT_TRUE(bench.jump());
  EXPECT_EQ(bench.reg(I2cController::kStatus) & I2cController::kStatusActivity, 0u);
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 1u);
  // The enable delay starts when the STOP is over, so the status falls 5'000 + 4'000 = 9'000 ticks
  // after the disable.
  EXPECT_EQ(bench.i2c().nextEvent(bench.now()), disabled + kFastBit + kEnableDelay);
  ASSERT_TRUE(bench.jump());
  EXPECT_EQ(bench.reg(I2cController::kEnableStatus), 0u);
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(transfers[0].stopped);
  EXPECT_EQ(transfers[0].end, disabled + kFastBit);
  // The STOP forced by the disable ends the write for the pad as well, which then has its one byte
  // on record.
  EXPECT_EQ(bench.board.touchpad(1).writes(), (std::vector<std::vector<uint8_t>>{{0x01}}));
}

TEST(I2cController, TouchpadFittedWhileOffAnswersAtItsAddress) {
  I2cBench bench;
  bench.board.fitTouchpad(
      {kMissingPad, 0x0020, sim::MakeHidDescriptor(0x06CB, 0x7F8F, 0x0020), sim::TouchpadFitting::Fitted});
  EXPECT_EQ(bench.board.touchpadCount(), 2u);  // took the place of the one not fitted
  bench.setUp(kMissingPad);
  std::vector<uint32_t> commands = DescriptorRead();
  // This pad keeps its descriptor at register 0x0020 and not at 0x0001, so the low byte of the
  // register number is replaced.
  commands[0] = 0x20;
  bench.push(commands);
  bench.drain();
  ASSERT_EQ(bench.reg(I2cController::kRxLevel), 30u);
  // Each read pops a byte. Twenty are thrown away to reach the vendor id, which is at offset 20 of
  // the descriptor.
  for (int i = 0; i < 20; ++i) bench.reg(I2cController::kDataCommand);
  EXPECT_EQ(bench.reg(I2cController::kDataCommand) | bench.reg(I2cController::kDataCommand) << 8, 0x06CBu);
}

TEST(I2cController, ControllerChangedWhileOffComesUpAfreshWithItsNewConfiguration) {
  I2cBench bench;
  bench.setUp(kFittedPad);
  bench.push({0x01 | I2cController::kCommandStop});
  bench.drain();

  // A copy, so the board keeps its present controller until the change is handed over.
  sim::I2cControllerConfig changed = bench.board.config().i2c;
  changed.bar = 0xFE030000;
  bench.board.setI2cController(changed);
  sim::Bus& bus = bench.board.bus();
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kConfig + 0x10), 0xFE030004u);
  // The old window must stop answering once the BAR has moved.
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kBase), 0xFFFFFFFFu);
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, 0xFE030000 + I2cController::kControl), 0x7Du);  // reset value again
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, 0xFE030000 + I2cController::kEnableStatus), 0u);
  EXPECT_EQ(bench.i2c().transfers().size(), 1u);  // the record stays

  changed.presence = sim::I2cPresence::Absent;
  bench.board.setI2cController(changed);
  // With the controller absent both its configuration space and the moved window are gone.
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kConfig), 0xFFFFFFFFu);
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, 0xFE030000), 0xFFFFFFFFu);
}

// Each speed runs on its own pair of counts: what the other pair holds
// changes nothing, whatever reset or earlier firmware left there.
TEST(I2cController, TheSelectedSpeedAloneTimesTheBus) {
  struct Case {
    const char* name;
    uint32_t control;
    uint32_t otherHigh, otherLow;  // written to the pair the speed does not use
    uint64_t sclHz;
    uint64_t byteTicks;
  };
  const Case cases[] = {
      {"standard, fast pair tiny", 0x63, 1, 1, 101'608, kStandardByte},
      {"standard, fast pair huge", 0x63, 0xFFFF, 0xFFFF, 101'608, kStandardByte},
      {"fast, standard pair tiny", 0x65, 1, 1, 400'000, kFastByte},
      {"fast, standard pair huge", 0x65, 0xFFFF, 0xFFFF, 400'000, kFastByte},
  };
  for (const Case& c : cases) {
    I2cBench bench;
    const bool standard = c.control == 0x63;
    bench.setUp(kFittedPad, c.control);
    // setUp left the controller enabled, so it is switched off and the delay waited out before the
    // counts change, and the same again after switching on. The wait makes sure the status follows
    // the new setting.
    bench.set(I2cController::kEnable, 0);
    bench.board.clock().advance(kEnableDelay);
    bench.set(standard ? I2cController::kFsSclHigh : I2cController::kSsSclHigh, c.otherHigh);
    bench.set(standard ? I2cController::kFsSclLow : I2cController::kSsSclLow, c.otherLow);
    bench.set(I2cController::kEnable, 1);
    bench.board.clock().advance(kEnableDelay);
    ASSERT_EQ(bench.reg(I2cController::kEnableStatus), 1u) << c.name;
    // The rate is cut to whole hertz: 120 MHz / 1181 is 101'608.8 and reads 101'608, while 120 MHz
    // / 300 is 400'000 exactly.
    EXPECT_EQ(bench.i2c().sclHz(), c.sclHz) << c.name;
    const uint64_t start = bench.now();
    bench.push({0x01 | I2cController::kCommandStop});
    EXPECT_EQ(bench.i2c().nextEvent(bench.now()), start + c.byteTicks) << c.name;
    bench.drain();
    ASSERT_EQ(bench.i2c().transfers().size(), 1u) << c.name;
    EXPECT_EQ(bench.i2c().transfers()[0].sclHz, c.sclHz) << c.name;
    EXPECT_TRUE(bench.i2c().transfers()[0].acknowledged) << c.name;
  }
}

// Fast mode on the reset counts runs at 591 kHz: the touchpad, made for
// 400 kHz at most, does not see its address.
TEST(I2cController, FastModeOnTheResetCountsIsTooFastForTheTouchpad) {
  I2cBench bench;
  // The last argument leaves the fast-mode counts unwritten, so the reset values time the bus.
  bench.setUp(kFittedPad, 0x65, false);
  EXPECT_EQ(bench.reg(I2cController::kFsSclHigh), 0x3Cu);
  EXPECT_EQ(bench.reg(I2cController::kFsSclLow), 0x82u);
  // The high phase is 60 + 12 and the low phase 130 + 1, together 203 input clocks.
  EXPECT_EQ(bench.i2c().sclHz(), 591'133u);
  bench.push(DescriptorRead());
  bench.drain();
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_FALSE(transfers[0].acknowledged);
  EXPECT_TRUE(transfers[0].aborted);
  EXPECT_EQ(transfers[0].sclHz, 591'133u);
  // The pad missed its address, so it has neither a write on record nor a byte read from it.
  EXPECT_TRUE(bench.board.touchpad(1).writes().empty());
  EXPECT_EQ(bench.board.touchpad(1).bytesRead(), 0u);
}

// The masked status (0x2C) is the raw one (0x34) through the mask (0x30),
// which starts as earlier firmware left it.
TEST(I2cController, TheMaskEarlierFirmwareLeftHidesTheAbortFromTheMaskedStatusOnly) {
  struct Case {
    uint32_t mask;
    bool abortInMasked;
  };
  // The abort is bit 6, 0x40. 0x8FF and 0x040 contain it; 0x000 and 0xFBF do not, the latter
  // having every other bit of the low twelve set.
  const Case cases[] = {{0x8FF, true}, {0x000, false}, {0x040, true}, {0xFBF, false}};
  for (const Case& c : cases) {
    sim::BoardConfig config;
    config.i2c.interruptMask = c.mask;
    I2cBench bench(config);
    // Read before the set-up, which leaves the mask alone, so the board's value is still in force
    // when the abort comes.
    EXPECT_EQ(bench.reg(I2cController::kInterruptMask), c.mask) << c.mask;
    bench.setUp(kMissingPad);
    bench.push({0x20, 0x00 | I2cController::kCommandStop});
    bench.drain();
    EXPECT_NE(bench.reg(I2cController::kRawInterruptStatus) & I2cController::kIntTxAbort, 0u) << c.mask;
    EXPECT_EQ((bench.reg(I2cController::kInterruptStatus) & I2cController::kIntTxAbort) != 0, c.abortInMasked)
        << c.mask;
    // Compares the whole register, so the other interrupt bits have to go through the mask as
    // well.
    EXPECT_EQ(bench.reg(I2cController::kInterruptStatus),
              bench.reg(I2cController::kRawInterruptStatus) & c.mask) << c.mask;
    // The mask is the driver's to write; a reset brings back the board's.
    bench.set(I2cController::kInterruptMask, 0x8FF);
    EXPECT_EQ(bench.reg(I2cController::kInterruptMask), 0x8FFu) << c.mask;
    // Setting the controller again, even with the same configuration, resets it and undoes the
    // driver's mask.
    bench.board.setI2cController(config.i2c);
    EXPECT_EQ(bench.reg(I2cController::kInterruptMask), c.mask) << c.mask;
  }
}

// A BAR above 4 GiB: both halves in the 64-bit BAR, the window there and
// nowhere at its low half.
TEST(I2cController, ABarAbove4GiBIsAWhole64BitBar) {
  sim::BoardConfig config;
  config.i2c.bar = 0x1'0001'0000;
  sim::Board board(config);
  sim::Bus& bus = board.bus();
  // The low half 0x00010000 with the type bits 4; the high half, 1, is in the dword after it.
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kConfig + 0x10), 0x00010004u);
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, kConfig + 0x14), 0x1u);
  EXPECT_EQ(bus.peek(sim::Space::Memory, 4, 0x1'0001'0000 + I2cController::kControl), 0x7Du);
  EXPECT_EQ(bus.deviceName(sim::Space::Memory, 0x1'0001'0000), "i2c1");
  // This address would answer if the BAR were cut to 32 bits on the way.
  EXPECT_EQ(bus.deviceName(sim::Space::Memory, 0x10000), "");
  EXPECT_EQ(board.i2c().base(), 0x1'0001'0000u);
}

// What the firmware gave an aborted transfer to write and the bus never
// carried: the byte whose address went unanswered, what the abort flushed,
// and what came while the abort stood.
TEST(I2cController, AnAbortedTransferKeepsTheBytesItNeverSent) {
  I2cBench bench;
  bench.setUp(kMissingPad);
  // The read command carries no data byte, so it leaves nothing in the unsent list.
  bench.push({0x05, 0x00, 0x3D, I2cController::kCommandRead});
  bench.drain();
  bench.push({0x03, 0x06 | I2cController::kCommandStop, I2cController::kCommandRead});
  const auto& transfers = bench.i2c().transfers();
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_TRUE(transfers[0].written.empty());
  // The order is that of the pushes: 0x05 was waiting for its address, 0x00 and 0x3D were flushed,
  // and 0x03 and 0x06 came while the abort stood. The STOP flag is not part of the byte.
  EXPECT_EQ(transfers[0].unsent, (std::vector<uint8_t>{0x05, 0x00, 0x3D, 0x03, 0x06}));
  // From here on pushed bytes belong to a new transfer; without this read 0x07 would join the five
  // above.
  bench.reg(I2cController::kClearTxAbort);
  bench.push({0x07 | I2cController::kCommandStop});  // a new transfer, unanswered too: its own byte
  bench.drain();
  ASSERT_EQ(bench.i2c().transfers().size(), 2u);
  EXPECT_EQ(bench.i2c().transfers()[0].unsent.size(), 5u);
  EXPECT_EQ(bench.i2c().transfers()[1].unsent, (std::vector<uint8_t>{0x07}));
}

}  // namespace
