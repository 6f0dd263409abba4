// The setup sequence: the EC configuration byte chosen from CNFG, the EC
// flag cleared without disturbing its neighbours, the optional four-second
// delay from MFG0, the order of the steps, and success whatever fails.
#include <gtest/gtest.h>

#include <algorithm>

#include "dxe/platform_setup.h"
#include "dxe/timing.h"
#include "tests/dxe/dxe_test_support.h"
#include "tests/support/protocol_sequences.h"

namespace {

using dxe_testing::DxeBoard;
using dxe_testing::EcRamWritesTo;

constexpr uint64_t kTscHz = 2'000'000'000;
constexpr uint64_t kFourSeconds = 4 * kTscHz;
constexpr uint64_t kCnfg = 0xFFDC1000;
constexpr uint64_t kMfg0 = 0xFFDC1100;
constexpr uint16_t kEcConfig = 0x73;
constexpr uint16_t kEcFlags = 0x616;

// What a run of the setup gave.
struct SetupRun {
  efi::EFI_STATUS status;
  uint64_t start;
  uint64_t end;
};

SetupRun RunSetup(DxeBoard& board) {
  board_dxe::TscFrequency = kTscHz;
  const uint64_t start = board->clock().now();
  const efi::EFI_STATUS status = board_dxe::RunPlatformSetup(nullptr, nullptr);
  return {status, start, board->clock().now()};
}

std::vector<uint8_t> Values(const std::vector<sim::EcRamWrite>& writes) {
  std::vector<uint8_t> values;
  for (const sim::EcRamWrite& w : writes) values.push_back(w.after);
  return values;
}

TEST(PlatformSetup, TheEcConfigurationByteIsCnfgsOwnOnlyWhenItSelectsItself) {
  struct Case {
    const char* name;
    std::vector<sim::FlashBytes> flash;
    uint8_t expected;
  };
  const Case cases[] = {
      {"0x51 selects itself", {{kCnfg + 211, {0x51}}}, 0x51},
      {"0x71", {{kCnfg + 211, {0x71}}}, 0xC5},
      {"0x86", {{kCnfg + 211, {0x86}}}, 0xC5},
      {"erased", {}, 0xC5},
      {"0x51 only next to it", {{kCnfg + 210, {0x51, 0x86, 0x51}}}, 0xC5},
      {"0x51 at the same offset of MFG0", {{kMfg0 + 211, {0x51}}}, 0xC5},
  };
  for (const Case& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.flash = c.flash;
    DxeBoard board(config);
    EXPECT_EQ(RunSetup(board).status, efi::EFI_SUCCESS) << c.name;
    EXPECT_EQ(Values(EcRamWritesTo(*board, kEcConfig)), std::vector<uint8_t>{c.expected}) << c.name;
  }
}

TEST(PlatformSetup, TheEcSetupFlagIsClearedAndTheOtherFlagsWrittenBackAsRead) {
  const struct {
    uint8_t before;
    uint8_t written;
  } cases[] = {{0xFF, 0xFE}, {0x00, 0x00}, {0x5B, 0x5A}, {0x01, 0x00}, {0x5A, 0x5A}};
  for (const auto& c : cases) {
    DxeBoard board;
    board->ec().setRam(kEcFlags, c.before);
    EXPECT_EQ(RunSetup(board).status, efi::EFI_SUCCESS) << +c.before;
    EXPECT_EQ(Values(EcRamWritesTo(*board, kEcFlags)), std::vector<uint8_t>{c.written}) << +c.before;
    EXPECT_EQ(board->ec().ram(kEcFlags), c.written) << +c.before;
  }
}

TEST(PlatformSetup, AnEcThatNeverAnswersTheFlagsReadGetsNoFlagsWrite) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.ecFault = sim::EcFault::ObfNeverSet;
  DxeBoard board(config);
  board->ec().setRam(kEcFlags, 0x5B);
  EXPECT_EQ(RunSetup(board).status, efi::EFI_SUCCESS);
  EXPECT_TRUE(EcRamWritesTo(*board, kEcFlags).empty());
  EXPECT_EQ(board->ec().ram(kEcFlags), 0x5B);
  // Writes need no answer: the configuration byte still arrived.
  EXPECT_EQ(Values(EcRamWritesTo(*board, kEcConfig)), std::vector<uint8_t>{0xC5});
}

TEST(PlatformSetup, AnyMfg0DelayByteButErasedAddsFourSecondsAfterTheEcWrites) {
  const struct {
    std::optional<uint8_t> delayByte;  // none: erased
    bool delays;
  } cases[] = {{0x00, true}, {0x7F, true}, {0xFE, true}, {std::nullopt, false}, {0xFF, false}};
  for (const auto& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    if (c.delayByte) config.flash = {{kMfg0 + 143, {*c.delayByte}}};
    DxeBoard board(config);
    const SetupRun run = RunSetup(board);
    EXPECT_EQ(run.status, efi::EFI_SUCCESS);
    const auto flags = EcRamWritesTo(*board, kEcFlags);
    ASSERT_EQ(flags.size(), 1u);
    const uint64_t afterEc = run.end - flags[0].time;
    const std::string name = c.delayByte ? std::to_string(*c.delayByte) : "erased";
    if (c.delays) {
      EXPECT_GE(run.end - run.start, kFourSeconds) << name;
      EXPECT_GE(afterEc, kFourSeconds) << name;
      EXPECT_LE(afterEc, kFourSeconds + kFourSeconds / 1000 + kTscHz / 1000) << name;
    } else {
      EXPECT_LT(run.end - run.start, kTscHz / 2) << name;
    }
  }
}

TEST(PlatformSetup, DetectionThenEcConfigurationThenTheReportThenTheFlagThenTheDelay) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.flash = {{kMfg0 + 143, {0x00}}};
  DxeBoard board(config);
  board->ec().setRam(kEcFlags, 0x03);
  const SetupRun run = RunSetup(board);
  EXPECT_EQ(run.status, efi::EFI_SUCCESS);

  // The default board: the probe of 0x2C fails, 0x15 answers as the 0x04F3 pad and gets the report.
  const auto& transfers = board->i2c().transfers();
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0].address, 0x2C);
  EXPECT_EQ(transfers[1].address, 0x15);
  EXPECT_EQ(transfers[1].read.size(), 30u);
  EXPECT_EQ(transfers[2].address, 0x15);
  EXPECT_EQ(transfers[2].written.size(), 19u);
  const auto ecConfig = EcRamWritesTo(*board, kEcConfig);
  const auto flags = EcRamWritesTo(*board, kEcFlags);
  ASSERT_EQ(ecConfig.size(), 1u);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].after, 0x02);

  EXPECT_LT(transfers[1].end, ecConfig[0].time);
  EXPECT_LT(ecConfig[0].time, transfers[2].start);
  EXPECT_LT(transfers[2].end, flags[0].time);
  EXPECT_GE(run.end - flags[0].time, kFourSeconds);
}

TEST(PlatformSetup, SucceedsWithEcI2cAndFlashAllFailing) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.absent = {sim::DeviceKind::Ec, sim::DeviceKind::I2c, sim::DeviceKind::Flash};
  DxeBoard board(config);
  board->cmos().setByte(0xF3, 0xF9);
  const SetupRun run = RunSetup(board);
  EXPECT_EQ(run.status, efi::EFI_SUCCESS);
  // Nothing answered a probe: the field stays "not detected", the other bits as they were.
  EXPECT_EQ(board->cmos().byte(0xF3), 0xF9);
  // Without the controller its configuration reads all ones, so both probes
  // go to the fallback window, where nothing answers either: each reads the
  // control register once and stops, with no store into the window.
  std::vector<sim::Access> window;
  for (const sim::Access& a : dxe_testing::Unrolled(board->log().entries())) {
    if (a.isBus() && !a.isIo() && a.address >= 0xFE022000 && a.address <= 0xFE022FFF) window.push_back(a);
  }
  EXPECT_TRUE(expect::Matches(window, {expect::MemRead32(0xFE022000, 0xFFFFFFFF),
                                       expect::MemRead32(0xFE022000, 0xFFFFFFFF)}));
  // Flash reading all ones is erased flash: no delay (its busy wait is the only one that pauses).
  const auto& log = board->log().entries();
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const sim::Access& a) {
    return a.kind == sim::AccessKind::Cpu && a.address == static_cast<uint64_t>(sim::CpuOp::Pause);
  }));
}

// One EC RAM transaction of the setup, access by access, on each family:
// interrupts off, the EC guard's bit (GPI 111 on LP) and pad 70's SMI enable
// cleared, the bytes, interrupts back, pad 70's enable and the guard's bit
// back. Pad 70 lies at group 2 pad 22 on both families (0xFDAE01A0 bit 22);
// on a PCH of neither family the tables say nothing of it and it is left alone.
TEST(PlatformSetup, EachEcRamTransactionHoldsOffPad70sSmiWhereTheTablesPlaceIt) {
  using namespace expect;
  using sim::CpuOp;
  constexpr uint64_t kGuard = 0xFDAE01A8;
  constexpr uint64_t kPad70Enable = 0xFDAE01A0;
  constexpr uint64_t kFlush = 0xFDC73418;
  const std::vector<Step> clearGuard = {MemRead32(kGuard, 0x8000), MemRead32(kGuard, 0x8000), MemWrite32(kGuard, 0),
                                        MemRead32(kFlush)};
  const std::vector<Step> restoreGuard = {MemRead32(kGuard, 0), MemWrite32(kGuard, 0x8000), MemRead32(kFlush)};
  const std::vector<Step> clearPad = {MemRead32(kPad70Enable, 0x00400010), MemRead32(kPad70Enable, 0x00400010),
                                      MemWrite32(kPad70Enable, 0x00000010), MemRead32(kFlush)};
  const std::vector<Step> restorePad = {MemRead32(kPad70Enable, 0x00000010), MemWrite32(kPad70Enable, 0x00400010),
                                        MemRead32(kFlush)};
  struct Case {
    const char* name;
    sim::PchFamily family;
    uint16_t deviceId;
    bool holdsPad70;
  };
  const Case cases[] = {
      {"LP", sim::PchFamily::LP, 0x9D4E, true},
      {"H", sim::PchFamily::H, 0xA145, true},
      {"neither", sim::PchFamily::H, 0x7A04, false},
  };
  for (const Case& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.pchFamily = c.family;
    config.pchDeviceId = c.deviceId;
    DxeBoard board(config);
    board->cpu().interruptsEnabled = true;
    board->sideband().setRegister32(0xAE, 0x1A8, 0x8000);
    board->sideband().setRegister32(0xAE, 0x1A0, 0x00400010);
    EXPECT_EQ(RunSetup(board).status, efi::EFI_SUCCESS) << c.name;

    const std::vector<Step> expected = Concat({
        {Cpu(CpuOp::ReadFlags, 0x202), Cpu(CpuOp::InterruptsOff)},
        clearGuard,
        c.holdsPad70 ? clearPad : std::vector<Step>{},
        EcSend(0x81, {0x00, 0x73, 0xC5}),
        {Cpu(CpuOp::InterruptsOn)},
        c.holdsPad70 ? restorePad : std::vector<Step>{},
        restoreGuard,
    });
    const std::vector<sim::Access> log = dxe_testing::Unrolled(board->log().entries());
    const auto command = std::find_if(log.begin(), log.end(), [](const sim::Access& a) {
      return a.kind == sim::AccessKind::IoWrite && a.address == 0x25D;
    });
    ASSERT_NE(command, log.end()) << c.name;
    const auto first = std::find_if(std::make_reverse_iterator(command), log.rend(), [](const sim::Access& a) {
      return a.kind == sim::AccessKind::Cpu && a.address == static_cast<uint64_t>(CpuOp::ReadFlags);
    });
    ASSERT_NE(first, log.rend()) << c.name;
    const auto start = first.base() - 1;
    ASSERT_GE(log.end() - start, static_cast<std::ptrdiff_t>(expected.size())) << c.name;
    const std::vector<sim::Access> transaction(start, start + static_cast<std::ptrdiff_t>(expected.size()));
    EXPECT_TRUE(Matches(transaction, expected)) << c.name;
    EXPECT_EQ(board->sideband().register32(0xAE, 0x1A0), 0x00400010u) << c.name;
    EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0x8000u) << c.name;
    // The read and the write of the flags are guarded alike: every store to pad 70's enable is one of the pairs.
    const size_t padStores = dxe_testing::CountAccesses(log, sim::AccessKind::MemWrite, kPad70Enable);
    EXPECT_EQ(padStores, c.holdsPad70 ? 6u : 0u) << c.name;
  }
}

}  // namespace
