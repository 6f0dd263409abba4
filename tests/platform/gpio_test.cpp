// GPIO group tables, pad identifiers and pad-level reads on both PCH families.
#include <gtest/gtest.h>

#include "platform/pch/gpio.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace expect;
using testing_support::AttachedBoard;

constexpr uint16_t kLpId = 0x9D4E;
constexpr uint16_t kHId = 0xA145;

sim::BoardConfig Family(sim::PchFamily family) {
  sim::BoardConfig config;
  config.pchFamily = family;
  config.pchDeviceId = family == sim::PchFamily::LP ? kLpId : kHId;
  return config;
}

// Each test starts as a freshly loaded module: nothing cached.
class Gpio : public ::testing::Test {
 protected:
  void SetUp() override { pchSeriesCache = PCH_SERIES_UNCLASSIFIED; }
};

TEST_F(Gpio, GroupTableFollowsTheFamily) {
  struct Case {
    uint16_t deviceId;
    const GpioGroupInfo* table;
    uint64_t count;
    GpioGroupId first, last;
  };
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

TEST_F(Gpio, NoPadIsValidOnAnUnclassifiedPch) {
  sim::BoardConfig config;
  config.pchDeviceId = 0xA2C2;
  AttachedBoard board(config);
  for (GpioPad pad : {0x0102000Du, 0x0202000Du, 0x03000000u}) EXPECT_FALSE(GpioIsPadValid(pad));
}

TEST_F(Gpio, OwnershipOfLpGroup2Pad13IsBits21To20AtOffset0x24) {
  AttachedBoard board(Family(sim::PchFamily::LP));
  board->sideband().setPadOwnership({2, 13}, 2);
  GetPchSeries();
  const size_t mark = board.mark();
  uint32_t ownership = 0;
  EXPECT_EQ(GpioGetPadOwnership(0x0202000D, &ownership), efi::EFI_SUCCESS);
  EXPECT_EQ(ownership, 2u);
  EXPECT_TRUE(Matches(board.bus(mark), {MemRead32(0xFDAE0024, 0x00200000)}));
}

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
  const Case cases[] = {
      {0x02060008, 0, efi::EFI_INVALID_PARAMETER}, {0x0102000D, 0, efi::EFI_INVALID_PARAMETER},
      {0x0202000D, 1, efi::EFI_UNSUPPORTED},       {0x0202000D, 2, efi::EFI_UNSUPPORTED},
      {0x0202000D, 3, efi::EFI_UNSUPPORTED},
  };
  for (const Case& c : cases) {
    pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
    AttachedBoard board(Family(sim::PchFamily::LP));
    board->sideband().setPadOwnership({2, 13}, c.owner);
    board->sideband().setPadInputLevel({2, 13}, true);
    uint32_t level = 0xAB;
    EXPECT_EQ(GpioGetInputValue(c.pad, &level), c.status) << std::hex << c.pad;
    EXPECT_EQ(level, 0xABu);
    EXPECT_EQ(GpioReadInput(c.pad), 0) << "a level that cannot be read is 0";
  }
}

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

TEST_F(Gpio, HostOwnershipOfValidPads) {
  AttachedBoard board(Family(sim::PchFamily::LP));
  board->sideband().setPadOwnership({0, 7}, 1);
  EXPECT_TRUE(GpioIsPadHostOwned(0x02000006));
  EXPECT_FALSE(GpioIsPadHostOwned(0x02000007));
}

}  // namespace
