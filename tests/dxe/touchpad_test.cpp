// The touchpad: which vendor's pad is fitted, found over I2C once and kept in
// CMOS byte 0xF3 bits 1..2, and the feature report the 0x04F3 pad is sent.
#include <gtest/gtest.h>

#include "dxe/touchpad.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using dxe_testing::DxeBoard;
using dxe_testing::kTouchpadSetupCommand;
using sim::TouchpadFitting;

constexpr uint8_t kVendorByte = 0xF3;
constexpr uint8_t kFieldMask = 0x06;

uint8_t Field(uint8_t byte) { return (byte & kFieldMask) >> 1; }

sim::HidTouchpadConfig Pad(uint8_t address, uint16_t descriptorRegister, uint16_t vendor,
                           TouchpadFitting fitting = TouchpadFitting::Fitted) {
  return {address, descriptorRegister, sim::MakeHidDescriptor(vendor, 0x1234, descriptorRegister), fitting};
}

struct Case {
  const char* name;
  uint8_t field;   // what an earlier boot left
  uint8_t others;  // the other bits of byte 0xF3
  std::vector<sim::HidTouchpadConfig> pads;
  std::vector<uint16_t> probed;       // addresses detection reads a descriptor from, in order
  std::vector<uint8_t> fieldWrites;   // values detection writes into the field, in order
  uint8_t detected;                   // the field afterwards
  bool commandSent;                   // whether configuration sends the feature report to 0x15
};

TEST(Touchpad, DetectionFindsTheVendorOnceAndConfigurationSendsTheReportToTheSecondVendorsPad) {
  const auto defaults = sim::DefaultTouchpads();
  const Case cases[] = {
      {"vendor 1 found earlier", 1, 0xF9, defaults, {}, {}, 1, false},
      {"vendor 2 found earlier", 2, 0xF9, defaults, {}, {}, 2, true},
      {"field 3 counts as found, configured like vendor 2", 3, 0x00, defaults, {}, {}, 3, true},
      {"no touchpad", 0, 0xF9,
       {Pad(0x2C, 0x0020, 0x06CB, TouchpadFitting::Absent), Pad(0x15, 0x0001, 0x04F3, TouchpadFitting::Absent)},
       {0x2C, 0x15}, {0, 0}, 0, false},
      {"0x06CB at 0x2C", 0, 0xF9, {Pad(0x2C, 0x0020, 0x06CB), Pad(0x15, 0x0001, 0x04F3)}, {0x2C}, {1}, 1, false},
      {"another vendor at 0x2C, 0x04F3 at 0x15", 0, 0xF9, {Pad(0x2C, 0x0020, 0x1111), Pad(0x15, 0x0001, 0x04F3)},
       {0x2C, 0x15}, {0, 2}, 2, true},
      {"the default board: 0x2C not fitted, 0x04F3 at 0x15", 0, 0x00, defaults, {0x2C, 0x15}, {0, 2}, 2, true},
      // The vendor decides, not the address it answered at.
      {"0x04F3 at 0x2C", 0, 0xF9, {Pad(0x2C, 0x0020, 0x04F3), Pad(0x15, 0x0001, 0x04F3)}, {0x2C}, {2}, 2, true},
      {"0x06CB at 0x15", 0, 0xF9, {Pad(0x2C, 0x0020, 0x06CB, TouchpadFitting::Absent), Pad(0x15, 0x0001, 0x06CB)},
       {0x2C, 0x15}, {0, 1}, 1, false},
  };
  for (const Case& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.touchpads = c.pads;
    DxeBoard board(config);
    board->cmos().setByte(kVendorByte, static_cast<uint8_t>(c.others | c.field << 1));

    board_dxe::DetectTouchpad();
    const auto detection = board.all();
    const auto& transfers = board->i2c().transfers();
    ASSERT_EQ(transfers.size(), c.probed.size()) << c.name;
    for (size_t i = 0; i < transfers.size(); ++i) {
      EXPECT_EQ(transfers[i].address, c.probed[i]) << c.name << " #" << i;
      // Each probe writes the pad's descriptor register and reads 30 bytes back.
      const sim::HidTouchpadConfig& pad = c.pads[c.probed[i] == 0x2C ? 0 : 1];
      if (pad.fitting == TouchpadFitting::Fitted) {
        const std::vector<uint8_t> reg = {static_cast<uint8_t>(pad.descriptorRegister),
                                          static_cast<uint8_t>(pad.descriptorRegister >> 8)};
        EXPECT_EQ(transfers[i].written, reg) << c.name << " #" << i;
        EXPECT_EQ(transfers[i].read.size(), 30u) << c.name << " #" << i;
      }
    }
    if (c.probed.empty()) {
      // Not even the controller's window is looked up: CMOS ports only.
      for (const sim::Access& a : detection) EXPECT_TRUE(a.isIo()) << c.name << ": " << sim::FormatAccess(a);
    }
    std::vector<uint8_t> written;
    for (uint8_t byte : dxe_testing::CmosDataWrites(detection, kVendorByte)) {
      EXPECT_EQ(byte & ~kFieldMask, c.others) << c.name;
      written.push_back(Field(byte));
    }
    EXPECT_EQ(written, c.fieldWrites) << c.name;
    EXPECT_EQ(board->cmos().byte(kVendorByte), c.others | c.detected << 1) << c.name;

    board_dxe::ConfigureTouchpad();
    const size_t after = c.probed.size();
    ASSERT_EQ(board->i2c().transfers().size(), after + (c.commandSent ? 1 : 0)) << c.name;
    if (c.commandSent) {
      const sim::I2cTransfer& command = board->i2c().transfers().back();
      EXPECT_EQ(command.address, 0x15) << c.name;
      EXPECT_EQ(command.written, kTouchpadSetupCommand) << c.name;
      EXPECT_TRUE(command.read.empty() && command.stopped && !command.aborted) << c.name;
      EXPECT_EQ(board->touchpad(1).writes().back(), kTouchpadSetupCommand) << c.name;
    }
    EXPECT_EQ(board->cmos().byte(kVendorByte), c.others | c.detected << 1) << c.name;
  }
}

}  // namespace
