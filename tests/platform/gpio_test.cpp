// GPIO group tables, pad identifiers and pad-level reads on both PCH families.
#include <gtest/gtest.h>

#include "platform/ec/ec_mailbox.h"
#include "platform/pch/gpio.h"
#include "sim/devices/gpio_layout.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace expect;
using testing_support::AttachedBoard;

constexpr uint16_t kLpId = 0x9D4E;
constexpr uint16_t kHId = 0xA145;

// Two settings must agree here: the family selects the register layout of the board model, while
// the device ID is what the firmware reads to classify the PCH. If they differed, the firmware
// would use one family's table on the other's registers.
sim::BoardConfig Family(sim::PchFamily family) {
  sim::BoardConfig config;
  config.pchFamily = family;
  config.pchDeviceId = family == sim::PchFamily::LP ? kLpId : kHId;
  return config;
}

// Each test starts as a freshly loaded module: nothing cached.
class Gpio : public ::testing::Test {
 protected:
  // SetUp runs once per test, so tests that build several boards in a loop have to reset the cache
  // again for each board. Otherwise the second board would be treated as the family of the first.
  void SetUp() override { pchSeriesCache = PCH_SERIES_UNCLASSIFIED; }
};

TEST_F(Gpio, GroupTableFollowsTheFamily) {
  struct Case {
    uint16_t deviceId;
    const GpioGroupInfo* table;
    uint64_t count;
    GpioGroupId first, last;
  };
  // The high byte of a group ID tells the family, 2 for LP and 1 for H, and the low byte is the
  // index. The last ID is therefore the first plus count - 1: 0x0200 + 7 for LP and 0x0100 + 9 for
  // H.
  const Case cases[] = {
      {kLpId, GPIO_GROUPS_LP, 8, 0x0200, 0x0207},
      {kHId, GPIO_GROUPS_H, 10, 0x0100, 0x0109},
      {0xA14C, GPIO_GROUPS_H, 10, 0x0100, 0x0109},  // unclassified falls back to H
  };
  for (const Case& c : cases) {
    pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
    sim::BoardConfig config;
    config.pchDeviceId = c.deviceId;
    AttachedBoard board(config);
    uint64_t count = 0;
    EXPECT_EQ(GpioGetGroupTable(&count), c.table);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(GpioGetFirstGroup(), c.first);
    EXPECT_EQ(GpioGetLastGroup(), c.last);
  }
}

TEST_F(Gpio, PadValidityOnEachFamily) {
  struct Case {
    sim::PchFamily family;
    GpioPad pad;
    bool valid;
  };
  // A pad ID holds the group ID in its upper half and the pad number in its lower half: 0x0202000D
  // is pad 13 of LP group 2. The cases sit on the limits: LP group 6 ends at pad 7, LP group 0 at
  // pad 0x17, H group 4 at pad 0x0C. An ID of the other family is refused even where the same
  // index exists.
  const Case cases[] = {
      {sim::PchFamily::LP, 0x0202000D, true},  {sim::PchFamily::LP, 0x0102000D, false},
      {sim::PchFamily::LP, 0x02080000, false}, {sim::PchFamily::LP, 0x02060008, false},
      {sim::PchFamily::LP, 0x02060007, true},  {sim::PchFamily::LP, 0x02000017, true},
      {sim::PchFamily::LP, 0x02000018, false}, {sim::PchFamily::LP, 0x0207000B, true},
      {sim::PchFamily::LP, 0x0202FFFF, false}, {sim::PchFamily::H, 0x01040000, true},
      {sim::PchFamily::H, 0x0104000C, true},   {sim::PchFamily::H, 0x0104000D, false},
      {sim::PchFamily::H, 0x0202000D, false},  {sim::PchFamily::H, 0x0109000B, true},
      {sim::PchFamily::H, 0x010A0000, false},  {sim::PchFamily::H, 0x00020000, false},
  };
  for (const Case& c : cases) {
    pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
    AttachedBoard board(Family(c.family));
    EXPECT_EQ(GpioIsPadValid(c.pad), c.valid) << std::hex << c.pad;
  }
}

// The group table falls back to H for such a PCH, but validity does not follow it: even an ID with
// the H prefix is refused, so no pad register is touched on unknown hardware.
TEST_F(Gpio, NoPadIsValidOnAnUnclassifiedPch) {
  sim::BoardConfig config;
  config.pchDeviceId = 0xA2C2;
  AttachedBoard board(config);
  for (GpioPad pad : {0x0102000Du, 0x0202000Du, 0x03000000u}) EXPECT_FALSE(GpioIsPadValid(pad));
}

// Ownership takes four bits per pad, eight pads to a register. Pad 13 is in the second register
// (13 / 8 = 1) at bit (13 % 8) * 4 = 20, so owner 2 reads as 0x00200000.
TEST_F(Gpio, OwnershipOfLpGroup2Pad13IsBits21To20AtOffset0x24) {
  AttachedBoard board(Family(sim::PchFamily::LP));
  board->sideband().setPadOwnership({2, 13}, 2);
  // Classifying the PCH reads the bridge once and caches the result. Doing it before the mark
  // keeps that access out of the log section that is compared.
  GetPchSeries();
  const size_t mark = board.mark();
  uint32_t ownership = 0;
  EXPECT_EQ(GpioGetPadOwnership(0x0202000D, &ownership), efi::EFI_SUCCESS);
  EXPECT_EQ(ownership, 2u);
  EXPECT_TRUE(Matches(board.bus(mark), {MemRead32(0xFDAE0024, 0x00200000)}));
}

// A pad has two configuration words of four bytes, so pad 13 starts 13 * 8 = 0x68 bytes after the
// group's first pad at 0x400. Word 1 follows at 0x46C. The value is both returned and stored
// through the pointer.
TEST_F(Gpio, ConfigWordsOfLpGroup2Pad13AreAtOffset0x468) {
  AttachedBoard board(Family(sim::PchFamily::LP));
  board->sideband().setRegister32(0xAE, 0x468, 0x44000102);
  board->sideband().setRegister32(0xAE, 0x46C, 0x0000003C);
  GetPchSeries();
  const size_t mark = board.mark();
  uint32_t word = 0;
  EXPECT_EQ(GpioReadPadConfig(0x0202000D, 0, &word), 0x44000102u);
  EXPECT_EQ(word, 0x44000102u);
  EXPECT_EQ(GpioReadPadConfig(0x0202000D, 1, &word), 0x3Cu);
  EXPECT_TRUE(Matches(board.bus(mark), {MemRead32(0xFDAE0468), MemRead32(0xFDAE046C)}));
}

TEST_F(Gpio, InputValueOfAHostOwnedPadIsBit1OfWord0) {
  for (bool high : {false, true}) {
    pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
    AttachedBoard board(Family(sim::PchFamily::H));
    board->sideband().setPadInputLevel({4, 12}, high);
    // Neither 0 nor 1, so a call that reports success without storing a level is noticed.
    uint32_t level = 7;
    EXPECT_EQ(GpioGetInputValue(0x0104000C, &level), efi::EFI_SUCCESS);
    EXPECT_EQ(level, high ? 1u : 0u);
    EXPECT_EQ(GpioReadInput(0x0104000C), high ? 1 : 0);
  }
}

TEST_F(Gpio, InputValueRefusesInvalidAndForeignPadsLeavingTheOutput) {
  struct Case {
    GpioPad pad;
    uint8_t owner;
    efi::EFI_STATUS status;
  };
  // An invalid pad is reported as EFI_INVALID_PARAMETER, and a valid one with any owner other than
  // 0 as EFI_UNSUPPORTED. The two must stay distinct, as the second depends on the board's current
  // ownership settings.
  const Case cases[] = {
      {0x02060008, 0, efi::EFI_INVALID_PARAMETER}, {0x0102000D, 0, efi::EFI_INVALID_PARAMETER},
      {0x0202000D, 1, efi::EFI_UNSUPPORTED},       {0x0202000D, 2, efi::EFI_UNSUPPORTED},
      {0x0202000D, 3, efi::EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
    AttachedBoard board(Family(sim::PchFamily::LP));
    board->sideband().setPadOwnership({2, 13}, c.owner);
    // The pin is driven high so that the 0 from GpioReadInput can only come from the refusal, not
    // from the level itself.
    board->sideband().setPadInputLevel({2, 13}, true);
    uint32_t level = 0xAB;
    EXPECT_EQ(GpioGetInputValue(c.pad, &level), c.status) << std::hex << c.pad;
    EXPECT_EQ(level, 0xABu);
    EXPECT_EQ(GpioReadInput(c.pad), 0) << "a level that cannot be read is 0";
  }
}

// Only word indexes 0 and 1 exist. Index 2 would already address the next pad's first word, so it
// has to be refused before an address is formed.
TEST_F(Gpio, InvalidPadOrWordIndexMakesNoRegisterAccess) {
  AttachedBoard board(Family(sim::PchFamily::LP));
  GetPchSeries();
  const size_t mark = board.mark();
  uint32_t word = 0x1234;
  EXPECT_FALSE(GpioIsPadHostOwned(0x02080000));
  EXPECT_EQ(GpioReadPadConfig(0x02080000, 0, &word), 0u);
  EXPECT_EQ(GpioReadPadConfig(0x0202000D, 2, &word), 0u);
  EXPECT_EQ(GpioReadPadConfig(0x0202000D, 0xFF, &word), 0u);
  EXPECT_EQ(word, 0x1234u);
  uint32_t ownership = 9;
  EXPECT_EQ(GpioGetPadOwnership(0x02060008, &ownership), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(ownership, 9u);
  EXPECT_TRUE(board.bus(mark).empty());
}

// Pads 6 and 7 have neighbouring fields in one ownership register. Giving only pad 7 to another
// owner shows that the field is shifted and masked correctly.
TEST_F(Gpio, HostOwnershipOfValidPads) {
  AttachedBoard board(Family(sim::PchFamily::LP));
  board->sideband().setPadOwnership({0, 7}, 1);
  EXPECT_TRUE(GpioIsPadHostOwned(0x02000006));
  EXPECT_FALSE(GpioIsPadHostOwned(0x02000007));
}

// The SMI enable bit of a GPI, as the firmware's tables place it, against
// the board model's own register layout: every GPI of both families, one past
// the last pad and more. The EC guard's fixed bit is LP's GPI 111.
TEST_F(Gpio, GpiSmiEnableBitAgreesWithTheBoardsLayoutOnBothFamilies) {
  for (const sim::PchFamily family : {sim::PchFamily::LP, sim::PchFamily::H}) {
    const PchSeries series = family == sim::PchFamily::LP ? PCH_SERIES_LP : PCH_SERIES_H;
    size_t found = 0;
    for (uint64_t gpi = 0; gpi < 260; ++gpi) {
      const SidebandBit bit = GpioGpiSmiEnableFor(series, gpi);
      const auto pad = sim::PadOfGpi(family, gpi);
      // The result is empty in two cases, a GPI number without a pad and a pad in a group without
      // SMI enable registers. The firmware must answer both with mask 0.
      const std::optional<uint16_t> enable = pad ? sim::GpioLayout(family)[pad->group].smiEnable : std::nullopt;
      if (!enable) {
        EXPECT_EQ(bit.mask, 0u) << sim::PchFamilyName(family) << " GPI " << gpi;
        continue;
      }
      ++found;
      EXPECT_EQ(bit.port, sim::GpioLayout(family)[pad->group].port) << sim::PchFamilyName(family) << " GPI " << gpi;
      // One enable register holds 32 pads, so pad numbers from 32 up would move on to the next
      // one, four bytes further.
      EXPECT_EQ(bit.offset, *enable + pad->pad / 32 * 4) << sim::PchFamilyName(family) << " GPI " << gpi;
      EXPECT_EQ(bit.mask, 1u << (pad->pad % 32)) << sim::PchFamilyName(family) << " GPI " << gpi;
    }
    // Guards against a layout lookup that finds nothing, in which case the loop would only have
    // compared empty masks.
    EXPECT_GT(found, 100u) << sim::PchFamilyName(family);
  }
  // The mailbox uses fixed constants for its guard bit instead of a table lookup, so this is where
  // a mismatch between the two would show.
  const SidebandBit lp111 = GpioGpiSmiEnableFor(PCH_SERIES_LP, 111);
  EXPECT_EQ(lp111.port, EC_GUARD_SIDEBAND_PORT);
  EXPECT_EQ(lp111.offset, EC_GUARD_REGISTER_OFFSET);
  EXPECT_EQ(lp111.mask, EC_GUARD_BIT);
}

// On the board: the family read from the bridge picks the table; a PCH of
// neither family gets no bit at all (the H fallback is not trusted with a store).
TEST_F(Gpio, GpiSmiEnableBitOfTheBoardsPch) {
  struct Case {
    uint16_t deviceId;
    uint64_t gpi;
    uint8_t port;
    uint16_t offset;
    uint32_t mask;
  };
  // GPI 111 shows why the family matters. On LP four groups of 24 pads come before its group, so
  // it is pad 111 - 96 = 15. On H the group starting at 96 has only 13 pads, so 111 falls into the
  // next one as pad 111 - 109 = 2, with its enable register at 0x1AC. Where no bit exists, port
  // and offset must be 0 along with the mask.
  const Case cases[] = {
      {kLpId, 70, 0xAE, 0x1A0, 1u << 22},  {kHId, 70, 0xAE, 0x1A0, 1u << 22},
      {kLpId, 111, 0xAE, 0x1A8, 1u << 15}, {kHId, 111, 0xAE, 0x1AC, 1u << 2},
      {kLpId, 120, 0, 0, 0},               {kHId, 181, 0xAC, 0x1A0, 1u},
      {0xA14C, 70, 0, 0, 0},               {0x7A04, 70, 0, 0, 0},
  };
  for (const Case& c : cases) {
    pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
    sim::BoardConfig config;
    config.pchDeviceId = c.deviceId;
    AttachedBoard board(config);
    const SidebandBit bit = GpioGetGpiSmiEnable(c.gpi);
    EXPECT_EQ(bit.port, c.port) << std::hex << c.deviceId << " GPI " << std::dec << c.gpi;
    EXPECT_EQ(bit.offset, c.offset) << std::hex << c.deviceId << " GPI " << std::dec << c.gpi;
    EXPECT_EQ(bit.mask, c.mask) << std::hex << c.deviceId << " GPI " << std::dec << c.gpi;
  }
}

}  // namespace
