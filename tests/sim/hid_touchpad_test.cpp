// The HID-over-I2C touchpad as an I2C target, and the descriptor it carries.
#include <gtest/gtest.h>

#include "sim/devices/hid_touchpad.h"
#include "sim/devices/register_bytes.h"

namespace {

constexpr uint64_t kStandardScl = 100'000;

// Reads a 16-bit field with its low byte first; the offset counts bytes, not words.
uint16_t Word(const sim::HidDescriptor& d, size_t offset) {
  return static_cast<uint16_t>(sim::LoadLittleEndian(&d[offset], 2));
}

// The pad answers at address 0x15 and serves its descriptor from register 0x0020. Both the pad and
// the descriptor are given that register, and the two have to agree.
sim::HidTouchpad Pad(sim::TouchpadFitting fitting = sim::TouchpadFitting::Fitted) {
  return sim::HidTouchpad({0x15, 0x0020, sim::MakeHidDescriptor(0x04F3, 0x3055, 0x0020), fitting});
}

std::vector<uint8_t> ReadBytes(sim::HidTouchpad& pad, size_t count) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < count; ++i) bytes.push_back(pad.readByte());
  return bytes;
}

TEST(HidDescriptor, CarriesItsFieldsWhereHostsLookForThem) {
  const sim::HidDescriptor d = sim::MakeHidDescriptor(0x06CB, 0x7F8F, 0x0020, 0x0105);
  EXPECT_EQ(Word(d, 0), 30);                        // wHIDDescLength
  EXPECT_EQ(Word(d, 2), 0x0100);                    // bcdVersion
  // The report descriptor's length is not pinned to a value; it only must not be zero.
  EXPECT_NE(Word(d, 4), 0);                         // wReportDescLength
  EXPECT_EQ(Word(d, 6), 0x0021);                    // wReportDescRegister
  EXPECT_EQ(Word(d, 8), 0x0022);                    // wInputRegister
  EXPECT_EQ(Word(d, 16), 0x0024);                   // wCommandRegister
  EXPECT_EQ(Word(d, 18), 0x0025);                   // wDataRegister
  EXPECT_EQ(Word(d, 20), 0x06CB);                   // wVendorID
  EXPECT_EQ(Word(d, 22), 0x7F8F);                   // wProductID
  EXPECT_EQ(Word(d, 24), 0x0105);                   // wVersionID
  EXPECT_EQ(sim::LoadLittleEndian(&d[26], 4), 0u);  // reserved
}

TEST(HidTouchpad, RegisterWriteThenReadReturnsTheDescriptorFromItsStart) {
  sim::HidTouchpad pad = Pad();
  // The first argument is the direction: false addresses the pad for writing, true for reading.
  ASSERT_TRUE(pad.addressed(false, kStandardScl));
  EXPECT_TRUE(pad.writeByte(0x20));  // low byte first
  EXPECT_TRUE(pad.writeByte(0x00));
  EXPECT_EQ(pad.registerPointer(), 0x0020);
  ASSERT_TRUE(pad.addressed(true, kStandardScl));  // repeated start
  const std::vector<uint8_t> first = ReadBytes(pad, 30);
  const sim::HidDescriptor& d = pad.config().descriptor;
  EXPECT_EQ(first, std::vector<uint8_t>(d.begin(), d.end()));
  EXPECT_EQ(pad.readByte(), 0);  // past the descriptor
  pad.stop();
  ASSERT_TRUE(pad.addressed(true, kStandardScl));  // a new start reads from the beginning again
  // The register pointer outlives the STOP, while the read position goes back to 0. The bytes 30
  // and 0 are the descriptor's length word, low byte first.
  EXPECT_EQ(ReadBytes(pad, 2), (std::vector<uint8_t>{30, 0}));
}

TEST(HidTouchpad, OtherRegistersReadZeroAndEveryWriteIsRecorded) {
  sim::HidTouchpad pad = Pad();
  pad.addressed(false, kStandardScl);
  // The first two bytes, 25 00, set the pointer to 0x0025. The five after them are data and must
  // not move it.
  std::vector<uint8_t> report{0x25, 0x00, 0x23, 0x00, 0x04, 0x00, 0x03};
  for (uint8_t byte : report) EXPECT_TRUE(pad.writeByte(byte));
  pad.stop();
  EXPECT_EQ(pad.registerPointer(), 0x0025);
  pad.addressed(true, kStandardScl);
  EXPECT_EQ(ReadBytes(pad, 4), (std::vector<uint8_t>(4, 0)));
  pad.stop();
  pad.addressed(false, kStandardScl);
  pad.writeByte(0x20);  // one byte sets no pointer
  pad.stop();
  EXPECT_EQ(pad.registerPointer(), 0x0025);
  // What is written between a start and a STOP makes one record, so the lone 0x20 is kept although
  // it set no pointer.
  EXPECT_EQ(pad.writes(), (std::vector<std::vector<uint8_t>>{report, {0x20}}));
}

// An absent pad leaves its address unanswered in both directions. A refusing one acknowledges the
// address but not the data byte, keeps no record of it, and reads as 0xFF, like a bus that nobody
// drives.
TEST(HidTouchpad, AbsentPadAnswersNothingAndRefusingPadTakesNoData) {
  sim::HidTouchpad absent = Pad(sim::TouchpadFitting::Absent);
  EXPECT_FALSE(absent.addressed(false, kStandardScl));
  EXPECT_FALSE(absent.addressed(true, kStandardScl));

  sim::HidTouchpad refusing = Pad(sim::TouchpadFitting::RefusesData);
  EXPECT_TRUE(refusing.addressed(false, kStandardScl));
  EXPECT_FALSE(refusing.writeByte(0x20));
  EXPECT_TRUE(refusing.addressed(true, kStandardScl));
  EXPECT_EQ(refusing.readByte(), 0xFF);
  EXPECT_TRUE(refusing.writes().empty());
}

TEST(HidTouchpad, FollowsTheBusUpToFastModeAndMissesItsAddressAboveIt) {
  struct Case {
    uint64_t sclHz;
    bool acknowledges;
  };
  // The limit is inclusive: 400'000 is still acknowledged and 400'001 is not. The last rate is
  // what the controller's fast-mode reset counts produce, 120 MHz / 203.
  const Case cases[] = {{100'000, true}, {399'999, true}, {400'000, true}, {400'001, false}, {591'133, false}};
  for (const Case& c : cases) {
    sim::HidTouchpad pad = Pad();
    EXPECT_EQ(pad.addressed(false, c.sclHz), c.acknowledges) << c.sclHz;
    EXPECT_EQ(pad.addressed(true, c.sclHz), c.acknowledges) << c.sclHz;
    // A pad made for a slower bus has its own limit.
    sim::HidTouchpadConfig slow = pad.config();
    slow.maxSclHz = 100'000;
    sim::HidTouchpad slowPad(slow);
    // The same rates against a limit of 100 kHz leave just the first case acknowledged, so the
    // limit comes from the configuration and is not fixed.
    EXPECT_EQ(slowPad.addressed(false, c.sclHz), c.sclHz <= 100'000) << c.sclHz;
  }
}

}  // namespace
