// The EC mailbox: command and RAM transaction sequences, the interrupt mask
// and SMI guard around RAM transactions, and the bounded waits.
#include <gtest/gtest.h>

#include "platform/ec/ec.h"
#include "platform/ec/ec_mailbox.h"
#include "platform/hw/io_policy.h"
#include "tests/support/board_fixture.h"
#include "tests/support/protocol_sequences.h"

namespace {

using namespace expect;
using sim::CpuOp;
using testing_support::AttachedBoard;

// Sideband addresses are built as 0xFD000000 + (port << 16) + offset, so port 0xAE with offset
// 0x1A8 gives 0xFDAE01A8. The tests set the register through the board model by port and offset,
// but match the logged accesses by this full address.
constexpr uint64_t kGuardRegister = 0xFDAE01A8;
constexpr uint64_t kPadRegister = 0xFDAE01A0;  // group 2's SMI enable: pad 22 is GPI 70 on both families
constexpr uint32_t kPadBit = 1u << 22;
// The same pad is described twice on purpose: as the register bit that the module under test
// clears and restores, and below as the group and pad number that the board model needs to raise
// an event.
constexpr SidebandBit kPad70 = {0xAE, 0x1A0, kPadBit};
constexpr sim::GpioPadRef kPad70Ref = {2, 22};
// Reading this address is the last step of a sideband store. It forces the posted write out before
// the code goes on, so it must appear in the expected steps after each store to the guard or pad
// register.
constexpr uint64_t kFlush = 0xFDC73418;

// With one poll per wait the number of accesses is fixed, which lets the tests compare the
// complete log step by step instead of searching it.
sim::BoardConfig InstantEc() {
  sim::BoardConfig config;
  config.ecLatencyNs = 0;  // every wait ends after one poll
  return config;
}

// The guard records are globals that outlive a test and keep their values after a transaction. An
// extra bit left behind by one test would add pad register accesses to the next one's log, so
// tests that compare exact sequences clear both records first.
void ResetModuleState() {
  ecSmiGuardActive = 0;
  ecSmiExtraGuard = {};
}

// The expected list holds nothing but the two sends: a plain command, unlike a RAM transaction,
// neither masks interrupts nor touches the guard register. The two calls also cover both argument
// forms, with two data bytes and with one.
TEST(EcCommand, SendsCommandAndDataBytesEachAfterAnEmptyInputBuffer) {
  ResetModuleState();
  AttachedBoard board(InstantEc());
  EXPECT_EQ(EcCommand(0xC8, 0x01, 0x02), efi::EFI_SUCCESS);
  EXPECT_EQ(EcCommand(0xB2, 0x18), efi::EFI_SUCCESS);
  EXPECT_TRUE(Matches(board.all(), Concat({EcSend(0xC8, {0x01, 0x02}), EcSend(0xB2, {0x18})})));
  const auto& commands = board->ec().commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, 0xC8);
  EXPECT_EQ(commands[0].data, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(commands[1].command, 0xB2);
  EXPECT_EQ(commands[1].data, (std::vector<uint8_t>{0x18}));
  // An overrun would mean that a byte was written while the EC still held the previous one.
  EXPECT_EQ(board->ec().overruns(), 0u);
}

TEST(EcCommand, WaitsAsLongAsTheEcIsBusyPollingWithADelayWriteFirst) {
  sim::BoardConfig config;
  config.ecLatencyNs = 10'000;  // about five polls per byte
  AttachedBoard board(config);
  EXPECT_EQ(EcCommand(0xC8, 0x01, 0x02), efi::EFI_SUCCESS);
  const auto log = board.bus();
  EXPECT_EQ(board->ec().overruns(), 0u);
  // Three bytes are sent, and an EC that is ready at once would need exactly three status reads.
  // More than three proves that the code really kept polling.
  EXPECT_GT(CountAccesses(log, sim::AccessKind::IoRead, 0x25D), 3u);
  // Every status read is directly preceded by the delay write.
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == sim::AccessKind::IoRead && log[i].address == 0x25D) {
      // Without this check a status read at index 0 would make log[i - 1] wrap around and read
      // outside the vector.
      ASSERT_GT(i, 0u);
      EXPECT_EQ(log[i - 1].kind, sim::AccessKind::IoWrite);
      EXPECT_EQ(log[i - 1].address, 0xEDu);
    }
  }
}

// Covers the full path of a write: save the flags, mask interrupts, clear the guard bit, send
// command 0x81 with address and value, unmask, then restore the guard bit. Interrupts come back
// before the guard bit does, so the restoring store runs with interrupts enabled.
TEST(EcRamWrite, GuardedSequenceWithInterruptsMasked) {
  ResetModuleState();
  AttachedBoard board(InstantEc());
  board->cpu().interruptsEnabled = true;
  board->sideband().setRegister32(0xAE, 0x1A8, 0x00008000);
  EXPECT_EQ(EcRamWrite(0x07EA, 0x3C), efi::EFI_SUCCESS);
  // Flags 0x202 are the interrupt enable bit 0x200 plus bit 1, which reads as one on x86. The
  // guard register is read twice on entry: once to see whether bit 15 is set, and once more as the
  // read half of the read-modify-write that clears it. On the way out one read is enough, because
  // the guard record already says that the bit must be put back.
  const std::vector<Step> expected = Concat({
      {Cpu(CpuOp::ReadFlags, 0x202), Cpu(CpuOp::InterruptsOff)},
      {MemRead32(kGuardRegister, 0x8000), MemRead32(kGuardRegister, 0x8000), MemWrite32(kGuardRegister, 0),
       MemRead32(kFlush)},
      EcSend(0x81, {0x07, 0xEA, 0x3C}),
      {Cpu(CpuOp::InterruptsOn)},
      {MemRead32(kGuardRegister, 0), MemWrite32(kGuardRegister, 0x8000), MemRead32(kFlush)},
  });
  EXPECT_TRUE(Matches(board.all(), expected));
  EXPECT_EQ(board->ec().ram(0x07EA), 0x3C);
  EXPECT_TRUE(board->cpu().interruptsEnabled);
}

// The guard bit is clear from the start, so entry costs a single read and the exit has no guard
// steps at all. Flags of 0x2 mean that interrupts were already off, and therefore no InterruptsOn
// follows. After the two address bytes comes one more poll, this time for output full (bit 0),
// before the data port is read.
TEST(EcRamRead, AnswersAfterOutputFullWithoutTouchingAClearGuardBit) {
  ResetModuleState();
  AttachedBoard board(InstantEc());
  board->ec().setRam(0x0830, 0x34);
  uint8_t value = 0;
  EXPECT_EQ(EcRamRead(0x0830, &value), efi::EFI_SUCCESS);
  EXPECT_EQ(value, 0x34);
  const std::vector<Step> expected = Concat({
      {Cpu(CpuOp::ReadFlags, 0x2), Cpu(CpuOp::InterruptsOff), MemRead32(kGuardRegister, 0)},
      EcSend(0x80, {0x08, 0x30}),
      EcPoll(0x01),
      {IoRead8(0x25C, 0x34)},
  });
  EXPECT_TRUE(Matches(board.all(), expected));
  EXPECT_FALSE(board->cpu().interruptsEnabled);
  // A restore that did not consult the record would have set a bit here that was not set before
  // the transaction.
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0u);
}

// The EC needs several polls before its answer is ready, so reading the data port too early would
// show up here as a wrong value or as a wrong preceding access.
TEST(EcRamRead, ReadsTheDataPortOnlyOnceOutputFullWasSeen) {
  sim::BoardConfig config;
  config.ecLatencyNs = 7'000;
  AttachedBoard board(config);
  board->ec().setRam(0x0831, 0x12);
  uint8_t value = 0;
  EXPECT_EQ(EcRamRead(0x0831, &value), efi::EFI_SUCCESS);
  EXPECT_EQ(value, 0x12);
  const auto log = board.bus();
  // Exactly one read is required, since reading the data port takes the answer out of the EC's
  // output buffer.
  ASSERT_EQ(CountAccesses(log, sim::AccessKind::IoRead, 0x25C), 1u);
  for (size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind == sim::AccessKind::IoRead && log[i].address == 0x25C) {
      // The access directly before the data read must be the status read that saw bit 0 set, with
      // nothing in between.
      EXPECT_EQ(log[i - 1].address, 0x25Du);
      EXPECT_EQ(log[i - 1].value & 0x01, 0x01u);
    }
  }
}

// The address 0x07EA goes out as 0x07, 0xEA. For 0x0073 the zero high byte is still sent; leaving
// it out would make the EC take 0x73 as the high byte and the value as the low one.
TEST(EcRamTransactions, AddressIsSentHighByteFirst) {
  AttachedBoard board(InstantEc());
  uint8_t value = 0;
  EcRamWrite(0x07EA, 0x3C);
  EcRamWrite(0x0073, 0x51);
  EcRamRead(0x0616, &value);
  const auto& commands = board->ec().commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0].data, (std::vector<uint8_t>{0x07, 0xEA, 0x3C}));
  EXPECT_EQ(commands[1].data, (std::vector<uint8_t>{0x00, 0x73, 0x51}));
  EXPECT_EQ(commands[2].data, (std::vector<uint8_t>{0x06, 0x16}));
}

// Clearing bit 15 of 0xA5A5FFFF gives 0xA5A57FFF, so a store that disturbed a neighbouring bit
// would be noticed both during the exchange and after it.
TEST(EcRamTransactions, GuardBitIsOffWhileBytesAreExchangedAndOtherBitsSurvive) {
  for (bool read : {true, false}) {
    ResetModuleState();
    AttachedBoard board;
    board->sideband().setRegister32(0xAE, 0x1A8, 0xA5A5FFFF);
    std::vector<uint32_t> seenAtEcWrites;
    // The hook samples the guard register after each write to the EC's data or command port. It
    // asks the model directly, which adds no access to the log.
    board->bus().setAfterAccess([&](const sim::Access& a) {
      if (a.kind == sim::AccessKind::IoWrite && (a.address == 0x25C || a.address == 0x25D)) {
        seenAtEcWrites.push_back(board->sideband().register32(0xAE, 0x1A8));
      }
    });
    uint8_t value = 0;
    EXPECT_EQ(read ? EcRamRead(0x0616, &value) : EcRamWrite(0x0616, 0xFE), efi::EFI_SUCCESS);
    // If the hook had recorded nothing, the loop below would pass without checking anything.
    ASSERT_FALSE(seenAtEcWrites.empty());
    for (uint32_t seen : seenAtEcWrites) EXPECT_EQ(seen, 0xA5A57FFFu);
    EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0xA5A5FFFFu);
  }
}

// The module's extra bit (BoardDxe: pad 70's SMI enable) next to the guard's
// own: each cleared only if set, the extra one last in and first out, after
// interrupts are back; a module without one (mask 0) touches no other register.
TEST(EcRamWrite, HoldsOffTheModulesExtraBitOnlyIfSetAndPutsItBackFirst) {
  // Both register values serve twice: as the state before the write and as the state required
  // after it. The enter and leave lists hold just the guard steps, which go around the identical
  // EC exchange in the middle.
  struct Case {
    const char* name;
    uint32_t guardRegister, padRegister;
    SidebandBit extra;
    std::vector<Step> enter, leave;
  };
  // The sequence for a guard bit that is set: test read, then read, write and flush to clear it.
  // It is shared by the cases that differ only in what happens to the pad register.
  const std::vector<Step> clearGuard = {MemRead32(kGuardRegister, 0x8000), MemRead32(kGuardRegister, 0x8000),
                                        MemWrite32(kGuardRegister, 0), MemRead32(kFlush)};
  const std::vector<Step> restoreGuard = {MemRead32(kGuardRegister, 0), MemWrite32(kGuardRegister, 0x8000),
                                          MemRead32(kFlush)};
  // In the first case the pad register starts as 0xA5400001, and clearing bit 22 leaves
  // 0xA5000001, so the unrelated bits must survive. In the third case all bits except the pad's
  // are set, and one read without a store is expected. The last case has the pad's bit set but an
  // extra bit with mask 0, so the pad register must not even be read.
  const Case cases[] = {
      {"both set",
       0x8000,
       0xA5000001 | kPadBit,
       kPad70,
       Concat({clearGuard,
               {MemRead32(kPadRegister, 0xA5400001), MemRead32(kPadRegister, 0xA5400001),
                MemWrite32(kPadRegister, 0xA5000001), MemRead32(kFlush)}}),
       Concat({{MemRead32(kPadRegister, 0xA5000001), MemWrite32(kPadRegister, 0xA5400001), MemRead32(kFlush)},
               restoreGuard})},
      {"only the pad's set",
       0,
       kPadBit,
       kPad70,
       {MemRead32(kGuardRegister, 0), MemRead32(kPadRegister, kPadBit), MemRead32(kPadRegister, kPadBit),
        MemWrite32(kPadRegister, 0), MemRead32(kFlush)},
       {MemRead32(kPadRegister, 0), MemWrite32(kPadRegister, kPadBit), MemRead32(kFlush)}},
      {"the pad's clear",
       0x8000,
       ~kPadBit,
       kPad70,
       Concat({clearGuard, {MemRead32(kPadRegister, ~kPadBit)}}),
       restoreGuard},
      {"no extra bit", 0x8000, kPadBit, SidebandBit{}, clearGuard, restoreGuard},
  };
  for (const Case& c : cases) {
    ResetModuleState();
    AttachedBoard board(InstantEc());
    board->cpu().interruptsEnabled = true;
    board->sideband().setRegister32(0xAE, 0x1A8, c.guardRegister);
    board->sideband().setRegister32(0xAE, 0x1A0, c.padRegister);
    // This has to come after ResetModuleState, which would wipe the extra bit again.
    ecSmiExtraGuard.bit = c.extra;
    EXPECT_EQ(EcRamWrite(0x0073, 0xC5), efi::EFI_SUCCESS) << c.name;
    const std::vector<Step> expected = Concat({
        {Cpu(CpuOp::ReadFlags, 0x202), Cpu(CpuOp::InterruptsOff)},
        c.enter,
        EcSend(0x81, {0x00, 0x73, 0xC5}),
        {Cpu(CpuOp::InterruptsOn)},
        c.leave,
    });
    EXPECT_TRUE(Matches(board.all(), expected)) << c.name;
    EXPECT_EQ(board->ec().ram(0x0073), 0xC5) << c.name;
    EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), c.guardRegister) << c.name;
    // The final register values are checked apart from the log, so a case fails if a bit is not
    // put back even when the listed steps match.
    EXPECT_EQ(board->sideband().register32(0xAE, 0x1A0), c.padRegister) << c.name;
  }
}

// A pad event in the middle of a transaction only sets the pad's status: its
// SMI is pending (status and enable both set) first right after the store
// that puts the enable back, and at no EC byte before.
TEST(EcRamTransactions, APadEventDuringATransactionIsPendingRightAfterIt) {
  for (bool read : {true, false}) {
    ResetModuleState();
    AttachedBoard board(InstantEc());
    board->sideband().setRegister32(0xAE, 0x1A0, kPadBit);
    board->ec().setRam(0x0616, 0x5B);
    ecSmiExtraGuard.bit = kPad70;
    bool raised = false;
    std::optional<size_t> pendingFrom;
    std::vector<sim::Access> seen;
    // After each access the hook stores it and asks whether an SMI is pending. The event is raised
    // inside the hook, right after the write to port 0x25D, and the pending check runs in the same
    // call. If the enable bit were still set at that moment, pendingFrom would point to the
    // command byte and the checks below would fail.
    board->bus().setAfterAccess([&](const sim::Access& a) {
      seen.push_back(a);
      if (!raised && a.kind == sim::AccessKind::IoWrite && a.address == 0x25D) {
        board->sideband().raisePadEvent(kPad70Ref);  // right after the command byte
        raised = true;
      }
      if (!pendingFrom && !board->sideband().pendingGpiSmis().empty()) pendingFrom = seen.size() - 1;
    });
    uint8_t value = 0;
    EXPECT_EQ(read ? EcRamRead(0x0616, &value) : EcRamWrite(0x0616, 0x5A), efi::EFI_SUCCESS);
    ASSERT_TRUE(raised);
    ASSERT_TRUE(pendingFrom.has_value()) << "the event is not lost";
    const sim::Access& at = seen[*pendingFrom];
    // The first access with a pending SMI must be the store that turns the pad register from 0
    // back into 1 << 22. Any earlier index would mean that the SMI could have come between the EC
    // bytes.
    EXPECT_EQ(at.kind, sim::AccessKind::MemWrite);
    EXPECT_EQ(at.address, kPadRegister);
    EXPECT_EQ(at.value, kPadBit);
    // Nothing of the transaction follows: only the posting read and the guard's own bit.
    for (size_t i = *pendingFrom + 1; i < seen.size(); ++i) {
      EXPECT_FALSE(seen[i].isIo() && (seen[i].address == 0x25C || seen[i].address == 0x25D)) << i;
    }
    // The event must not harm the transaction either: the read still returns the value set
    // beforehand, and the write still reaches EC RAM.
    if (read) {
      EXPECT_EQ(value, 0x5B);
    } else {
      EXPECT_EQ(board->ec().ram(0x0616), 0x5A);
    }
  }
}

// A caller may already run with interrupts masked, and enabling them on return would break its own
// critical section. So both starting states are tried, for a read and for a write.
TEST(EcRamTransactions, InterruptStateIsRestoredNotForced) {
  for (bool enabledBefore : {false, true}) {
    AttachedBoard board(InstantEc());
    board->cpu().interruptsEnabled = enabledBefore;
    uint8_t value = 0;
    EcRamRead(0x0616, &value);
    EXPECT_EQ(board->cpu().interruptsEnabled, enabledBefore);
    EcRamWrite(0x0616, 0);
    EXPECT_EQ(board->cpu().interruptsEnabled, enabledBefore);
  }
}

// The waits must test only their own status bit. A comparison of the whole status byte would fail
// with 0x08 added: the input wait would not see an empty buffer, and the transaction would time
// out.
TEST(EcRamTransactions, OtherStatusBitsDoNotDisturbTheWaits) {
  sim::BoardConfig config = InstantEc();
  config.ecExtraStatusBits = 0x08;
  AttachedBoard board(config);
  board->ec().setRam(0x0616, 0x77);
  uint8_t value = 0;
  EXPECT_EQ(EcRamRead(0x0616, &value), efi::EFI_SUCCESS);
  EXPECT_EQ(value, 0x77);
  // One poll each for the command byte and the two address bytes, plus one for output full.
  EXPECT_EQ(CountAccesses(board.bus(), sim::AccessKind::IoRead, 0x25D), 4u);  // one poll per wait
}

// A dead EC: each wait gives up after EC_WAIT_POLL_LIMIT polls.
struct TimeoutCase {
  // This becomes the suffix of the test name, so it must be unique and may hold only letters,
  // digits and underscores.
  const char* name;
  sim::EcFault fault;
  // An absent EC is different from a faulty one: nothing answers on its ports, so status reads
  // return 0xFF and the input buffer looks full from the first poll.
  bool absent;
  enum Operation { Command, RamRead, RamWrite } operation;
  // Bytes written to the command and data ports together before the wait that expires.
  size_t bytesSent;
};

class EcTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(EcTimeout, StopsSendingRestoresStateAndReportsTimeout) {
  const TimeoutCase& c = GetParam();
  ResetModuleState();
  sim::BoardConfig config = InstantEc();
  config.ecFault = c.fault;
  if (c.absent) config.absent.insert(sim::DeviceKind::Ec);
  AttachedBoard board(config);
  board->cpu().interruptsEnabled = true;
  board->sideband().setRegister32(0xAE, 0x1A8, 0x00008000);
  board->sideband().setRegister32(0xAE, 0x1A0, kPadBit);
  ecSmiExtraGuard.bit = kPad70;

  // A marker value; a read that times out must not store anything through the pointer.
  uint8_t value = 0xA7;
  efi::EFI_STATUS status = efi::EFI_SUCCESS;
  switch (c.operation) {
    case TimeoutCase::Command: status = EcCommand(0xC8, 0x01, 0x02); break;
    case TimeoutCase::RamRead: status = EcRamRead(0x0830, &value); break;
    case TimeoutCase::RamWrite: status = EcRamWrite(0x07EA, 0x3C); break;
  }
  EXPECT_EQ(status, efi::EFI_TIMEOUT);
  EXPECT_EQ(value, 0xA7) << "the output is left untouched";

  const auto log = board.all();
  const size_t sent =
      CountAccesses(log, sim::AccessKind::IoWrite, 0x25D) + CountAccesses(log, sim::AccessKind::IoWrite, 0x25C);
  EXPECT_EQ(sent, c.bytesSent) << "no byte goes out after the wait that expired";
  EXPECT_EQ(CountAccesses(log, sim::AccessKind::IoRead, 0x25C), 0u);

  // The expired wait polled EC_WAIT_POLL_LIMIT times, about one second of virtual time.
  const size_t polls = CountAccesses(log, sim::AccessKind::IoRead, 0x25D);
  // The waits before the expired one take one poll each, and at most three of them succeed:
  // command, high address byte and low address byte in the read whose answer does not come. That
  // explains the allowance of 3.
  EXPECT_GE(polls, EC_WAIT_POLL_LIMIT);
  EXPECT_LE(polls, EC_WAIT_POLL_LIMIT + 3);
  const double seconds = static_cast<double>(board->clock().now()) / static_cast<double>(board->clock().tscHz());
  // The limit is a number of polls, so the elapsed time follows from what each poll costs on the
  // virtual clock. These bounds tie the poll limit to a wait of roughly one second.
  EXPECT_GT(seconds, 0.9);
  EXPECT_LT(seconds, 1.2);

  if (c.operation != TimeoutCase::Command) {
    // Interrupts come back first, then the pad's bit, then the guard bit.
    const std::vector<sim::Access> tail(log.end() - 7, log.end());
    // The last seven log entries are one CPU operation, then read, write and flush for the pad,
    // then the same three for the guard. The error path has to run this complete exit, otherwise a
    // dead EC would leave interrupts masked and both SMI enables off.
    EXPECT_TRUE(Matches(tail, {Cpu(CpuOp::InterruptsOn), MemRead32(kPadRegister, 0), MemWrite32(kPadRegister, kPadBit),
                               MemRead32(kFlush), MemRead32(kGuardRegister, 0), MemWrite32(kGuardRegister, 0x8000),
                               MemRead32(kFlush)}));
    EXPECT_TRUE(board->cpu().interruptsEnabled);
    // The records still say what was cleared and has now been put back.
    EXPECT_EQ(ecSmiGuardActive, 1);
    EXPECT_EQ(ecSmiExtraGuard.active, 1);
  }
  // For a plain command these values hold because it does not touch either register; for RAM
  // transactions they hold because the exit restores them.
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0x8000u);
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A0), kPadBit);
}

// With an absent EC the first wait already expires, so 0 bytes go out. With the input buffer
// stuck, the command byte is accepted and the wait after it expires, giving 1. When output full is
// not set, a read sends its command and both address bytes and then waits in vain, giving 3.
INSTANTIATE_TEST_SUITE_P(
    DeadEc, EcTimeout,
    ::testing::Values(TimeoutCase{"AbsentCommand", sim::EcFault::None, true, TimeoutCase::Command, 0},
                      TimeoutCase{"AbsentRamRead", sim::EcFault::None, true, TimeoutCase::RamRead, 0},
                      TimeoutCase{"IbfStuckCommand", sim::EcFault::IbfStuck, false, TimeoutCase::Command, 1},
                      TimeoutCase{"IbfStuckRamWrite", sim::EcFault::IbfStuck, false, TimeoutCase::RamWrite, 1},
                      TimeoutCase{"ObfNeverSetRamRead", sim::EcFault::ObfNeverSet, false, TimeoutCase::RamRead, 3}),
    [](const ::testing::TestParamInfo<TimeoutCase>& info) { return std::string(info.param.name); });

// Writes and plain commands wait for an empty input buffer only, so an EC whose output full bit
// stays clear must not make them fail.
TEST(EcTimeout, ObfFaultDoesNotAffectCommandsThatNeedNoAnswer) {
  sim::BoardConfig config = InstantEc();
  config.ecFault = sim::EcFault::ObfNeverSet;
  AttachedBoard board(config);
  EXPECT_EQ(EcRamWrite(0x07EA, 0x3C), efi::EFI_SUCCESS);
  EXPECT_EQ(EcCommand(0xB2, 0x18), efi::EFI_SUCCESS);
  EXPECT_EQ(board->ec().ram(0x07EA), 0x3C);
}

// The form that runs in place carries the guard record on its stack and
// produces the same accesses.
TEST(EcMailboxInline, SameSequenceAsTheCalledOperations) {
  // The inline form gets just a guard record and has no extra bit. An extra bit left in the
  // module's record would lengthen the called sequence and make the comparison fail.
  ResetModuleState();
  std::vector<sim::Access> called, inlined;
  for (bool useInline : {false, true}) {
    AttachedBoard board(InstantEc());
    board->sideband().setRegister32(0xAE, 0x1A8, 0x00008000);
    if (useInline) {
      uint8_t guardActive = 0;
      // The additional parentheses keep the comma between the template arguments from splitting
      // the macro's arguments.
      EXPECT_EQ((EcMailbox<InlineIo, efi::pei::EFI_STATUS>::RamWrite(0x07EA, 0x3C, guardActive)),
                efi::pei::EFI_SUCCESS);
      inlined = board.all();
    } else {
      EcRamWrite(0x07EA, 0x3C);
      called = board.all();
    }
  }
  // The loop indexes both logs with one counter, so unequal lengths must end the test here.
  ASSERT_EQ(called.size(), inlined.size());
  for (size_t i = 0; i < called.size(); ++i) {
    EXPECT_EQ(sim::FormatAccess(called[i]), sim::FormatAccess(inlined[i])) << "#" << i;
  }
}

}  // namespace
