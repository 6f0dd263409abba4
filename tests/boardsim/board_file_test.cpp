/*
 * Checks how TOML board descriptions become a sim::BoardSetup, and how faulty ones are turned
 * down. Good input goes through ParseBoard as inline text, or through LoadBoardFile for the boards
 * in the source tree, and the tests then read the resulting fields. Bad input sits in tables of
 * text and expected message, and ExpectRefused runs ParseBoard on each row. The inline texts are
 * parsed under the name b.toml, so expected messages open with b.toml and a line number counted
 * from 1. Nothing is shared between tests, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "tests/boardsim/input_error_expect.h"
#include "tools/boardsim/board_file.h"

namespace {

TEST(BoardFile, ShippedExamplesDescribeBothFamilies) {
  // BOARD_SOURCE_DIR has to expand to a string literal, because the path is formed by placing it
  // next to another literal.
  const sim::BoardSetup lp = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/lp-laptop.toml");
  EXPECT_EQ(lp.name, "LP laptop");
  EXPECT_EQ(lp.config.pchFamily, sim::PchFamily::LP);
  EXPECT_EQ(lp.config.pchDeviceId, 0x9D4E);
  // The board key is tsc-mhz while the config holds hertz, so 2000 MHz is expected here as
  // 2'000'000'000.
  EXPECT_EQ(lp.config.tscHz, 2'000'000'000u);
  EXPECT_EQ(lp.config.ecLatencyNs, 10'000u);
  EXPECT_EQ(lp.ecRam.at(0x0830), 0x34);

  // The second board differs from the first in family, device id and clock, so a loader that
  // ignored the file and handed back one fixed setup would fail here.
  const sim::BoardSetup h = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/h-desktop-replacement.toml");
  EXPECT_EQ(h.config.pchFamily, sim::PchFamily::H);
  EXPECT_EQ(h.config.pchDeviceId, 0xA145);
  // 2'400'000'000 is above the signed 32-bit maximum of 2'147'483'647 but below the unsigned one,
  // hence the u suffix.
  EXPECT_EQ(h.config.tscHz, 2'400'000'000u);
  EXPECT_EQ(h.cmos.at(0xF6), 0x86);
}

TEST(BoardFile, FaultsAndAbsentDevices) {
  // The fault name is text in the file and an enum value in the config, while the extra status
  // bits are taken over as a plain number.
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[ec]\nfault = \"obf-never-set\"\nstatus-extra-bits = 0x08\n[devices]\nabsent = [\"cmos\", \"pci\"]\n", "b.toml");
  EXPECT_EQ(b.config.ecFault, sim::EcFault::ObfNeverSet);
  EXPECT_EQ(b.config.ecExtraStatusBits, 0x08);
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::Cmos));
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::PciConfig));
  // A fault on the EC is a separate setting from its absence: the EC misbehaves on this board but
  // stays fitted, and listing two other devices must not pull it into the set.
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
      // A number beyond 64 bits that is not whole: refused, never converted.
      {"[cmos]\n3 = 77777777777777777777777777777777777777777777777777.7\n",
       "b.toml:2: CMOS byte 3 must be a number from 0 to 0xff"},
      {"[cpu]\ntsc-mhz = 1e300\n", "b.toml:2: tsc-mhz must be a whole number"},
  };
  for (const auto& [text, message] : cases) {
    // ParseBoard is wrapped in a lambda so that ExpectRefused makes the call itself and can
    // observe how it fails. The lambda captures nothing; the text arrives as its argument.
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

TEST(BoardFile, DxeDevices) {
  // The text gives two [[touchpad]] tables, one with a descriptor register and a fitting and one
  // with the bare minimum of address and vendor id, so the second shows what is filled in by
  // default.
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
  // ASSERT rather than EXPECT, since the lines below index into the list and must not run if an
  // entry is missing.
  ASSERT_EQ(b.config.touchpads.size(), 2u);
  EXPECT_EQ(b.config.touchpads[0].descriptorRegister, 0x20);
  EXPECT_EQ(b.config.touchpads[0].fitting, sim::TouchpadFitting::RefusesData);
  // The descriptor stores the vendor id low byte first: byte 20 is 0xF3 and byte 21 is 0x04, and
  // 0xF3 | 0x04 << 8 gives 0x04F3, as the shift binds tighter than the or. This touchpad was given
  // no descriptor, so the id must have been written into a generated one.
  EXPECT_EQ(b.config.touchpads[1].descriptor[20] | b.config.touchpads[1].descriptor[21] << 8, 0x04F3);
  EXPECT_EQ(b.config.touchpads[1].fitting, sim::TouchpadFitting::Fitted);
  // One entry per key: the single byte at 0xFFDC118F and the list of three bytes at 0xFFDC1000
  // make two entries, not four.
  ASSERT_EQ(b.config.flash.size(), 2u);

  // A base above 4 GiB needs a field wider than 32 bits; cut to 32 bits, 0x100010000 would become
  // 0x10000, which is still a multiple of 0x1000 and so would pass the alignment rule unnoticed.
  // The mask of 0 checks that an explicit zero is kept and not mistaken for a key left out, which
  // gives 0x8FF.
  const sim::BoardSetup high = boardsim::ParseBoard("[i2c]\nbar = 0x100010000\ninterrupt-mask = 0\n", "b.toml");
  EXPECT_EQ(high.config.i2c.bar, 0x1'0001'0000u);
  EXPECT_EQ(high.config.i2c.interruptMask, 0u);
  EXPECT_EQ(b.config.i2c.interruptMask, 0x8FFu);  // the reset value unless the board says otherwise

  // The foreign board lacks PCI configuration space yet keeps its PIT, so absence is recorded
  // device by device.
  const sim::BoardSetup foreign = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/foreign-pc.toml");
  EXPECT_TRUE(foreign.config.absent.contains(sim::DeviceKind::PciConfig));
  EXPECT_FALSE(foreign.config.absent.contains(sim::DeviceKind::Pit));
  // The list must be non-empty before its first entry is read. That entry has to fill the whole
  // flash window, not just a few bytes of it.
  ASSERT_FALSE(foreign.config.flash.empty());
  EXPECT_EQ(foreign.config.flash[0].bytes.size(), sim::FlashWindow::kSize);
}

TEST(BoardFile, DxeDeviceProblems) {
  const std::pair<const char*, const char*> cases[] = {
      {"[pit]\nfault = \"smoke\"\n", "b.toml:2: fault 'smoke' is not one of"},
      {"[i2c]\nbar = 0xFE022100\n", "b.toml:2: bar must be a multiple of 0x1000"},
      {"[[touchpad]]\naddress = 0x2C\n", "b.toml:1: a touchpad needs address and vendor-id"},
      {"[[touchpad]]\naddress = 0x2C\nvendor-id = 1\ndescriptor = [1, 2]\n", "b.toml:4: descriptor must be a list of 30"},
      {"[i2c]\nbar = 0x400000000000\n", "b.toml:2: bar 0x400000000000 is out of range"},
      {"[i2c]\ninterrupt-mask = 0x1000\n", "b.toml:2: interrupt-mask 0x1000 is out of range"},
      {"[flash]\n0x1000 = 1\n", "b.toml:2: flash bytes at 0x1000 lie outside the flash window"},
      {"[flash]\nsize = 1\n", "b.toml:2: unknown key 'size' in [flash]"},
      {"[flash]\n0xFFDC1000 = 0x100\n", "b.toml:2: a flash byte runs from 0 to 0xff"},
      {"[flash]\n0xFFDC1000 = [1, 2.0]\n", "b.toml:2: flash bytes run from 0 to 0xff"},
      {"[flash]\npattern = 1e300\n", "b.toml:2: a flash byte runs from 0 to 0xff"},
      {"[[touchpad]]\naddress = 0x2C\nvendor-id = 1\ndescriptor = [1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]\n",
       "b.toml:4: descriptor bytes run from 0 to 0xff"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

// A descriptor given byte for byte carries the ids itself: ids beside it
// that say otherwise are refused, not silently overridden either way.
TEST(BoardFile, TouchpadIdsMustAgreeWithItsDescriptor) {
  // Writes a generated descriptor out as a TOML list, with a comma before all elements but the
  // first. fmt prints uint8_t as a number, not as a character, so vendor 0x04F3 shows up as 243, 4
  // at positions 20 and 21.
  const auto descriptor = [](uint16_t vendor, uint16_t product) {
    const sim::HidDescriptor d = sim::MakeHidDescriptor(vendor, product);
    std::string list = "[";
    for (size_t i = 0; i < d.size(); ++i) list += fmt::format("{}{}", i == 0 ? "" : ", ", d[i]);
    return list + "]";
  };
  // The accepted case comes first: both ids are stated and both match the descriptor, which shows
  // that giving them beside a descriptor is allowed as long as they agree.
  const std::string agreeing =
      "[[touchpad]]\naddress = 0x15\nvendor-id = 0x04F3\nproduct-id = 0x3055\ndescriptor = " +
      descriptor(0x04F3, 0x3055) + "\n";
  const sim::BoardSetup b = boardsim::ParseBoard(agreeing, "b.toml");
  ASSERT_EQ(b.config.touchpads.size(), 1u);
  EXPECT_EQ(b.config.touchpads[0].descriptor[20] | b.config.touchpads[0].descriptor[21] << 8, 0x04F3);

  const std::pair<std::string, std::string> cases[] = {
      {"[[touchpad]]\naddress = 0x15\nvendor-id = 0x06CB\ndescriptor = " + descriptor(0x04F3, 0x0001) + "\n",
       "b.toml:3: vendor-id 0x06cb contradicts the descriptor, whose bytes 20-21 give vendor id 0x04f3"},
      {"[[touchpad]]\naddress = 0x15\nvendor-id = 0x04F3\nproduct-id = 0x1234\ndescriptor = " +
           descriptor(0x04F3, 0x3055) + "\n",
       "b.toml:4: product-id 0x1234 contradicts the descriptor, whose bytes 22-23 give product id 0x3055"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

TEST(BoardFile, PmcAndTraceHub) {
  // Three settings that sound alike are kept apart here: trace-hub inside [pmc], hub inside
  // [trace], and the two names in the absent list of [devices]. Each lands in a field of its own.
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[pmc]\ndevice-id = 0xA321\nbase = 0xFD000000\ntrace-hub = \"disabled\"\n[trace]\nhub = \"off\"\n"
      "[devices]\nabsent = [\"pmc\", \"trace-hub\"]\n",
      "b.toml");
  // The PMC still counts as present here although the absent list names it: presence comes from
  // the presence key of [pmc], and the list fills config.absent alone.
  EXPECT_TRUE(b.config.pmc.present);
  EXPECT_EQ(b.config.pmc.deviceId, 0xA321);
  EXPECT_EQ(b.config.pmc.base, 0xFD000000u);
  EXPECT_TRUE(b.config.pmc.traceHubDisabled);
  EXPECT_FALSE(b.config.traceHub.on);
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::Pmc));
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::TraceHub));

  // A base of 0 is legal and must come through as 0, not be replaced by a default. With no [trace]
  // section the hub stays on.
  const sim::BoardSetup unassigned = boardsim::ParseBoard("[pmc]\npresence = \"absent\"\nbase = 0\n", "b.toml");
  EXPECT_FALSE(unassigned.config.pmc.present);
  EXPECT_EQ(unassigned.config.pmc.base, 0u);
  EXPECT_TRUE(unassigned.config.traceHub.on);

  // 0xFE001000 is aligned to 4 KiB but not to the 64 KiB this base requires, so the stricter rule
  // is what gets tested. The hub row passes a boolean where the accepted form is a word such as
  // "off".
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

TEST(BoardFile, SpiControllerAndItsDescriptor) {
  // Region access can be written in two ways, and the text uses both: a list of region numbers for
  // host-read and granted-read, a ready-made bit mask for host-write and granted-write.
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[spi]\npresence = \"unassigned\"\ndevice-id = 0xA324\nbar = 0xFE020000\ncomponents = [8, 4]\n"
      "regions = [{ base = 0, limit = 0xFFF }, { base = 0x400000, limit = 0xBFFFFF }, \"unused\"]\n"
      "host-read = [0, 1]\nhost-write = 0x02\ngranted-read = [4]\ngranted-write = 0x1F\n"
      "[devices]\nabsent = [\"spi\"]\n"
      "[spi-flash]\nsize = 0x800000\n",  // the part fits its 8 MiB component
      "b.toml");
  const sim::SpiControllerConfig& spi = b.config.spi;
  EXPECT_EQ(spi.presence, sim::SpiPresence::Unassigned);
  EXPECT_EQ(spi.deviceId, 0xA324);
  EXPECT_EQ(spi.bar, 0xFE020000u);
  ASSERT_EQ(spi.components.size(), 2u);
  // Component sizes are given in MiB and reported in bytes, so 8 becomes 8 << 20, or 0x800000.
  // That equals the [spi-flash] size above, the largest part that component 0 can hold.
  EXPECT_EQ(spi.components[0].size(), 8u << 20);
  EXPECT_EQ(spi.components[1].size(), 4u << 20);
  // A region is optional, so it is asserted before it is dereferenced. Its limit is inclusive:
  // 0x400000 to 0xBFFFFF is 8 MiB, the last byte included.
  ASSERT_TRUE(spi.regions[1]);
  EXPECT_EQ(spi.regions[1]->base, 0x400000u);
  EXPECT_EQ(spi.regions[1]->limit, 0xBFFFFFu);
  // Regions not listed, or listed as unused, are unused.
  EXPECT_FALSE(spi.regions[2]);
  EXPECT_FALSE(spi.regions[3]);
  EXPECT_FALSE(spi.regions[4]);
  // Region n becomes bit n. The list [0, 1] gives 1 | 2 = 0b00011, and granted-read = [4] gives 1
  // << 4 = 0b10000; the masks 0x02 and 0x1F are stored unchanged.
  EXPECT_EQ(spi.hostRead, 0b00011);
  EXPECT_EQ(spi.hostWrite, 0b00010);
  EXPECT_EQ(spi.grantedRead, 0b10000);
  EXPECT_EQ(spi.grantedWrite, 0b11111);
  EXPECT_TRUE(b.config.absent.contains(sim::DeviceKind::Spi));
  // Naming "spi" in the absent list must leave the sideband device alone.
  EXPECT_FALSE(b.config.absent.contains(sim::DeviceKind::Sideband));
  // The descriptor the controller builds from it holds what was given.
  const sim::SpiController controller(spi);
  // The controller is built straight from the config, and its total is the sum of both components:
  // 8 MiB + 4 MiB = 12 MiB.
  EXPECT_EQ(controller.totalSize(), 12u << 20);
  // The board text mentions neither of these keys, so both true values are defaults.
  EXPECT_TRUE(spi.descriptorValid);
  EXPECT_TRUE(spi.memoryDecode);

  // The descriptor's smallest density, an erased descriptor, decode left off.
  const sim::BoardSetup small = boardsim::ParseBoard(
      "[spi]\ncomponents = [\"512 KiB\", 1]\ndescriptor-valid = false\nmemory-decode = false\n"
      "[spi-flash]\nsize = 0x80000\n",
      "b.toml");
  // Half a MiB cannot be written as a whole number of MiB, hence the string "512 KiB"; it comes
  // out as 0x80000 bytes with density code 0. The text also shrinks the [spi-flash] part to
  // 0x80000, because the default part of 16 MiB would be larger than component 0 and the board
  // would be refused.
  ASSERT_EQ(small.config.spi.components.size(), 2u);
  EXPECT_EQ(small.config.spi.components[0].size(), 0x80000u);
  EXPECT_EQ(small.config.spi.components[0].densityCode, 0);
  EXPECT_EQ(small.config.spi.components[1].size(), 1u << 20);
  EXPECT_FALSE(small.config.spi.descriptorValid);
  EXPECT_FALSE(small.config.spi.memoryDecode);
}

TEST(BoardFile, SfdpLayoutOfTheSpiPart) {
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[spi-flash]\nsfdp-revision = \"1.6\"\nsfdp-table-pointer = 0x1F0\n"
      "sfdp-more-tables = [\"sector-map\", \"4-byte-instructions\"]\n",
      "b.toml");
  // The part is optional; the assertion has to hold before the reference below is bound to its
  // layout.
  ASSERT_TRUE(b.config.spiFlash);
  const sim::SfdpLayout& layout = b.config.spiFlash->sfdpLayout;
  EXPECT_EQ(layout.revision, sim::SfdpRevision::V1_6);
  EXPECT_EQ(layout.basicTablePointer, 0x1F0u);
  // Tables keep the order in which the board lists them. The extra parentheses are needed because
  // the preprocessor would otherwise split the macro arguments at the comma inside the braces.
  EXPECT_EQ(layout.moreTables, (std::vector<sim::SfdpTable>{sim::SfdpTable::SectorMap,
                                                            sim::SfdpTable::FourByteInstructions}));
  // Copied by value so that the layout does not depend on how long the board returned by
  // DefaultBoard lives.
  const sim::SfdpLayout defaults = boardsim::DefaultBoard().config.spiFlash->sfdpLayout;
  EXPECT_EQ(defaults.revision, sim::SfdpRevision::V1_0);
  EXPECT_EQ(defaults.basicTablePointer, 0x30u);
  EXPECT_TRUE(defaults.moreTables.empty());

  // The shipped board is checked for the properties that make it useful, not for exact numbers: a
  // table pointer too large for one byte, revision 1.6 and at least one further table. Its figures
  // may change as long as these hold.
  const sim::BoardSetup shipped = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/spi-sfdp-high-table.toml");
  ASSERT_TRUE(shipped.config.spiFlash);
  EXPECT_GT(shipped.config.spiFlash->sfdpLayout.basicTablePointer, 0xFFu);
  EXPECT_EQ(shipped.config.spiFlash->sfdpLayout.revision, sim::SfdpRevision::V1_6);
  EXPECT_GE(shipped.config.spiFlash->sfdpLayout.moreTables.size(), 1u);
}

TEST(BoardFile, FlashParts) {
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[spi-flash]\nname = \"MX25L6433F\"\njedec-id = [0xC2, 0x20, 0x17]\nsize = 0x800000\n"
      "erase-4k-opcode = \"none\"\nprogram-granularity = 1\nnon-volatile-protection = false\nsfdp = false\n"
      "sfdp-bytes = [0x53, 0x46]\n"
      "[parallel-flash]\nname = \"82802AC\"\nentry = \"one-cycle\"\nmanufacturer-id = 0x89\ndevice-id = 0xAC\n"
      "base = 0xFFF80000\nsize = 0x80000\n",
      "b.toml");
  // Both parts are optional in the config, so each is asserted before a reference to it is taken.
  ASSERT_TRUE(b.config.spiFlash);
  const sim::SpiFlashPartConfig& spi = *b.config.spiFlash;
  EXPECT_EQ(spi.name, "MX25L6433F");
  EXPECT_EQ(spi.jedecId, (std::vector<uint8_t>{0xC2, 0x20, 0x17}));
  EXPECT_EQ(spi.size, 0x800000u);
  // "none" leaves the erase opcode empty, which is why it is tested as a condition and not
  // compared with a number.
  EXPECT_FALSE(spi.erase4kOpcode);
  EXPECT_EQ(spi.programGranularity, 1u);
  EXPECT_FALSE(spi.nonVolatileProtection);
  // Turning SFDP off does not discard the bytes given beside it: sfdp and sfdp-bytes are stored
  // independently of each other.
  EXPECT_FALSE(spi.sfdp);
  EXPECT_EQ(spi.rawSfdp, (std::vector<uint8_t>{0x53, 0x46}));
  ASSERT_TRUE(b.config.parallelFlash);
  const sim::ParallelFlashConfig& parallel = *b.config.parallelFlash;
  EXPECT_EQ(parallel.name, "82802AC");
  EXPECT_EQ(parallel.entry, sim::ParallelFlashEntry::OneCycle);
  EXPECT_EQ(parallel.manufacturerId, 0x89);
  EXPECT_EQ(parallel.deviceId, 0xAC);
  // 0xFFF80000 + 0x80000 is exactly 0x100000000, so this part ends right at the 4 GiB limit and is
  // still accepted. A part that goes beyond, such as 0xFFF00000 + 0x200000, is refused in the
  // table of flash problems.
  EXPECT_EQ(parallel.base, 0xFFF80000u);
  EXPECT_EQ(parallel.size, 0x80000u);

  // Left out, the default part stays; fitted = false takes it away.
  EXPECT_EQ(boardsim::ParseBoard("[spi-flash]\nsize = 0x400000\n", "b.toml").config.spiFlash->jedecId,
            (std::vector<uint8_t>{0xEF, 0x40, 0x18}));
  EXPECT_FALSE(boardsim::ParseBoard("[spi-flash]\nfitted = false\n", "b.toml").config.spiFlash);
  // The two kinds of part have opposite defaults: an SPI part is fitted unless the board removes
  // it, a parallel part exists when the board asks for one.
  EXPECT_FALSE(boardsim::DefaultBoard().config.parallelFlash);

  // A board with the parallel part alone. The command-line tests run their three-cycle flash walk
  // on this same file.
  const sim::BoardSetup lpc = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/lpc-sst49lf008a.toml");
  EXPECT_FALSE(lpc.config.spiFlash);
  ASSERT_TRUE(lpc.config.parallelFlash);
  EXPECT_EQ(lpc.config.parallelFlash->entry, sim::ParallelFlashEntry::ThreeCycle);
  EXPECT_EQ(lpc.config.parallelFlash->deviceId, 0x5A);
}

TEST(BoardFile, APartTableReplacesTheDefaultOne) {
  // The first entry is an SPI part with nearly all its fields filled in; the second is a parallel
  // part that uses the alternative spellings: a numeric kind, block-size-256 in place of
  // block-size, and a raw header.
  const sim::BoardSetup b = boardsim::ParseBoard(
      "[[flash-part]]\ntoken = 0x200\nname = \"A\"\nkind = \"spi\"\npart-id = 0x1740C8\npart-word = 7\n"
      "block-size = 0x1000\nblock-count = 2048\n"
      "command-bytes = [2, 0x20, 5, 3, 6, 1, 0x9F, 0xD8, 0xC7, 0x0B, 4, 0x5A]\nflag-bytes = [0, 0, 0, 1, 3, 0, 1]\n"
      "extra-bytes = [1, 2, 3, 4]\nerase-block-size = 0x1000\nextra-word = 9\naux1 = [0xAA]\n"
      "[[flash-part]]\ntoken = 0x201\nkind = 1\nblock-size-256 = 0x100\nid-address = 0xFFF00000\n"
      "command-address1 = 0xFFF05555\ncommand-address2 = 0xFFF02AAA\nparameters = false\n"
      "raw-header = [4, 0, 0, 0]\naux2 = [1, 2]\n"
      "[flash-parts]\nremembered = 0x201\n",
      "b.toml");
  // Exactly the two listed parts remain, so the default table has been dropped and not extended.
  ASSERT_EQ(b.flashParts.size(), 2u);
  const sim::FlashPartEntry& spi = b.flashParts[0];
  EXPECT_EQ(spi.token, 0x200u);
  EXPECT_EQ(spi.name, "A");
  EXPECT_EQ(spi.kind, sim::FlashPartKind::Spi);
  EXPECT_EQ(spi.partId, 0x1740C8u);
  EXPECT_EQ(spi.partWord, 7u);
  // block-size is in bytes but stored in units of 256: 0x1000 / 256 = 0x10. This is why a size
  // that is not a multiple of 256 is refused. The second part uses block-size-256, whose 0x100 is
  // stored unchanged and stands for 0x10000 bytes.
  EXPECT_EQ(spi.blockSize256, 0x10);
  EXPECT_EQ(spi.blockCount, 2048);
  EXPECT_EQ(spi.commandBytes[6], 0x9F);
  // The value 3 occurs once in the flag-bytes list, at index 4, so this also ties kFlagIdLength to
  // that position.
  EXPECT_EQ(spi.flagBytes[sim::kFlagIdLength], 3);
  EXPECT_EQ(spi.extraBytes[3], 4);
  EXPECT_EQ(spi.eraseBlockSize, 0x1000u);
  EXPECT_EQ(spi.extraWord, 9u);
  EXPECT_EQ(spi.aux1, (std::vector<uint8_t>{0xAA}));
  // Parameters are included unless the board says parameters = false, as the second part does.
  EXPECT_TRUE(spi.withParameters);
  const sim::FlashPartEntry& parallel = b.flashParts[1];
  EXPECT_EQ(parallel.kind, sim::FlashPartKind::ParallelOneCycleId);
  EXPECT_EQ(parallel.blockSize256, 0x100);
  EXPECT_EQ(parallel.idAddress, 0xFFF00000u);
  EXPECT_EQ(parallel.commandAddress1, 0xFFF05555u);
  EXPECT_EQ(parallel.commandAddress2, 0xFFF02AAAu);
  EXPECT_FALSE(parallel.withParameters);
  // Without parameters there are no parameter bytes at all, so the result tests as false. The
  // header below comes back exactly as raw-header gave it.
  EXPECT_FALSE(sim::FlashPartParameterBytes(parallel));
  EXPECT_EQ(sim::FlashPartHeaderBytes(parallel), (std::vector<uint8_t>{4, 0, 0, 0}));
  EXPECT_EQ(b.rememberedFlashPart, 0x201u);

  // Without [[flash-part]] the default table stays; [flash-parts] alone only sets the token.
  const sim::BoardSetup gone = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/flash-remembered-gone.toml");
  EXPECT_EQ(gone.flashParts.size(), sim::DefaultFlashPartTable().size());
  // A remembered token need not belong to a part in the table: 0x999 is loaded without complaint.
  // The command-line test of a service that does not return relies on this, using the same board
  // to ask for a token the database does not hold.
  EXPECT_EQ(gone.rememberedFlashPart, 0x999u);
}

TEST(BoardFile, FlashProblemsAreNamedByLine) {
  // Some rows check rules that span sections. With components = [8] and no [spi-flash], the
  // default 16 MiB part is too large, and the components line is named; once the board states a
  // size, the size line is named instead. An SFDP header takes 8 bytes and each parameter header
  // another 8, so two parameter headers end at 0x18 and a table at 0x10 would overlap them. A size
  // of 0x30000000 is 768 MiB, above 256 MiB and no power of two. A block size of 0x1080 leaves
  // 0x80 over when divided by 256.
  const std::pair<const char*, const char*> cases[] = {
      {"[spi]\nbar = 0xFE010800\n", "b.toml:2: bar must be a multiple of 0x1000"},
      {"[spi]\npresence = \"hidden\"\n", "b.toml:2: presence 'hidden' is not one of: present, absent, unassigned"},
      {"[spi]\ncomponents = []\n", "b.toml:2: components must be a list of one or two sizes in MiB"},
      {"[spi]\ncomponents = [16, 16, 16]\n", "b.toml:2: components must be a list of one or two"},
      {"[spi]\ncomponents = [\n  16,\n  12,\n]\n", "b.toml:4: a component size is a power of two in MiB"},
      {"[spi]\nregions = [\n  { base = 0, limit = 0xFFF },\n  { base = 0x800, limit = 0xFFF },\n]\n",
       "b.toml:4: region 1 0x800-0xFFF must be whole 4 KiB blocks"},
      {"[spi]\nregions = [{ base = 0x2000, limit = 0x0FFF }]\n", "b.toml:2: region 0 0x2000-0xFFF must be whole"},
      {"[spi]\nregions = [{ base = 0 }]\n", "b.toml:2: a region needs base and limit"},
      {"[spi]\nregions = [\"gone\"]\n", "b.toml:2: each region is { base = ..., limit = ... } or \"unused\""},
      {"[spi]\nregions = [\"unused\", \"unused\", \"unused\", \"unused\", \"unused\", \"unused\"]\n",
       "b.toml:2: regions must be a list of at most 5"},
      {"[spi]\nhost-read = [5]\n", "b.toml:2: host-read names regions 0 to 4"},
      {"[spi]\n\ngranted-write = 0x20\n", "b.toml:3: granted-write 0x20 is out of range"},
      {"[spi]\ndescriptor = 1\n", "b.toml:2: unknown key 'descriptor' in [spi]"},
      {"[spi-flash]\njedec-id = []\n", "b.toml:2: jedec-id must be a list of 1 to 8 bytes"},
      {"[spi-flash]\njedec-id = [0xC2, 0x120]\n", "b.toml:2: jedec-id bytes run from 0 to 0xff"},
      {"[spi-flash]\nsize = 0x30000000\n", "b.toml:2: size above 256 MiB must be a power of two"},
      {"[spi-flash]\nsize = 0\n", "b.toml:2: size 0 is out of range"},
      {"[spi-flash]\nerase-4k-opcode = \"some\"\n", "b.toml:2: erase-4k-opcode must be an instruction byte or"},
      {"[spi-flash]\nsfdp = 1\n", "b.toml:2: sfdp must be true or false"},
      {"[spi-flash]\nfitted = false\nname = \"x\"\n", "b.toml:1: [spi-flash] with fitted = false takes no other"},
      {"[spi-flash]\nvoltage = 3\n", "b.toml:2: unknown key 'voltage' in [spi-flash]"},
      {"[spi]\ncomponents = [\"256 KiB\"]\n", "b.toml:2: a component size is a power of two in MiB, from 1 to 16384, "
       "or \"512 KiB\""},
      {"[spi]\ncomponents = [0]\n", "b.toml:2: a component size is a power of two in MiB"},
      {"[spi]\ndescriptor-valid = \"no\"\n", "b.toml:2: descriptor-valid must be true or false"},
      {"[spi]\ncomponents = [8]\n", "b.toml:2: the [spi-flash] part of 16 MiB is larger than flash component 0 of "
       "[spi] (8 MiB): the part is that component"},
      {"[spi]\ncomponents = [16]\n[spi-flash]\nname = \"W25Q256JV\"\nsize = 0x2000000\n",
       "b.toml:5: the [spi-flash] part of 32 MiB is larger than flash component 0 of [spi] (16 MiB)"},
      {"[spi]\ncomponents = [\"512 KiB\", 16]\n[spi-flash]\nsize = 0x100000\n",
       "b.toml:4: the [spi-flash] part of 1 MiB is larger than flash component 0 of [spi] (512 KiB)"},
      {"[spi-flash]\nsfdp-revision = \"1.5\"\n", "b.toml:2: sfdp-revision '1.5' is not one of: 1.0, 1.6"},
      {"[spi-flash]\nsfdp-table-pointer = 0x31\n", "b.toml:2: an SFDP basic table at 0x31 is not a word-aligned"},
      {"[spi-flash]\nsfdp-more-tables = [\"sector-map\"]\nsfdp-table-pointer = 0x10\n",
       "b.toml:3: an SFDP basic table at 0x10 is not a word-aligned place after the 2 parameter headers"},
      {"[spi-flash]\nsfdp-table-pointer = 0x1000000\n", "b.toml:2: sfdp-table-pointer 0x1000000 is out of range"},
      {"[spi-flash]\nsfdp-more-tables = [\"vendor\"]\n", "b.toml:2: an SFDP table after the basic one is"},
      {"[parallel-flash]\nentry = \"two-cycle\"\n", "b.toml:2: entry 'two-cycle' is not one of"},
      {"[parallel-flash]\nbase = 0xFF000000\n", "b.toml:2: base 0xff000000 is out of range"},
      {"[parallel-flash]\nbase = 0xFFF00000\nsize = 0x200000\n", "b.toml:3: the part at 0xFFF00000+0x200000 runs past"},
      {"[parallel-flash]\nmanufacturer-id = 0x189\n", "b.toml:2: manufacturer-id 0x189 is out of range"},
      {"[[flash-part]]\nname = \"x\"\n", "b.toml:1: a flash part needs a token"},
      {"[[flash-part]]\ntoken = 1\nkind = 4\n", "b.toml:3: kind 4 is out of range"},
      {"[[flash-part]]\ntoken = 1\nkind = \"nor\"\n", "b.toml:3: kind is 0 to 3 or one of"},
      {"[[flash-part]]\ntoken = 1\ncommand-bytes = [1, 2]\n", "b.toml:3: command-bytes must be a list of 12 bytes"},
      {"[[flash-part]]\ntoken = 1\nflag-bytes = [0, 0, 0, 0, 0, 0]\n", "b.toml:3: flag-bytes must be a list of 7"},
      {"[[flash-part]]\ntoken = 1\nextra-bytes = [0, 0, 0, 0, 0]\n", "b.toml:3: extra-bytes must be a list of 4"},
      {"[[flash-part]]\ntoken = 1\nblock-size = 0x1080\n", "b.toml:3: block-size must be a multiple of 256"},
      {"[[flash-part]]\ntoken = 1\nblock-size-256 = 0x10\nblock-size = 0x1000\n",
       "b.toml:4: give block-size or block-size-256, not both"},
      {"[[flash-part]]\ntoken = 1\nparameters = \"no\"\n", "b.toml:3: parameters must be true or false"},
      {"[[flash-part]]\ntoken = 1\naux1 = [0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]\n",
       "b.toml:3: aux1 must be a list of 0 to 32 bytes"},
      {"[[flash-part]]\ntoken = 1\nsize = 4\n", "b.toml:3: unknown key 'size' in a [[flash-part]]"},
      {"[[flash-part]]\ntoken = 0x100\n[[flash-part]]\ntoken = 0x100\n", "b.toml:4: token 0x100 is already"},
      {"[flash-parts]\nremembered = -1\n", "b.toml:2: remembered -1 is out of range"},
      {"[flash-parts]\nlast = 1\n", "b.toml:2: unknown key 'last' in [flash-parts]"},
  };
  // Many expected messages stop early, for example at "is not one of", so the list of allowed
  // names can grow without touching these rows.
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
  }
}

}  // namespace
