// BoardPei's entry point: the boot-path report to the EC, the EC RAM byte,
// the pad-70 notification, and how the PEI services are found.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <type_traits>

#include "pei/board_pei.h"
#include "platform/efi/efi_guids.h"
#include "tests/pei/pei_test_support.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace expect;
using efi::pei::EFI_BOOT_MODE;
using pei_testing::CmosRead;
using pei_testing::CountAccesses;
using pei_testing::EcSend;
using pei_testing::ServicesLookup;
using sim::AccessKind;
using sim::CpuOp;
using testing_support::AttachedBoard;

constexpr uint64_t kGuardRegister = 0xFDAE01A8;
constexpr uint64_t kFlush = 0xFDC73418;
constexpr uint8_t kBootPathByte = 0xF3;
constexpr uint8_t kOtherF3Bits = 0xE7;  // every bit of 0xF3 outside the boot-path field

static_assert(std::is_same_v<decltype(&BoardPeiEntry), efi::pei::EFI_PEIM_ENTRY_POINT2>);
static_assert(std::is_same_v<decltype(&ResumeWakePadNotify), efi::pei::EFI_PEIM_NOTIFY_ENTRY_POINT>);

sim::BoardConfig InstantEc() {
  sim::BoardConfig config;
  config.ecLatencyNs = 0;
  return config;
}

uint8_t F3WithPath(uint8_t path) { return static_cast<uint8_t>(kOtherF3Bits | path << 3); }

// Both arguments are garbage on purpose: the module must find its services itself.
efi::pei::EFI_STATUS RunEntry() {
  const efi::pei::EFI_PEIM_ENTRY_POINT2 entry = &BoardPeiEntry;
  return entry(reinterpret_cast<void*>(0xDEAD0000), reinterpret_cast<const efi::pei::EFI_PEI_SERVICES**>(0x10));
}

// "command: data bytes", for comparing whole EC commands.
std::string CommandBytes(const sim::EcCommandRecord& record) {
  std::string text = fmt::format("{:02X}:", record.command);
  for (uint8_t byte : record.data) text += fmt::format(" {:02X}", byte);
  return text;
}

struct BootPathCase {
  const char* name;
  EFI_BOOT_MODE bootMode;
  uint8_t pathBefore;
  uint8_t reported;
  uint8_t pathAfter;
  bool writesBootPath;
};

void PrintTo(const BootPathCase& c, std::ostream* os) { *os << c.name; }

class BoardPeiBootPath : public ::testing::TestWithParam<BootPathCase> {};

TEST_P(BoardPeiBootPath, ReportsThePathThenWritesTheEcRamByte) {
  const BootPathCase& c = GetParam();
  AttachedBoard board;
  sim::PeiCore pei(*board, {});
  pei.config().bootMode = c.bootMode;
  board->cmos().setByte(kBootPathByte, F3WithPath(c.pathBefore));

  EXPECT_EQ(RunEntry(), efi::pei::EFI_SUCCESS);
  // The entry does not wait for the EC to take the last byte; let it.
  board->clock().advance(board->clock().ticksFromNanoseconds(board->config().ecLatencyNs));

  const auto& commands = board->ec().commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(CommandBytes(commands[0]), fmt::format("C8: 01 {:02X}", c.reported));
  EXPECT_EQ(CommandBytes(commands[1]), "81: 07 EA 3C");
  EXPECT_EQ(board->ec().ram(0x07EA), 0x3C);
  EXPECT_EQ(board->ec().overruns(), 0u);

  EXPECT_EQ(board->cmos().byte(kBootPathByte), F3WithPath(c.pathAfter)) << "other bits of 0xF3 are kept";
  EXPECT_EQ(CountAccesses(board.bus(), AccessKind::IoWrite, 0x73), c.writesBootPath ? 1u : 0u)
      << "CMOS is written only on S4/S5 resume";
  EXPECT_EQ(pei.callsTo("GetBootMode"), 1);
  EXPECT_EQ(pei.foreignServicePointers(), 0);
  EXPECT_TRUE(pei.notifyRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    BootModes, BoardPeiBootPath,
    ::testing::Values(
        BootPathCase{"FullConfiguration", 0x00, 1, 2, 1, false}, BootPathCase{"JustBelowS4", 0x04, 3, 2, 3, false},
        BootPathCase{"S4ResumeFromPath1", 0x05, 1, 2, 2, true}, BootPathCase{"S5ResumeFromPath3", 0x06, 3, 2, 2, true},
        BootPathCase{"S5ResumeFromPath0", 0x06, 0, 2, 2, true}, BootPathCase{"JustAboveS5", 0x07, 1, 2, 1, false},
        BootPathCase{"JustBelowS3", 0x10, 1, 2, 1, false}, BootPathCase{"S3ResumePath1", 0x11, 1, 1, 1, false},
        BootPathCase{"S3ResumePath0", 0x11, 0, 0, 0, false}, BootPathCase{"S3ResumePath3", 0x11, 3, 3, 3, false},
        BootPathCase{"JustAboveS3", 0x12, 1, 2, 1, false}, BootPathCase{"Mode0x20", 0x20, 1, 2, 1, false},
        BootPathCase{"LargestMode", 0xFFFFFFFF, 3, 2, 3, false}),
    [](const ::testing::TestParamInfo<BootPathCase>& info) { return std::string(info.param.name); });

// On S4/S5 resume the report carries what the field reads after the write,
// not the constant that was written.
TEST(BoardPeiBootPath, S4AndS5ResumeReportTheValueReadBack) {
  for (EFI_BOOT_MODE mode : {efi::pei::BOOT_ON_S4_RESUME, efi::pei::BOOT_ON_S5_RESUME}) {
    AttachedBoard board;
    sim::PeiCore pei(*board, {});
    pei.config().bootMode = mode;
    board->cmos().setByte(kBootPathByte, F3WithPath(0));
    // A CMOS byte that does not keep what is written to it.
    board->bus().setAfterAccess([&](const sim::Access& a) {
      if (a.kind == AccessKind::IoWrite && a.address == 0x73 && board->cmos().indexRegister() == (0xF3 | 0x80)) {
        board->cmos().setByte(kBootPathByte, F3WithPath(3));
      }
    });
    EXPECT_EQ(RunEntry(), efi::pei::EFI_SUCCESS);
    ASSERT_FALSE(board->ec().commands().empty());
    EXPECT_EQ(CommandBytes(board->ec().commands()[0]), "C8: 01 03") << mode;
    const auto log = board.bus();
    EXPECT_EQ(CountAccesses(log, AccessKind::IoWrite, 0x73), 1u);
    EXPECT_EQ(CountAccesses(log, AccessKind::IoRead, 0x73), 3u) << "field read, read back, pad-70 mode";
  }
}

// One whole entry on an ordinary boot, with an EC that answers at once
// and pad-70 arming enabled: every access in order.
TEST(BoardPeiEntry, WholeSequenceOfANormalBoot) {
  AttachedBoard board(InstantEc());
  sim::PeiCore pei(*board, {});
  board->cpu().interruptsEnabled = true;
  board->sideband().setRegister32(0xAE, 0x1A8, 0x00408000);
  board->cmos().setByte(kBootPathByte, F3WithPath(1));
  board->cmos().setByte(0xF6, 0x86);

  EXPECT_EQ(RunEntry(), efi::pei::EFI_SUCCESS);

  const std::vector<Step> expected = Concat({
      ServicesLookup(*board, pei),
      EcSend(0xC8, {0x01, 0x02}),
      {Cpu(CpuOp::ReadFlags, 0x202), Cpu(CpuOp::InterruptsOff)},
      {MemRead32(kGuardRegister, 0x00408000), MemRead32(kGuardRegister, 0x00408000),
       MemWrite32(kGuardRegister, 0x00400000), MemRead32(kFlush)},
      EcSend(0x81, {0x07, 0xEA, 0x3C}),
      {Cpu(CpuOp::InterruptsOn)},
      {MemRead32(kGuardRegister, 0x00400000), MemWrite32(kGuardRegister, 0x00408000), MemRead32(kFlush)},
      CmosRead(0xF6, 0x86),
  });
  EXPECT_TRUE(Matches(board.all(), expected));
  EXPECT_TRUE(board->cpu().interruptsEnabled);
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0x00408000u);
  EXPECT_EQ(pei.callsTo("GetBootMode"), 1);
  EXPECT_EQ(pei.notifyRequests().size(), 1u);
}

struct PadModeCase {
  const char* name;
  uint8_t padMode;
  bool bootModeFails;
  bool registers;
};

void PrintTo(const PadModeCase& c, std::ostream* os) { *os << c.name; }

class BoardPeiPad70Notify : public ::testing::TestWithParam<PadModeCase> {};

TEST_P(BoardPeiPad70Notify, RegisteredOnlyForTheEnabledValue) {
  const PadModeCase& c = GetParam();
  AttachedBoard board(InstantEc());
  sim::PeiCore pei(*board, {});
  if (c.bootModeFails) pei.config().getBootModeError = efi::pei::EFI_NOT_FOUND;
  board->cmos().setByte(0xF6, c.padMode);
  board->cmos().setByte(kBootPathByte, F3WithPath(1));

  EXPECT_EQ(RunEntry(), efi::pei::EFI_SUCCESS);

  if (c.bootModeFails) {
    // No report and no RAM write; only the services lookup and the pad-70 mode test remain.
    EXPECT_TRUE(Matches(board.all(), Concat({ServicesLookup(*board, pei), CmosRead(0xF6, c.padMode)})));
    EXPECT_TRUE(board->ec().commands().empty());
    EXPECT_EQ(board->ec().ram(0x07EA), 0);
  } else {
    EXPECT_EQ(board->ec().commands().size(), 2u);
  }
  EXPECT_EQ(board->cmos().byte(kBootPathByte), F3WithPath(1));

  ASSERT_EQ(pei.notifyRequests().size(), c.registers ? 1u : 0u);
  EXPECT_EQ(pei.foreignServicePointers(), 0);
  if (c.registers) {
    const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* descriptor = pei.notifyRequests()[0];
    EXPECT_EQ(descriptor->Flags, 0x80000020u);
    ASSERT_NE(descriptor->Guid, nullptr);
    EXPECT_TRUE(efi::SameGuid(*descriptor->Guid, efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID));
    EXPECT_EQ(descriptor->Notify, &ResumeWakePadNotify);
  }
}

INSTANTIATE_TEST_SUITE_P(
    PadModes, BoardPeiPad70Notify,
    ::testing::Values(PadModeCase{"Enabled", 0x86, false, true}, PadModeCase{"EnabledBootModeFails", 0x86, true, true},
                      PadModeCase{"Value0x85", 0x85, false, false}, PadModeCase{"Zero", 0x00, false, false},
                      PadModeCase{"Value0x85BootModeFails", 0x85, true, false},
                      PadModeCase{"LowSevenBitsOnly", 0x06, false, false},
                      PadModeCase{"ExtraLowBit", 0x87, false, false}),
    [](const ::testing::TestParamInfo<PadModeCase>& info) { return std::string(info.param.name); });

TEST(BoardPeiEntry, ARefusedNotificationStillEndsInSuccess) {
  AttachedBoard board(InstantEc());
  sim::PeiCore pei(*board, {});
  pei.config().notifyPpiError = efi::pei::EFI_INVALID_PARAMETER;
  board->cmos().setByte(0xF6, 0x86);
  EXPECT_EQ(RunEntry(), efi::pei::EFI_SUCCESS);
  EXPECT_EQ(pei.notifyRequests().size(), 1u);
}

// An EC that is not there reads as all ones: its waits expire instead of
// hanging the boot, and the entry carries on to the pad-70 mode test.
TEST(BoardPeiEntry, AnAbsentEcDoesNotStopTheEntry) {
  sim::BoardConfig config = InstantEc();
  config.absent.insert(sim::DeviceKind::Ec);
  AttachedBoard board(config);
  sim::PeiCore pei(*board, {});
  board->cpu().interruptsEnabled = true;
  board->sideband().setRegister32(0xAE, 0x1A8, 0x00008000);
  board->cmos().setByte(0xF6, 0x86);

  EXPECT_EQ(RunEntry(), efi::pei::EFI_SUCCESS);

  const auto log = board.all();
  EXPECT_EQ(CountAccesses(log, AccessKind::IoWrite, 0x25D) + CountAccesses(log, AccessKind::IoWrite, 0x25C), 0u);
  // The RAM write still put back the interrupt flag and the guarded bit before the CMOS test.
  const std::vector<Step> tail = Concat({
      {Cpu(CpuOp::InterruptsOn), MemRead32(kGuardRegister, 0), MemWrite32(kGuardRegister, 0x8000), MemRead32(kFlush)},
      CmosRead(0xF6, 0x86),
  });
  ASSERT_GE(log.size(), tail.size());
  EXPECT_TRUE(Matches({log.end() - static_cast<std::ptrdiff_t>(tail.size()), log.end()}, tail));
  EXPECT_TRUE(board->cpu().interruptsEnabled);
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0x8000u);
  EXPECT_EQ(pei.notifyRequests().size(), 1u);
}

// By the IA-32 convention the services pointer is the word just below the IDT.
TEST(BoardPeiServicesPointer, ReadsTheWordBelowTheIdtBase) {
  AttachedBoard board;
  sim::PeiCore pei(*board, {});
  board->bus().map(sim::Space::Memory, 0x0, 0x1FFF, board->ram(), "low-ram");
  board->ram().write(0xFFC, 4, pei.servicesAddress());
  board->ram().write(0x1000, 4, 0x11111111);  // the first gate, which must not be taken instead
  board->cpu().idtBase = 0x1000;

  EXPECT_EQ(board_pei::GetPeiServicesPointer(), pei.services());
  EXPECT_TRUE(Matches(board.all(), {Cpu(CpuOp::ReadIdtr, 0x1000), MemRead32(0xFFC, pei.servicesAddress())}));
}

}  // namespace
