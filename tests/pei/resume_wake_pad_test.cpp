// S3 resume arming of the pad-70 SMI, the pad lookup it relies on, and
// BoardPei's own PCH classification and GPIO group lookup.
#include <gtest/gtest.h>

#include "pei/board_pei.h"
#include "pei/pei_platform.h"
#include "tests/pei/pei_test_support.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace expect;
using pei_testing::CmosRead;
using pei_testing::CmosWrite;
using pei_testing::ServicesLookup;
using testing_support::AttachedBoard;

constexpr uint64_t kDeviceIdAddress = 0xE00F8002;
// The memory addresses of registers the tests preset through the sideband: 0xFD000000 + (0xAE <<
// 16) + 0x1A0 is what setRegister32(0xAE, 0x1A0, ...) fills.
constexpr uint64_t kPad70SmiEnable = 0xFDAE01A0;
constexpr uint64_t kPad70SmiStatus = 0xFDAE0180;
// Pad 70 is pad 22 of group 2 on both layouts, since groups 0 and 1 hold 48 pads together: 70 - 48
// = 22.
constexpr uint32_t kPad70Bit = 1u << 22;
// Bit 0 is the arming request; the other seven bits must come through unchanged.
constexpr uint8_t kRequestByte = 0xF2;

// One PCH variant to run the tests on. pad70 is the pad id the lookup should give: 0x02020016 has
// group id 0x0202 in its upper half, LP's first group 0x0200 plus 2, and pad 0x16 = 22 in its
// lower half.
struct Pch {
  const char* name;
  sim::PchFamily family;  // the GPIO layout the simulated board decodes
  uint16_t deviceId;
  GpioPad pad70;
};

const Pch kLp{"LP", sim::PchFamily::LP, 0x9D4E, 0x02020016};
const Pch kH{"H", sim::PchFamily::H, 0xA145, 0x01020016};
// Not in either list: the H table serves it.
const Pch kUnclassified{"Unclassified", sim::PchFamily::H, 0xA14C, 0x01020016};

// Sets both the layout the simulated board decodes and the device id BoardPei classifies by. The
// two have to agree for a pad armed by BoardPei to show up as that pad on the board.
sim::BoardConfig BoardWith(const Pch& pch) {
  sim::BoardConfig config;
  config.pchFamily = pch.family;
  config.pchDeviceId = pch.deviceId;
  return config;
}

// Passes null for all three arguments, so the handler has to find the PEI services through the
// IDT. The typed pointer also makes the compiler check the handler's signature.
efi::pei::EFI_STATUS Notify() {
  const efi::pei::EFI_PEIM_NOTIFY_ENTRY_POINT notify = &ResumeWakePadNotify;
  return notify(nullptr, nullptr, nullptr);
}

void PrintTo(const Pch& pch, std::ostream* os) { *os << pch.name; }

class BoardPeiResumeWakePad : public ::testing::TestWithParam<Pch> {};

// The boot mode is S3 here, so the clear request bit alone is what stops the handler: one CMOS
// byte read, no write and no GetBootMode call.
TEST_P(BoardPeiResumeWakePad, NoRequestMeansOnlyTheFlagTest) {
  AttachedBoard board(BoardWith(GetParam()));
  sim::PeiCore pei(*board, {});
  pei.config().bootMode = efi::pei::BOOT_ON_S3_RESUME;
  board->cmos().setByte(kRequestByte, 0xFE);  // every bit but the request

  EXPECT_EQ(Notify(), efi::pei::EFI_SUCCESS);

  EXPECT_TRUE(Matches(board.all(), CmosRead(kRequestByte, 0xFE)));
  EXPECT_EQ(pei.callsTo("GetBootMode"), 0);
  EXPECT_EQ(board->cmos().byte(kRequestByte), 0xFE);
}

// A request is good for one boot: its bit is cleared before the boot mode is known, so a request
// left by a boot that did not come from S3 cannot arm the pad on a later resume.
TEST_P(BoardPeiResumeWakePad, RequestIsConsumedWithoutArmingWhenNotResumingFromS3) {
  struct Case {
    const char* name;
    efi::pei::EFI_BOOT_MODE bootMode;
    efi::pei::EFI_STATUS getBootModeStatus;
  };
  // The last row keeps the mode at S3 but makes GetBootMode fail, so the status has to be honoured
  // and not just the mode compared.
  const Case cases[] = {
      {"normal boot", efi::pei::BOOT_WITH_FULL_CONFIGURATION, efi::pei::EFI_SUCCESS},
      {"S4 resume", efi::pei::BOOT_ON_S4_RESUME, efi::pei::EFI_SUCCESS},
      {"mode next to S3", 0x12, efi::pei::EFI_SUCCESS},
      {"boot mode unknown", efi::pei::BOOT_ON_S3_RESUME, efi::pei::EFI_NOT_FOUND},
  };
  for (const Case& c : cases) {
    AttachedBoard board(BoardWith(GetParam()));
    sim::PeiCore pei(*board, {});
    pei.config().bootMode = c.bootMode;
    if (efi::pei::EFI_ERROR(c.getBootModeStatus)) pei.config().getBootModeError = c.getBootModeStatus;
    board->cmos().setByte(kRequestByte, 0xFF);
    board->sideband().setRegister32(0xAE, 0x1A0, 0);

    EXPECT_EQ(Notify(), efi::pei::EFI_SUCCESS) << c.name;

    // The first read tests the request; the second belongs to the field write that clears bit 0,
    // turning 0xFF into 0xFE. The services lookup comes after that write, and no device id read
    // follows it, so the pad is not even looked up.
    EXPECT_TRUE(Matches(board.all(), Concat({CmosRead(kRequestByte, 0xFF), CmosRead(kRequestByte, 0xFF),
                                             CmosWrite(kRequestByte, 0xFE), ServicesLookup(*board, pei)})))
        << c.name;
    EXPECT_EQ(board->cmos().byte(kRequestByte), 0xFE) << c.name;
    EXPECT_EQ(pei.callsTo("GetBootMode"), 1) << c.name;
    EXPECT_EQ(board->sideband().register32(0xAE, 0x1A0), 0u) << c.name;
  }
}

// Both registers start with bit 22 clear and other bits set, so the writes show that the old value
// is carried along: enable goes from 0x8A0F0C31 to 0x8A4F0C31, and status is written as
// 0x00410080. The pad lookup accounts for the two device id reads, as BoardPei classifies the PCH
// afresh each time.
TEST_P(BoardPeiResumeWakePad, S3ResumeSetsBit22InEnableThenStatusKeepingOtherBits) {
  const Pch& pch = GetParam();
  AttachedBoard board(BoardWith(pch));
  sim::PeiCore pei(*board, {});
  pei.config().bootMode = efi::pei::BOOT_ON_S3_RESUME;
  board->cmos().setByte(kRequestByte, 0x81);
  board->sideband().setRegister32(0xAE, 0x1A0, 0x8A0F0C31);
  board->sideband().setRegister32(0xAE, 0x180, 0x00010080);

  EXPECT_EQ(Notify(), efi::pei::EFI_SUCCESS);

  const std::vector<Step> expected = Concat({
      CmosRead(kRequestByte, 0x81),
      CmosRead(kRequestByte, 0x81),
      CmosWrite(kRequestByte, 0x80),
      ServicesLookup(*board, pei),
      {MemRead(2, kDeviceIdAddress, pch.deviceId), MemRead(2, kDeviceIdAddress, pch.deviceId)},
      {MemRead32(kPad70SmiEnable, 0x8A0F0C31), MemWrite32(kPad70SmiEnable, 0x8A0F0C31 | kPad70Bit)},
      {MemRead32(kPad70SmiStatus, 0x00010080), MemWrite32(kPad70SmiStatus, 0x00010080 | kPad70Bit)},
  });
  EXPECT_TRUE(Matches(board.all(), expected));
  EXPECT_EQ(board->cmos().byte(kRequestByte), 0x80);
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A0), 0x8A0F0C31 | kPad70Bit);
  // Unlike the guarded EC RAM write in the entry, arming the pad does no flush read after its
  // register writes.
  EXPECT_EQ(board->sideband().flushReads(), 0u);
}

// The notification the entry registers, run the way the PEI core runs it.
TEST_P(BoardPeiResumeWakePad, TheRegisteredNotificationArmsThePadOnS3Resume) {
  sim::BoardConfig config = BoardWith(GetParam());
  config.ecLatencyNs = 0;
  AttachedBoard board(config);
  sim::PeiCore pei(*board, {});
  pei.config().bootMode = efi::pei::BOOT_ON_S3_RESUME;
  // 0x86 in this byte is what makes the entry register the notification; without it there would be
  // no descriptor to run below.
  board->cmos().setByte(0xF6, 0x86);
  board->cmos().setByte(kRequestByte, 0x01);

  EXPECT_EQ(BoardPeiEntry(nullptr, nullptr), efi::pei::EFI_SUCCESS);
  ASSERT_EQ(pei.notifyRequests().size(), 1u);
  const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* descriptor = pei.notifyRequests()[0];
  EXPECT_FALSE(board->sideband().padSmiEnable({2, 22})) << "nothing is armed before permanent memory";

  // The descriptor is recorded as const while Notify takes a mutable pointer, hence the cast.
  EXPECT_EQ(descriptor->Notify(pei.services(), const_cast<efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*>(descriptor), nullptr),
            efi::pei::EFI_SUCCESS);
  EXPECT_TRUE(board->sideband().padSmiEnable({2, 22}));
  EXPECT_EQ(board->cmos().byte(kRequestByte), 0x00);
  // One call comes from the entry's boot-path report, the other from the notification.
  EXPECT_EQ(pei.callsTo("GetBootMode"), 2);
  EXPECT_EQ(pei.foreignServicePointers(), 0);
}

// The names become test name suffixes, so each must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(PchFamilies, BoardPeiResumeWakePad, ::testing::Values(kLp, kH, kUnclassified),
                         [](const ::testing::TestParamInfo<Pch>& info) { return std::string(info.param.name); });

// The walk over the group table, on each family.
TEST(BoardPeiPadLookup, WalksTheGroupTableOfTheRunningFamily) {
  struct Case {
    const Pch* pch;
    uint32_t padNumber;
    efi::pei::EFI_STATUS status;
    // Rows that expect an error leave these at zero; the failure branch compares with kUntouched
    // instead.
    GpioPad pad = 0;
    uint32_t bit = 0;
    uint32_t smiEnable = 0;
    uint32_t smiStatus = 0;
  };
  constexpr efi::pei::EFI_STATUS kOk = efi::pei::EFI_SUCCESS;
  constexpr efi::pei::EFI_STATUS kBad = 0x80000002;
  // The lookup subtracts group sizes until the pad number falls inside a group. On LP, 119 = 4 *
  // 24 + 23 is group 4, pad 23. On H, group 4 starts at 96 and ends at 108, group 8 starts at 181,
  // and so 191 is its pad 10. Within one register block, neighbouring groups lie 4 bytes apart,
  // and in each good row the status register is 0x20 below the enable register.
  const Case cases[] = {
      {&kLp, 70, kOk, 0x02020016, 22, 0xFDAE01A0, 0xFDAE0180},
      {&kH, 70, kOk, 0x01020016, 22, 0xFDAE01A0, 0xFDAE0180},
      {&kUnclassified, 70, kOk, 0x01020016, 22, 0xFDAE01A0, 0xFDAE0180},
      {&kLp, 0, kOk, 0x02000000, 0, 0xFDAF01A0, 0xFDAF0180},
      {&kLp, 23, kOk, 0x02000017, 23, 0xFDAF01A0, 0xFDAF0180},
      {&kLp, 24, kOk, 0x02010000, 0, 0xFDAF01A4, 0xFDAF0184},
      {&kLp, 119, kOk, 0x02040017, 23, 0xFDAE01A8, 0xFDAE0188},
      {&kLp, 120, kBad},  // group 5: no SMI registers
      {&kLp, 163, kBad},  // last pad of group 7
      {&kLp, 164, kBad},  // one past the table
      {&kLp, 0xFFFFFFFF, kBad},
      {&kH, 96, kOk, 0x01040000, 0, 0xFDAE01A8, 0xFDAE0188},
      {&kH, 108, kOk, 0x0104000C, 12, 0xFDAE01A8, 0xFDAE0188},
      {&kH, 109, kOk, 0x01050000, 0, 0xFDAE01AC, 0xFDAE018C},  // group 4 has only 13 pads
      {&kH, 191, kOk, 0x0108000A, 10, 0xFDAC01A0, 0xFDAC0180},
      {&kH, 192, kBad},  // group 9: no SMI registers
      {&kH, 204, kBad},  // one past the table
  };
  for (const Case& c : cases) {
    AttachedBoard board(BoardWith(*c.pch));
    // A pattern that no row expects, so that an output written on failure, even with zero, is
    // noticed. All four outputs must stay as they were unless the lookup succeeds.
    constexpr uint32_t kUntouched = 0xA5A5A5A5;
    GpioPad pad = kUntouched;
    uint32_t bit = kUntouched, smiEnable = kUntouched, smiStatus = kUntouched;
    const auto status = board_pei::LookupPadSmiRegisters(c.padNumber, &pad, &bit, &smiEnable, &smiStatus);
    const std::string where = std::string(c.pch->name) + " pad " + std::to_string(c.padNumber);
    EXPECT_EQ(status, c.status) << where;
    if (c.status == kOk) {
      EXPECT_EQ(pad, c.pad) << where;
      EXPECT_EQ(bit, c.bit) << where;
      EXPECT_EQ(smiEnable, c.smiEnable) << where;
      EXPECT_EQ(smiStatus, c.smiStatus) << where;
    } else {
      EXPECT_EQ(pad, kUntouched) << where;
      EXPECT_EQ(bit, kUntouched) << where;
      EXPECT_EQ(smiEnable, kUntouched) << where;
      EXPECT_EQ(smiStatus, kUntouched) << where;
    }
    // The lookup reads the PCH id and nothing else: no GPIO register.
    for (const sim::Access& a : board.all()) {
      EXPECT_TRUE(a.kind == sim::AccessKind::MemRead && a.width == 2 && a.address == kDeviceIdAddress)
          << where << ": " << sim::FormatAccess(a);
    }
  }
}

// BoardPei keeps no cache: every call reads the device id again.
TEST(BoardPeiPch, ClassifiesAgainOnEveryCall) {
  struct Case {
    uint16_t deviceId;
    PchSeries series;
    const GpioGroupInfo* table;
    uint64_t groupCount;
    GpioGroupId firstGroup;
  };
  // 0x9D58 and 0x9D59 are neighbours on either side of the LP list's edge. An unclassified id
  // keeps its own series value yet gets the H table and H's first group.
  const Case cases[] = {
      {0x9D4E, PCH_SERIES_LP, GPIO_GROUPS_LP, 8, 0x0200},
      {0x9D58, PCH_SERIES_LP, GPIO_GROUPS_LP, 8, 0x0200},
      {0xA145, PCH_SERIES_H, GPIO_GROUPS_H, 10, 0x0100},
      {0xA2D3, PCH_SERIES_H, GPIO_GROUPS_H, 10, 0x0100},
      {0xA14C, PCH_SERIES_UNCLASSIFIED, GPIO_GROUPS_H, 10, 0x0100},
      {0x9D59, PCH_SERIES_UNCLASSIFIED, GPIO_GROUPS_H, 10, 0x0100},
  };
  for (const Case& c : cases) {
    // The family stays at its default because these calls read only the device id and no GPIO
    // register depends on the layout.
    sim::BoardConfig config;
    config.pchDeviceId = c.deviceId;
    AttachedBoard board(config);
    EXPECT_EQ(board_pei::GetPchSeries(), c.series) << std::hex << c.deviceId;
    EXPECT_EQ(board_pei::GetPchSeries(), c.series) << std::hex << c.deviceId;
    uint64_t count = 0;
    EXPECT_EQ(board_pei::GpioGetGroupTable(&count), c.table) << std::hex << c.deviceId;
    EXPECT_EQ(count, c.groupCount) << std::hex << c.deviceId;
    EXPECT_EQ(board_pei::GpioGetFirstGroup(), c.firstGroup) << std::hex << c.deviceId;
    const Step read = MemRead(2, kDeviceIdAddress, c.deviceId);
    // One read for each of the four calls: GetPchSeries twice, then the group table and the first
    // group.
    EXPECT_TRUE(Matches(board.all(), {read, read, read, read})) << std::hex << c.deviceId;
  }
}

}  // namespace
