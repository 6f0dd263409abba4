#include <gtest/gtest.h>

#include "tests/boardsim/input_error_expect.h"
#include "tools/boardsim/board_file.h"

namespace {

TEST(BoardFile, ShippedExamplesDescribeBothFamilies) {
  const sim::BoardSetup lp = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/lp-laptop.toml");
  EXPECT_EQ(lp.name, "LP laptop");
  EXPECT_EQ(lp.config.pchFamily, sim::PchFamily::LP);
  EXPECT_EQ(lp.config.pchDeviceId, 0x9D4E);
  EXPECT_EQ(lp.config.tscHz, 2'000'000'000u);
  EXPECT_EQ(lp.config.ecLatencyNs, 10'000u);
  EXPECT_EQ(lp.ecRam.at(0x0830), 0x34);

  const sim::BoardSetup h = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/h-desktop-replacement.toml");
  EXPECT_EQ(h.config.pchFamily, sim::PchFamily::H);
  EXPECT_EQ(h.config.pchDeviceId, 0xA145);
  EXPECT_EQ(h.config.tscHz, 2'400'000'000u);
  EXPECT_EQ(h.cmos.at(0xF6), 0x86);
}

TEST(BoardFile, FaultsAndAbsentDevices) {
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[ec]\nfault = \"obf-never-set\"\nstatus-extra-bits = 0x08\n[devices]\nabsent = [\"cmos\", \"pci\"]\n", "b.toml");
  EXPECT_EQ(b.config.ecFault, sim::EcFault::ObfNeverSet);
  EXPECT_EQ(b.config.ecExtraStatusBits, 0x08);
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::Cmos));
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::PciConfig));
  EXPECT_FALSE(b.config.absent.contains(sim::DeviceKind::Ec));
}

TEST(BoardFile, ProblemsAreNamedByFileAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"name = \"x\"\n[cmos]\n0x100 = 1\n", "b.toml:3: CMOS address 0x100 is out of range"},
      {"[cmos]\n0xF6 = 0x186\n", "b.toml:2: CMOS byte 0xF6 must be a number from 0 to 0xff"},
      {"[cmos]\nzz = 1\n", "b.toml:2: CMOS address 'zz' is not a number"},
      {"[pch]\nfamily = \"Q\"\n", "b.toml:2: family 'Q' is not one of: LP, H"},
      {"[pch]\ndevice-id = 0x10000\n", "b.toml:2: device-id 0x10000 is out of range"},
      {"\n[pch]\nvendor = 1\n", "b.toml:3: unknown key 'vendor' in [pch]"},
      {"colour = 1\n", "b.toml:1: unknown key 'colour' in the board file"},
      {"[ec]\nfault = \"smoke\"\n", "b.toml:2: fault 'smoke' is not one of"},
      {"[devices]\nabsent = [\"gpu\"]\n", "b.toml:2: absent devices are"},
      {"[cpu]\ntsc-mhz = \"fast\"\n", "b.toml:2: tsc-mhz must be a whole number"},
      {"[ec]\nlatency-ns = \n", "b.toml:2: "},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

TEST(BoardFile, DxeDevices) {
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[pit]\ncounter2-control = 0xB0\nfault = \"output-never-rises\"\n"
      "[i2c]\npresence = \"config-hidden\"\nvendor-id = 0x1234\nbar = 0xFE100000\nfault = \"enable-never-sets\"\n"
      "[[touchpad]]\naddress = 0x2C\nvendor-id = 0x06CB\ndescriptor-register = 0x20\nfitting = \"refuses-data\"\n"
      "[[touchpad]]\naddress = 0x15\nvendor-id = 0x04F3\n"
      "[flash]\n0xFFDC118F = 0x00\n0xFFDC1000 = [1, 2, 3]\n",
      "b.toml");
  EXPECT_EQ(b.config.pit.counter2Control, 0xB0);
  EXPECT_EQ(b.config.pit.fault, sim::PitFault::OutputNeverRises);
  EXPECT_EQ(b.config.i2c.presence, sim::I2cPresence::ConfigHidden);
  EXPECT_EQ(b.config.i2c.vendorId, 0x1234);
  EXPECT_EQ(b.config.i2c.bar, 0xFE100000u);
  EXPECT_EQ(b.config.i2c.fault, sim::I2cFault::EnableStatusNeverSets);
  ASSERT_EQ(b.config.touchpads.size(), 2u);
  EXPECT_EQ(b.config.touchpads[0].descriptorRegister, 0x20);
  EXPECT_EQ(b.config.touchpads[0].fitting, sim::TouchpadFitting::RefusesData);
  EXPECT_EQ(b.config.touchpads[1].descriptor[20] | b.config.touchpads[1].descriptor[21] << 8, 0x04F3);
  EXPECT_EQ(b.config.touchpads[1].fitting, sim::TouchpadFitting::Fitted);
  ASSERT_EQ(b.config.flash.size(), 2u);

  const sim::BoardSetup foreign = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/foreign-pc.toml");
  EXPECT_TRUE(foreign.config.absent.contains(sim::DeviceKind::PciConfig));
  EXPECT_FALSE(foreign.config.absent.contains(sim::DeviceKind::Pit));
  ASSERT_FALSE(foreign.config.flash.empty());
  EXPECT_EQ(foreign.config.flash[0].bytes.size(), sim::FlashWindow::kSize);
}

TEST(BoardFile, DxeDeviceProblems) {
  const std::pair<const char*, const char*> cases[] = {
      {"[pit]\nfault = \"smoke\"\n", "b.toml:2: fault 'smoke' is not one of"},
      {"[i2c]\nbar = 0xFE022100\n", "b.toml:2: bar must be a multiple of 0x1000"},
      {"[[touchpad]]\naddress = 0x2C\n", "b.toml:1: a touchpad needs address and vendor-id"},
      {"[[touchpad]]\naddress = 0x2C\nvendor-id = 1\ndescriptor = [1, 2]\n", "b.toml:4: descriptor must be a list of 30"},
      {"[flash]\n0x1000 = 1\n", "b.toml:2: flash bytes at 0x1000 lie outside the flash window"},
      {"[flash]\nsize = 1\n", "b.toml:2: unknown key 'size' in [flash]"},
      {"[flash]\n0xFFDC1000 = 0x100\n", "b.toml:2: a flash byte runs from 0 to 0xff"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

TEST(BoardFile, PmcAndTraceHub) {
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[pmc]\ndevice-id = 0xA321\nbase = 0xFD000000\ntrace-hub = \"disabled\"\n[trace]\nhub = \"off\"\n"
      "[devices]\nabsent = [\"pmc\", \"trace-hub\"]\n",
      "b.toml");
  EXPECT_TRUE(b.config.pmc.present);
  EXPECT_EQ(b.config.pmc.deviceId, 0xA321);
  EXPECT_EQ(b.config.pmc.base, 0xFD000000u);
  EXPECT_TRUE(b.config.pmc.traceHubDisabled);
  EXPECT_FALSE(b.config.traceHub.on);
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::Pmc));
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::TraceHub));

  const sim::BoardSetup unassigned = boardsim::ParseBoard("[pmc]\npresence = \"absent\"\nbase = 0\n", "b.toml");
  EXPECT_FALSE(unassigned.config.pmc.present);
  EXPECT_EQ(unassigned.config.pmc.base, 0u);
  EXPECT_TRUE(unassigned.config.traceHub.on);

  const std::pair<const char*, const char*> cases[] = {
      {"[pmc]\nbase = 0xFE001000\n", "b.toml:2: base must be a multiple of 0x10000"},
      {"[pmc]\ntrace-hub = \"maybe\"\n", "b.toml:2: trace-hub 'maybe' is not one of"},
      {"[trace]\nhub = true\n", "b.toml:2: hub must be"},
      {"[trace]\nmasters = 2\n", "b.toml:2: unknown key 'masters' in [trace]"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

}  // namespace
