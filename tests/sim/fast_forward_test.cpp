// Fast-forwarded busy waits: TSC delays end on time at little host cost, a
// polled register is seen changing exactly when its device changes it, loops
// that nothing will end keep the time of their accesses, and the log tells a
// fast-forwarded wait as one Repeat entry between unchanged accesses.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/backend/host/hw_backend.h"
#include "sim/cores/smm_core.h"
#include "tests/support/board_fixture.h"
#include "tests/support/protocol_sequences.h"

namespace {

using sim::AccessKind;
using testing_support::AttachedBoard;

constexpr uint16_t kTimedPort = 0x300;
constexpr uint64_t kTimedMmio = 0x40000000;  // nothing else answers there on a bare board
constexpr uint16_t kEcStatus = 0x25D;
constexpr uint16_t kDelayPort = 0xED;

// A status register that its device changes on its own at a set time, as a
// controller does when a transfer ends.
class TimedRegister : public sim::Device {
 public:
  TimedRegister(const sim::VirtualClock& clock, uint64_t changeAt, uint64_t before, uint64_t after)
      : clock_(clock), changeAt_(changeAt), before_(before), after_(after) {}
  uint64_t read(uint64_t, unsigned) override { return clock_.now() >= changeAt_ ? after_ : before_; }
  void write(uint64_t, unsigned, uint64_t) override {}
  std::optional<uint64_t> nextEvent(uint64_t now) const override {
    return now < changeAt_ ? std::optional<uint64_t>(changeAt_) : std::nullopt;
  }

 private:
  const sim::VirtualClock& clock_;
  uint64_t changeAt_, before_, after_;
};

// Module-side loops, made of the host backend's primitives as firmware makes them.
struct TscWait {
  uint64_t start;
  uint64_t end;  // the TSC value that ended the wait
  uint64_t polls;
};

TscWait WaitTicks(uint64_t ticks, const std::function<void()>& eachPoll = {}) {
  const uint64_t start = hw::ReadTsc();
  uint64_t now = start;
  uint64_t polls = 0;
  while ((now = hw::ReadTsc()) - start < ticks) {
    if (eachPoll) eachPoll();
    hw::CpuPause();
    ++polls;
  }
  return {start, now, polls};
}

// The platform layer's EC wait: a delay write and a status read per poll, bounded by count.
uint32_t PollEcStatus(uint32_t limit) {
  uint32_t polls = 0;
  while (polls < limit) {
    hw::Out8(kDelayPort, 0);
    ++polls;
    if ((hw::In8(kEcStatus) & 0x02) == 0) break;
  }
  return polls;
}

size_t RepeatEntries(const std::vector<sim::Access>& log) {
  return static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const sim::Access& a) { return a.isRepeat(); }));
}

uint64_t PollPeriod(sim::Board& board) {
  return board.clock().costTicks(sim::CostClass::ReadTsc) + board.clock().costTicks(sim::CostClass::Pause);
}

// --- TSC delays -------------------------------------------------------------

struct TscWaitCase {
  const char* name;
  uint64_t nanoseconds;
};

class FastForwardedTscWait : public ::testing::TestWithParam<TscWaitCase> {};

TEST_P(FastForwardedTscWait, EndsWithinATenthOfAPercentOrOnePoll) {
  AttachedBoard board;
  const uint64_t ticks = board->clock().ticksFromNanoseconds(GetParam().nanoseconds);
  const TscWait wait = WaitTicks(ticks);
  const uint64_t overshoot = wait.end - wait.start - ticks;
  EXPECT_LE(overshoot, std::max(ticks / 1000, PollPeriod(*board))) << "ended " << overshoot << " ticks late";
  EXPECT_EQ(board->clock().now(), wait.end + board->clock().costTicks(sim::CostClass::ReadTsc));
}

INSTANTIATE_TEST_SUITE_P(Delays, FastForwardedTscWait,
                         ::testing::Values(TscWaitCase{"TenMicroseconds", 10'000},
                                           TscWaitCase{"HundredMicroseconds", 100'000},
                                           TscWaitCase{"OneMillisecond", 1'000'000},
                                           TscWaitCase{"FourSeconds", 4'000'000'000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastForward, AFourSecondDelayIsOneRepeatEntryAndFewPolls) {
  AttachedBoard board;
  const TscWait wait = WaitTicks(4 * board->clock().tscHz());
  EXPECT_LT(wait.polls, 100'000u);

  const auto log = board.all();
  EXPECT_LT(log.size(), 16u);
  ASSERT_EQ(RepeatEntries(log), 1u);
  const auto repeat = std::find_if(log.begin(), log.end(), [](const sim::Access& a) { return a.isRepeat(); });
  EXPECT_EQ(repeat->repeatPeriod(), 2u) << "a TSC read and a pause";
  EXPECT_EQ(repeat->module, board->log().moduleId("test"));
  // The Repeat entry stands for every access between the cycles logged one by one and the end.
  EXPECT_EQ(expect::Unrolled(log).size(), 2 * wait.polls + 2);
  EXPECT_EQ(repeat->repeatEnd(), board->clock().now()) << "the wait's last TSC read is inside the run";
  EXPECT_GT(board->clock().skippedTicks(), 3 * board->clock().tscHz());
  EXPECT_EQ(board->bus().waitWatch().stats().runs, 1u);
}

// Without any jump (a wait too short for one) the log unrolls into exactly
// the accesses made without fast-forwarding, and the accesses around the run
// carry the same values.
TEST(FastForward, UnrollsIntoTheSameAccessesAsWithoutFastForwarding) {
  const auto run = [](bool fastForward) {
    AttachedBoard board;
    board->bus().waitWatch().setEnabled(fastForward);
    board->cmos().setByte(0x90, 0x5A);
    hw::Out8(0x72, 0x91);
    WaitTicks(board->clock().ticksFromNanoseconds(10'000));
    hw::Out8(0x72, 0x90);
    hw::In8(0x73);
    return std::make_pair(board.all(), board->clock().now());
  };
  const auto [withLog, withEnd] = run(true);
  const auto [withoutLog, withoutEnd] = run(false);
  EXPECT_EQ(RepeatEntries(withLog), 1u);
  EXPECT_EQ(RepeatEntries(withoutLog), 0u);
  EXPECT_EQ(withEnd, withoutEnd);

  std::vector<expect::Step> expected;
  for (const sim::Access& a : withoutLog) {
    const bool tsc = a.kind == AccessKind::Cpu && a.address == static_cast<uint64_t>(sim::CpuOp::ReadTsc);
    expected.push_back({a.kind, a.width, a.address, tsc ? std::nullopt : std::optional<uint64_t>(a.value)});
  }
  EXPECT_TRUE(expect::Matches(withLog, expected));
  EXPECT_EQ(withLog.back().value, 0x5Au) << "the access after the run reads what it read without";
}

// --- Polled registers -------------------------------------------------------

struct PolledRegisterCase {
  const char* name;
  sim::Space space;
  bool pauses;  // a pause after each read
};

class PolledRegister : public ::testing::TestWithParam<PolledRegisterCase> {};

TEST_P(PolledRegister, SeesTheChangeExactlyWhenTheDeviceMakesIt) {
  const PolledRegisterCase& c = GetParam();
  AttachedBoard board;
  const uint64_t changeAt = board->clock().tscHz();  // one second from now
  const uint64_t address = c.space == sim::Space::Io ? kTimedPort : kTimedMmio;
  TimedRegister reg(board->clock(), changeAt, 0x01, 0x00);
  board->bus().map(c.space, address, address + 3, reg, "timed");

  uint64_t polls = 0;
  const auto busy = [&] { return (c.space == sim::Space::Io ? hw::In8(kTimedPort) : hw::Load32(kTimedMmio)) & 1; };
  while (busy()) {
    if (c.pauses) hw::CpuPause();
    ++polls;
  }
  EXPECT_LT(polls, 10u);

  const auto log = board.all();
  ASSERT_GE(log.size(), 2u);
  const sim::Access& repeat = log[log.size() - 2];
  const sim::Access& last = log.back();
  ASSERT_TRUE(repeat.isRepeat());
  EXPECT_EQ(repeat.repeatEnd(), changeAt);
  EXPECT_FALSE(last.isRepeat()) << "the read that sees the change is logged on its own";
  EXPECT_TRUE(last.isRead());
  EXPECT_EQ(last.address, address);
  EXPECT_EQ(last.time, changeAt);
  EXPECT_EQ(last.value, 0u);
}

INSTANTIATE_TEST_SUITE_P(Registers, PolledRegister,
                         ::testing::Values(PolledRegisterCase{"Port", sim::Space::Io, false},
                                           PolledRegisterCase{"Mmio", sim::Space::Memory, false},
                                           PolledRegisterCase{"PortWithPause", sim::Space::Io, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A dead EC: nothing will ever clear IBF, so the wait is bounded by its own
// count and takes the time of its accesses, as on hardware.
struct DeadEcCase {
  const char* name;
  bool absent;
  sim::EcFault fault;
};

class DeadEcWait : public ::testing::TestWithParam<DeadEcCase> {};

TEST_P(DeadEcWait, KeepsTheTimeOfEveryPoll) {
  const DeadEcCase& c = GetParam();
  sim::BoardConfig config;
  config.ecFault = c.fault;
  if (c.absent) config.absent.insert(sim::DeviceKind::Ec);
  AttachedBoard board(config);
  if (!c.absent) hw::Out8(0x25D, 0xC8);  // the stuck EC took no byte after this one
  const uint64_t start = board->clock().now();
  const size_t mark = board.mark();

  constexpr uint32_t kLimit = 500'000;
  EXPECT_EQ(PollEcStatus(kLimit), kLimit);
  EXPECT_EQ(board->clock().now() - start, kLimit * 2 * board->clock().costTicks(sim::CostClass::PortIo));
  EXPECT_EQ(board->clock().skippedTicks(), 0u);
  const auto log = board.all(mark);
  EXPECT_LT(log.size(), 16u);
  EXPECT_EQ(expect::CountAccesses(log, AccessKind::IoRead, kEcStatus), kLimit);
  EXPECT_EQ(board->delayPort().writes(), kLimit);
}

INSTANTIATE_TEST_SUITE_P(Faults, DeadEcWait,
                         ::testing::Values(DeadEcCase{"Absent", true, sim::EcFault::None},
                                           DeadEcCase{"IbfStuck", false, sim::EcFault::IbfStuck}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FastForward, AnEcWaitJumpsToTheByteBeingTaken) {
  sim::BoardConfig config;
  config.ecLatencyNs = 200'000;  // long enough for the wait to be recognised
  AttachedBoard board(config);
  hw::Out8(0x25D, 0xC8);
  const uint64_t taken = *board->ec().busyUntil();
  const uint32_t polls = PollEcStatus(500'000);
  EXPECT_LT(polls, 10u);
  const auto log = board.all();
  // The wait moved so that a status read, after its poll's delay write, comes right as the EC takes the byte.
  EXPECT_EQ(log.back().time, taken);
  EXPECT_EQ(log.back().address, kEcStatus);
  EXPECT_EQ(log.back().value, 0u);
}

// --- What stops fast-forwarding ----------------------------------------------

struct EffectCase {
  const char* name;
  std::function<void()> eachPoll;
  bool fastForwarded;
  uint64_t waitNs = 5'000'000;  // long enough for the first jump of a poll with a port access
};

class AccessInTheLoop : public ::testing::TestWithParam<EffectCase> {};

TEST_P(AccessInTheLoop, FastForwardsOnlyWhenItHasNoEffect) {
  const EffectCase& c = GetParam();
  AttachedBoard board;
  const uint64_t ticks = board->clock().ticksFromNanoseconds(c.waitNs);
  const TscWait wait = WaitTicks(ticks, c.eachPoll);
  const auto log = board.all();
  if (c.fastForwarded) {
    EXPECT_GE(RepeatEntries(log), 1u);
    EXPECT_GT(board->clock().skippedTicks(), 0u);
  } else {
    EXPECT_EQ(RepeatEntries(log), 0u);
    EXPECT_EQ(board->clock().skippedTicks(), 0u);
    EXPECT_GT(log.size(), 3 * wait.polls) << "every access logged on its own";
  }
  EXPECT_GE(wait.end - wait.start, ticks);
}

INSTANTIATE_TEST_SUITE_P(Accesses, AccessInTheLoop,
                         ::testing::Values(EffectCase{"PostCodeWrite", [] { hw::Out8(0x80, 0x55); }, false},
                                           EffectCase{"CmosIndexWrite", [] { hw::Out8(0x72, 0x10); }, false},
                                           EffectCase{"EcDataRead", [] { hw::In8(0x25C); }, false},
                                           EffectCase{"InterruptsToggled",
                                                      [] {
                                                        hw::EnableInterrupts();
                                                        hw::DisableInterrupts();
                                                      },
                                                      false, 200'000},
                                           EffectCase{"InterruptsAlreadyOff", [] { hw::DisableInterrupts(); }, true,
                                                      200'000},
                                           EffectCase{"DelayWrite", [] { hw::Out8(kDelayPort, 0); }, true},
                                           EffectCase{"StatusRead", [] { hw::In8(kEcStatus); }, true},
                                           EffectCase{"NothingAnswers", [] { hw::Out8(0x3F0, 1); }, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Events the wait must not pass --------------------------------------------

// A TSC wait may jump, but never over a device's next event: some TSC read
// of the loop lands right on it.
TEST(FastForward, ATscWaitStopsAtADevicesEvent) {
  AttachedBoard board;
  const uint64_t changeAt = board->clock().tscHz() / 3;
  TimedRegister reg(board->clock(), changeAt, 0x01, 0x00);
  board->bus().map(sim::Space::Io, kTimedPort, kTimedPort, reg, "timed");
  std::vector<uint64_t> seen;
  const uint64_t start = hw::ReadTsc();
  while (true) {
    const uint64_t now = hw::ReadTsc();
    seen.push_back(now);
    if (now - start >= board->clock().tscHz()) break;
    hw::CpuPause();
  }
  EXPECT_GT(board->clock().skippedTicks(), 0u);
  const auto after = std::lower_bound(seen.begin(), seen.end(), changeAt);
  ASSERT_NE(after, seen.end());
  EXPECT_EQ(*after, changeAt);
}

struct SmiRig {
  AttachedBoard board;
  sim::SmmCore core{*board, {}};
};

TEST(FastForward, AnSmiDueAtATimeFindsTheWaitThere) {
  SmiRig rig;
  sim::Board& board = *rig.board;
  const uint64_t due = board.clock().tscHz() / 2;
  rig.core.raiseAt({std::nullopt, due}, [&] { rig.core.pressPowerButton(); });
  // A loop that polls a status register that nothing answers, up to a TSC deadline.
  const uint64_t start = hw::ReadTsc();
  while (hw::ReadTsc() - start < board.clock().tscHz()) hw::In8(kEcStatus + 0x100);
  ASSERT_EQ(rig.core.smis().size(), 1u);
  const uint64_t cycle =
      board.clock().costTicks(sim::CostClass::ReadTsc) + board.clock().costTicks(sim::CostClass::PortIo);
  EXPECT_GE(rig.core.smis()[0].time, due);
  EXPECT_LE(rig.core.smis()[0].time, due + cycle);
}

TEST(FastForward, SmiTriggersByLogSizeStillFire) {
  SmiRig rig;
  sim::Board& board = *rig.board;
  const size_t mark = board.log().size();
  constexpr size_t kFireAt = 20;  // well after the polls have become one Repeat entry
  size_t firedAtPoll = 0;
  uint32_t polls = 0;
  rig.core.raiseAt({mark + kFireAt, std::nullopt}, [&] {
    firedAtPoll = polls;
    rig.core.pressPowerButton();
  });
  // Polls of a register nothing answers, then other work that is logged access by access.
  for (; polls < 1000; ++polls) {
    hw::Out8(kDelayPort, 0);
    hw::In8(kEcStatus + 0x100);
  }
  for (int i = 0; i < 30; ++i) hw::Out8(0x80, static_cast<uint8_t>(i));
  ASSERT_EQ(rig.core.smis().size(), 1u);
  EXPECT_EQ(firedAtPoll, 1000u) << "the log reached the size only after the polls";
  EXPECT_EQ(expect::CountAccesses(rig.board.all(mark), AccessKind::IoRead, kEcStatus + 0x100), 1000u);
}

TEST(FastForward, AnSmiInsideTheWaitIsLoggedBetweenTwoRuns) {
  SmiRig rig;
  sim::Board& board = *rig.board;
  const size_t mark = board.log().size();
  // The SMI arrives right as the first run's Repeat entry is made.
  rig.core.raiseAt({mark + 9, std::nullopt}, [&] {
    rig.core.pressPowerButton();
    hw::Out8(0x80, 0xAA);  // stands for the SMI handler's own access
  });
  for (int i = 0; i < 100; ++i) {
    hw::Out8(kDelayPort, 0);
    hw::In8(kEcStatus + 0x100);
  }
  const auto log = rig.board.all(mark);
  ASSERT_EQ(rig.core.smis().size(), 1u);
  EXPECT_EQ(RepeatEntries(log), 2u);
  ASSERT_GT(log.size(), 9u);
  EXPECT_TRUE(log[8].isRepeat());
  EXPECT_EQ(log[9].kind, AccessKind::IoWrite);
  EXPECT_EQ(log[9].address, 0x80u);
  EXPECT_EQ(expect::CountAccesses(log, AccessKind::IoRead, kEcStatus + 0x100), 100u);
  EXPECT_EQ(expect::CountAccesses(log, AccessKind::IoWrite, kDelayPort), 100u);
}

// --- The EC's events --------------------------------------------------------

struct EcEventCase {
  const char* name;
  sim::EcFault fault;
  std::vector<std::optional<uint64_t>> eventsAfter;  // next event asked at 200, 300 and 400
};

class EcNextEvent : public ::testing::TestWithParam<EcEventCase> {};

// A RAM read's last address byte is written at 200 with a latency of 100:
// IBF clears at 300 and the answer is ready at 400, unless a fault stops it.
TEST_P(EcNextEvent, IsWhenTheByteIsTakenAndWhenTheAnswerIsReady) {
  sim::VirtualClock clock;
  sim::EcDevice ec(clock, {100, GetParam().fault, 0});
  ec.write(0x25D, 1, 0x80);
  clock.advance(100);
  ec.write(0x25C, 1, 0x08);
  clock.advance(100);
  ec.write(0x25C, 1, 0x30);
  std::vector<std::optional<uint64_t>> events;
  for (uint64_t at : {200, 300, 400}) events.push_back(ec.nextEvent(at));
  EXPECT_EQ(events, GetParam().eventsAfter);
  EXPECT_TRUE(ec.accessHasEffect(0x25C, 1, false)) << "a data read takes the answer";
  EXPECT_FALSE(ec.accessHasEffect(0x25D, 1, false));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EcNextEvent,
    ::testing::Values(EcEventCase{"None", sim::EcFault::None, {300, 400, std::nullopt}},
                      EcEventCase{"ObfNeverSet", sim::EcFault::ObfNeverSet, {300, std::nullopt, std::nullopt}},
                      EcEventCase{"IbfStuck", sim::EcFault::IbfStuck, {std::nullopt, std::nullopt, std::nullopt}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Reading the log --------------------------------------------------------

// A Repeat entry repeats the accesses before it as the log tells them, so a
// run whose cycle contains an earlier run unrolls through it.
TEST(RepeatEntry, UnrollsThroughAnEarlierRepeatEntry) {
  using sim::Access;
  const auto read = [](uint64_t port, uint64_t value) { return Access{0, port, value, 1, AccessKind::IoRead, 1}; };
  const std::vector<Access> log = {
      read(0x10, 1), Access{5, 2, 9, 1, AccessKind::Repeat, 1},   // the read twice more
      read(0x20, 2), Access{9, 5, 20, 1, AccessKind::Repeat, 4},  // the last four accesses, five more
  };
  std::vector<uint64_t> ports;
  size_t standIns = 0;
  sim::ForEachAccess(log, [&](const Access& a, bool standIn) {
    ports.push_back(a.address);
    standIns += standIn;
  });
  EXPECT_EQ(ports, (std::vector<uint64_t>{0x10, 0x10, 0x10, 0x20, 0x10, 0x10, 0x10, 0x20, 0x10}));
  EXPECT_EQ(standIns, 7u);
}

// Counting by cycle gives what unrolling every access gives, for runs that
// stop anywhere in their cycle and runs whose cycle holds an earlier run.
TEST(RepeatEntry, CountedUnrollingAgreesWithTheWholeUnrolling) {
  using sim::Access;
  const auto read = [](uint64_t port) { return Access{0, port, 0, 1, AccessKind::IoRead, 1}; };
  const auto repeat = [](uint64_t count, uint8_t period) { return Access{0, count, 0, 1, AccessKind::Repeat, period}; };
  const std::vector<std::vector<Access>> logs = {
      {read(0x10), repeat(2, 1), read(0x20), repeat(5, 4)},
      {read(0x10), read(0x20), read(0x30), repeat(7, 3), read(0x40)},
      {read(0x10), read(0x20), repeat(1, 2), read(0x30), repeat(300, 3), read(0x50), repeat(1000, 2)},
      {read(0x10), read(0x20), read(0x30), repeat(2, 3)},
  };
  for (size_t n = 0; n < logs.size(); ++n) {
    std::map<uint64_t, uint64_t> whole, counted;
    sim::ForEachAccess(logs[n], [&](const Access& a, bool) { ++whole[a.address]; });
    sim::ForEachAccessCounted(logs[n], [&](const Access& a, uint64_t times) { counted[a.address] += times; });
    EXPECT_EQ(counted, whole) << "log " << n;
  }
}

}  // namespace
