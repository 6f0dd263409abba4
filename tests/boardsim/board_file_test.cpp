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

}  // namespace
