// Timing: the PIT measurement at the access level, and TSC busy waits.
#include <gtest/gtest.h>

#include <algorithm>

#include "dxe/timing.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using namespace expect;
using dxe_testing::DxeBoard;
using sim::AccessKind;
using sim::CpuOp;

bool IsTscRead(const sim::Access& a) {
  return a.kind == AccessKind::Cpu && a.address == static_cast<uint64_t>(CpuOp::ReadTsc);
}

// The measurement around its poll: what comes before the first TSC read and
// after the second, and the poll between them.
struct Measurement {
  std::vector<sim::Access> before, poll, after;
};

Measurement Split(const std::vector<sim::Access>& log) {
  const auto first = std::find_if(log.begin(), log.end(), IsTscRead);
  const auto second = std::find_if(first + 1, log.end(), IsTscRead);
  EXPECT_NE(second, log.end());
  return {{log.begin(), first}, {first + 1, second}, {second + 1, log.end()}};
}

std::vector<Step> MeasurementStart(bool interruptsOn, uint8_t port61) {
  std::vector<Step> steps = {Cpu(CpuOp::ReadFlags, interruptsOn ? 0x202 : 0x2)};
  if (interruptsOn) steps.push_back(Cpu(CpuOp::InterruptsOff));
  for (const Step& s : std::vector<Step>{
           IoRead8(0x61, port61), IoWrite8(0x43, 0xE8), IoRead8(0x42),
           IoWrite8(0x61, static_cast<uint8_t>((port61 & 0xFD) | 0x01)), IoWrite8(0x43, 0xB0), IoWrite8(0x42, 0xA9),
           IoWrite8(0x42, 0x04), IoRead8(0x61)}) {
    steps.push_back(s);
  }
  return steps;
}

struct PitCase {
  const char* name;
  uint8_t counter2Control;  // what earlier firmware left
  uint8_t status;           // the status byte that gives, output and null-count bits aside
  bool interruptsOn;
  uint8_t port61;                // the writable bits as earlier firmware left them
  std::vector<Step> reloadCount;  // after the control word is rebuilt
};

TEST(CalibrateTscWithPit, MeasuresOneMillisecondAndGivesCounterTwoAndPort61Back) {
  const PitCase cases[] = {
      {"square wave for the speaker", 0xB6, 0x36, true, 0x03, {IoWrite8(0x42, 0x00), IoWrite8(0x42, 0x05)}},
      {"one-shot, interrupts off", 0xB0, 0x30, false, 0x00, {}},
      {"rate generator, low byte only", 0x94, 0x14, true, 0x0C, {}},
  };
  for (const PitCase& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.pit.counter2Control = c.counter2Control;
    DxeBoard board(config);
    board->cpu().interruptsEnabled = c.interruptsOn;
    board->bus().poke(sim::Space::Io, 1, 0x61, c.port61);
    const size_t mark = board.mark();

    const uint64_t hz = board_dxe::CalibrateTscWithPit();
    EXPECT_NEAR(static_cast<double>(hz), 2e9, 2e9 * 0.002) << c.name;

    const Measurement m = Split(dxe_testing::Unrolled(board.all(mark)));
    // Port 0x61 reads back with OUT2 as the counter left it, and that whole
    // byte is what gets written back.
    const size_t port61Read = c.interruptsOn ? 2 : 1;
    ASSERT_GT(m.before.size(), port61Read + 2);
    const auto found = static_cast<uint8_t>(m.before[port61Read].value);
    EXPECT_EQ(found & 0x0F, c.port61) << c.name;
    EXPECT_TRUE(Matches(m.before, MeasurementStart(c.interruptsOn, found))) << c.name;
    EXPECT_EQ(m.before[port61Read + 2].value & 0x3F, c.status) << c.name;
    ASSERT_FALSE(m.poll.empty());
    for (const sim::Access& a : m.poll) {
      EXPECT_TRUE(a.kind == AccessKind::IoRead && a.address == 0x61) << c.name << ": " << sim::FormatAccess(a);
    }
    EXPECT_NE(m.poll.back().value & 0x20, 0u) << c.name;
    std::vector<Step> restore = {IoWrite8(0x43, c.counter2Control)};
    restore.insert(restore.end(), c.reloadCount.begin(), c.reloadCount.end());
    restore.push_back(IoWrite8(0x61, found));
    if (c.interruptsOn) restore.push_back(Cpu(CpuOp::InterruptsOn));
    EXPECT_TRUE(Matches(m.after, restore)) << c.name;
    EXPECT_EQ(board->pit().port61() & 0x0F, c.port61) << c.name;
    EXPECT_EQ(board->cpu().interruptsEnabled, c.interruptsOn) << c.name;
  }
}

TEST(CalibrateTscWithPit, ADeadPitEndsTheMeasurementWithZeroAndStillRestoresEverything) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.pit.fault = sim::PitFault::OutputNeverRises;
  DxeBoard board(config);
  board->cpu().interruptsEnabled = true;
  const size_t mark = board.mark();
  const uint64_t start = board->clock().now();

  EXPECT_EQ(board_dxe::CalibrateTscWithPit(), 0u);
  const Measurement m = Split(dxe_testing::Unrolled(board.all(mark)));
  EXPECT_EQ(m.poll.size(), board_dxe::PIT_POLL_LIMIT);
  EXPECT_TRUE(Matches(m.after, {IoWrite8(0x43, 0xB6), IoWrite8(0x42, 0x00), IoWrite8(0x42, 0x05),
                                IoWrite8(0x61, 0x00), Cpu(CpuOp::InterruptsOn)}));
  EXPECT_TRUE(board->cpu().interruptsEnabled);
  // A million port reads of about a microsecond each: a second, not more.
  const double seconds = static_cast<double>(board->clock().now() - start) / 2e9;
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 1.2);
}

TEST(TscDelays, WaitTscTicksReturnsOnlyOnceTheTscIsPastTheEnd) {
  for (uint64_t ticks : {0ULL, 1ULL, 1000ULL, 20'000'000ULL}) {
    DxeBoard board;
    const uint64_t start = board->clock().now();
    board_dxe::WaitTscTicks(ticks);
    const auto log = board.all();
    ASSERT_FALSE(log.empty());
    ASSERT_TRUE(IsTscRead(log.front()));
    // The read that ended the wait came after start + ticks; a fast-forwarded
    // wait overshoots by at most a thousandth or one poll.
    const uint64_t waited = board->clock().now() - log.front().value;
    EXPECT_GT(waited, ticks) << ticks;
    EXPECT_LE(waited, ticks + std::max<uint64_t>(ticks / 1000, 100)) << ticks;
    EXPECT_GE(board->clock().now(), start + ticks) << ticks;
  }
}

TEST(TscDelays, DelayMicrosecondsWaitsFrequencyTimesMicrosecondsOverAMillion) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.tscHz = 2'400'000'000;
  DxeBoard board(config);
  board_dxe::TscFrequency = 2'400'000'000;
  const uint64_t start = board->clock().now();
  EXPECT_EQ(board_dxe::DelayMicroseconds(4'000'000), 4'000'000u);
  const uint64_t waited = board->clock().now() - start;
  EXPECT_GT(waited, 9'600'000'000u);
  EXPECT_LT(waited, 9'600'000'000u + 9'600'000'000u / 1000);  // overshoot of a fast-forwarded wait
  // Fast-forwarded: a handful of log entries, not hundreds of millions.
  EXPECT_LT(board->log().size(), 10'000u);
}

TEST(TscDelays, WithoutAFrequencyADelayIsAlmostNone) {
  DxeBoard board;
  const uint64_t start = board->clock().now();
  board_dxe::DelayMicroseconds(4'000'000);
  EXPECT_LT(board->clock().now() - start, 1000u);
}

}  // namespace
