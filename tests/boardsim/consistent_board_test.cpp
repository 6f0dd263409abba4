// Board files that cannot contradict themselves: the PCH's id follows its
// family, the descriptor follows the flash, a touchpad's descriptor register
// follows one rule, and part tables can grow by addition.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boardsim/cli_fixture.h"
#include "tests/boardsim/input_error_expect.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/boardsim/show_board.h"

namespace {

// The second argument is only a label: it is the name that prefixes a refusal, as in "b.toml:3:
// ...", so the line numbers expected below count lines of the string passed in.
sim::BoardSetup Parse(const std::string& text) { return boardsim::ParseBoard(text, "b.toml"); }

// The lambda drops the parsed board, because a refused text is judged by its message alone.
void ExpectBoardRefused(const std::string& text, const std::string& message) {
  ExpectRefused([](const std::string& input) { boardsim::ParseBoard(input, "b.toml"); }, text, message);
}

// A family alone brings its default bridge id, and a recognised id alone brings its family. When
// both are given they must agree, unless the id belongs to neither family; such an id is kept as
// written and leaves the family at the given one, or at LP when none is given.
TEST(ConsistentBoard, ThePchFamilyAndItsBridgeIdGoTogether) {
  struct Case {
    const char* pch;
    sim::PchFamily family;
    uint16_t id;
  };
  const Case cases[] = {
      {"family = \"H\"\n", sim::PchFamily::H, 0xA145},
      {"family = \"LP\"\n", sim::PchFamily::LP, 0x9D4E},
      {"device-id = 0xA2C5\n", sim::PchFamily::H, 0xA2C5},   // an id alone brings its family
      {"device-id = 0x9D58\n", sim::PchFamily::LP, 0x9D58},
      {"family = \"H\"\ndevice-id = 0xA2D3\n", sim::PchFamily::H, 0xA2D3},
      {"family = \"H\"\ndevice-id = 0x7A04\n", sim::PchFamily::H, 0x7A04},  // another maker's id stays as given
      {"device-id = 0x7A04\n", sim::PchFamily::LP, 0x7A04},
  };
  // Each case holds only the keys below the table header, so [pch] is put in front here and the
  // case text can double as the failure label.
  for (const Case& c : cases) {
    const sim::BoardSetup b = Parse(std::string("[pch]\n") + c.pch);
    EXPECT_EQ(b.config.pchFamily, c.family) << c.pch;
    EXPECT_EQ(b.config.pchDeviceId, c.id) << c.pch;
  }
  // The PCH's other functions follow the family unless given.
  const sim::BoardConfig h = Parse("[pch]\nfamily = \"H\"\n[pmc]\ndevice-id = 0x1234\n").config;
  // The SPI and I2C ids move with the family, 0xA1xx for H and 0x9Dxx for LP, while the PMC id
  // written in the file wins over the derived one.
  EXPECT_EQ(h.spi.deviceId, 0xA124);
  EXPECT_EQ(h.i2c.deviceId, 0xA161);
  EXPECT_EQ(h.pmc.deviceId, 0x1234);
  const sim::BoardConfig lp = Parse("[pch]\nfamily = \"LP\"\n").config;
  EXPECT_EQ(lp.spi.deviceId, 0x9D24);
  EXPECT_EQ(lp.i2c.deviceId, 0x9D61);
  // With no [pmc] table the PMC id is derived too, which the H board above cannot show because it
  // sets its own.
  EXPECT_EQ(lp.pmc.deviceId, 0x9D21);
  ExpectBoardRefused("[pch]\nfamily = \"H\"\ndevice-id = 0x9D4E\n",
                     "b.toml:3: device-id 0x9d4e is an LP-family PCH's, not an H-family one (family = \"H\"; leave "
                     "device-id out for 0xa145)");
  ExpectBoardRefused("[pch]\nfamily = \"LP\"\ndevice-id = 0xA141\n",
                     "b.toml:3: device-id 0xa141 is an H-family PCH's, not an LP-family one");
}

// The BIOS region takes the top 6 MiB of the components' total size and the ME region fills the
// space from 0x3000 up to it. For 16 MiB that gives 0xA00000-0xFFFFFF and 0x3000-0x9FFFFF. When
// the flash is too small for that, the BIOS region starts at 0x3000 and there is no ME region.
TEST(ConsistentBoard, TheDescriptorFollowsTheFittedPartAndPutsTheBiosRegionAtTheTop) {
  struct Case {
    const char* text;
    // One code per component, in order. A code stands for 512 KiB shifted left by it: 0 is 512
    // KiB, 3 is 4 MiB, 5 is 16 MiB and 6 is 32 MiB.
    std::vector<uint8_t> densityCodes;
    // An empty me means the layout must have no such region. Every case gives bios, so the loop
    // dereferences it unchecked.
    std::optional<sim::SpiFlashRegion> bios, me;
  };
  // In the two-component case the regions are laid over the sum: 8 MiB + 4 MiB ends at 0xBFFFFF,
  // and 6 MiB below that is 0x600000, which lies inside the first component. A 3 MiB part is held
  // by a 4 MiB component, so its BIOS region runs to 0x3FFFFF, past the end of the part itself.
  const Case cases[] = {
      {"", {5}, sim::SpiFlashRegion{0xA00000, 0xFFFFFF}, sim::SpiFlashRegion{0x3000, 0x9FFFFF}},
      {"[spi-flash]\njedec-id = [0xEF, 0x40, 0x19]\nsize = 0x2000000\n", {6},
       sim::SpiFlashRegion{0x1A00000, 0x1FFFFFF}, sim::SpiFlashRegion{0x3000, 0x19FFFFF}},
      {"[spi]\ncomponents = [32]\n", {6}, sim::SpiFlashRegion{0x1A00000, 0x1FFFFFF},
       sim::SpiFlashRegion{0x3000, 0x19FFFFF}},
      {"[spi-flash]\nsize = 0x800000\n", {4}, sim::SpiFlashRegion{0x200000, 0x7FFFFF},
       sim::SpiFlashRegion{0x3000, 0x1FFFFF}},
      // A part of no power-of-two size gets the smallest component that holds it.
      {"[spi-flash]\nsize = 0x300000\n", {3}, sim::SpiFlashRegion{0x3000, 0x3FFFFF}, std::nullopt},
      {"[spi-flash]\nsize = 0x80000\n", {0}, sim::SpiFlashRegion{0x3000, 0x7FFFF}, std::nullopt},
      {"[spi]\ncomponents = [8, 4]\n[spi-flash]\nsize = 0x800000\n", {4, 3},
       sim::SpiFlashRegion{0x600000, 0xBFFFFF}, sim::SpiFlashRegion{0x3000, 0x5FFFFF}},
      // No part fitted: the descriptor stays the default's.
      {"[spi-flash]\nfitted = false\n", {5}, sim::SpiFlashRegion{0xA00000, 0xFFFFFF},
       sim::SpiFlashRegion{0x3000, 0x9FFFFF}},
  };
  for (const Case& c : cases) {
    const sim::SpiControllerConfig spi = Parse(c.text).config.spi;
    std::vector<uint8_t> codes;
    // Comparing the whole list checks the number and order of the components as well as their
    // sizes.
    for (const sim::SpiFlashComponent& component : spi.components) codes.push_back(component.densityCode);
    EXPECT_EQ(codes, c.densityCodes) << c.text;
    // This has to be an ASSERT because the next lines dereference the region. A failure here ends
    // the whole test, so the remaining cases are not run.
    ASSERT_TRUE(spi.regions[1]) << c.text;
    EXPECT_EQ(spi.regions[1]->base, c.bios->base) << c.text;
    EXPECT_EQ(spi.regions[1]->limit, c.bios->limit) << c.text;
    // Presence must match in both directions before the limits are compared, since c.me alone
    // decides whether region 2 is dereferenced.
    ASSERT_EQ(spi.regions[2].has_value(), c.me.has_value()) << c.text;
    if (c.me) {
      EXPECT_EQ(spi.regions[2]->base, c.me->base) << c.text;
      EXPECT_EQ(spi.regions[2]->limit, c.me->limit) << c.text;
    }
    // The low part of the layout does not depend on the flash size: region 0 ends at 0xFFF and
    // region 3 starts at 0x1000, below the ME region's 0x3000.
    EXPECT_EQ(spi.regions[0]->limit, 0xFFFu) << c.text;
    EXPECT_EQ(spi.regions[3]->base, 0x1000u) << c.text;
    EXPECT_FALSE(spi.regions[4]) << c.text;
    // The controller built from it accepts what the board file made.
    EXPECT_NO_THROW(sim::SpiController{spi}) << c.text;
  }
  // Regions given stay as given, but must lie inside the flash.
  const sim::SpiControllerConfig given =
      Parse("[spi]\ncomponents = [8]\nregions = [{ base = 0, limit = 0xFFF }, { base = 0x400000, limit = 0x7FFFFF }]\n"
            "[spi-flash]\nsize = 0x800000\n")
          .config.spi;
  // A given region list replaces the whole derived layout. Region 2 stays empty although there
  // would be room for it below 0x400000.
  EXPECT_EQ(given.regions[1]->base, 0x400000u);
  EXPECT_FALSE(given.regions[2]);
  // 0xA00000-0xFFFFFF is what a 16 MiB flash would get by default; with 8 MiB the last valid
  // address is 0x7FFFFF.
  ExpectBoardRefused("[spi]\ncomponents = [8]\nregions = [{ base = 0, limit = 0xFFF }, { base = 0xA00000, limit = "
                     "0xFFFFFF }]\n[spi-flash]\nsize = 0x800000\n",
                     "b.toml:3: region 1 0xA00000-0xFFFFFF runs past the end of flash: the components hold 8 MiB");
  // A part the components given cannot hold is still refused.
  ExpectBoardRefused("[spi]\ncomponents = [16]\n[spi-flash]\nsize = 0x2000000\n",
                     "b.toml:4: the [spi-flash] part of 32 MiB is larger than flash component 0 of [spi] (16 MiB)");
}

// The rule is exact: address 0x2C has its descriptor at register 0x0020 and the other addresses
// tried have it at 0x0001. Both the board parser and the scenario parser must apply it, otherwise
// the same pad would answer differently depending on where it was declared.
TEST(ConsistentBoard, OneDescriptorRegisterRuleForBoardFilesAndScenarioSteps) {
  // 0x2D is here to show that the rule matches one address and not a range starting at 0x2C.
  const std::pair<uint8_t, uint16_t> cases[] = {{0x2C, 0x0020}, {0x15, 0x0001}, {0x10, 0x0001}, {0x2D, 0x0001}};
  for (const auto& [address, expected] : cases) {
    const sim::BoardSetup b = Parse(fmt::format("[[touchpad]]\naddress = {:#x}\nvendor-id = 0x06CB\n", address));
    // The one pad given replaces the default set, so index 0 is certain to be the pad from this
    // text.
    ASSERT_EQ(b.config.touchpads.size(), 1u);
    // The address is cast because a stream prints a uint8_t as a character, which would make the
    // failure label unreadable.
    EXPECT_EQ(b.config.touchpads[0].descriptorRegister, expected) << int(address);
    // The generated descriptor names the same register (bytes 0-1 are its length; the report
    // descriptor's register follows the descriptor register).
    const sim::Scenario s = boardsim::ParseScenario(fmt::format("touchpad {:#x} 0x06CB\n", address), "x.scenario");
    // std::get throws if the step is of another kind, so a misparsed line fails the test here too.
    EXPECT_EQ(std::get<sim::TouchpadStep>(s.steps[0].action).descriptorRegister, expected) << int(address);
  }
  // Given, it stays as given.
  EXPECT_EQ(Parse("[[touchpad]]\naddress = 0x2C\nvendor-id = 0x06CB\ndescriptor-register = 1\n")
                .config.touchpads[0]
                .descriptorRegister,
            0x0001);
  // The default board's footprints follow the same rule.
  for (const sim::HidTouchpadConfig& pad : boardsim::DefaultBoard().config.touchpads) {
    // These pads come from the built-in board and not from the parser, so nothing but this check
    // ties their registers to the rule.
    EXPECT_EQ(pad.descriptorRegister, pad.address == 0x2C ? 0x0020 : 0x0001);
  }
}

// The generic entry identifies a part by its SFDP tables and not by one identifier, so it has to
// stay last for the specific entries to be asked first. An added entry therefore goes just before
// it and not at the end.
TEST(ConsistentBoard, FlashPartsJoinTheDefaultTableAheadOfTheGenericEntry) {
  const std::string entry =
      "[[flash-part]]\ntoken = 0x106\nname = \"W25Q256JV\"\njedec-id = [0xEF, 0x40, 0x19]\nblock-count = 8192\n"
      "erase-4k-opcode = 0x20\nprogram-granularity = 256\nnon-volatile-protection = true\n";
  const std::vector<sim::FlashPartEntry> defaults = sim::DefaultFlashPartTable();
  const sim::BoardSetup added = Parse("[flash-parts]\nreplace-default = false\n" + entry);
  // The size is asserted before the indexing below, which relies on exactly one more entry than
  // the default table.
  ASSERT_EQ(added.flashParts.size(), defaults.size() + 1);
  // The last default entry is left out because it is the generic one, which moves. Writing i + 1 <
  // size instead of i < size - 1 also keeps an empty table from wrapping around.
  for (size_t i = 0; i + 1 < defaults.size(); ++i) EXPECT_EQ(added.flashParts[i].token, defaults[i].token);
  // This was the generic entry's index before the addition; the new part takes it and the generic
  // entry moves up by one.
  const sim::FlashPartEntry& part = added.flashParts[defaults.size() - 1];
  EXPECT_EQ(part.token, 0x106u);
  EXPECT_EQ(added.flashParts.back().token, sim::kGenericSfdpPartId);
  // The named fields land in the bytes the raw arrays would give.
  EXPECT_EQ(part.partId, 0x1940EFu);
  // The part id above is the identifier read low byte first: 0xEF, 0x40, 0x19 becomes 0x1940EF.
  // The erase instruction likewise lands in its own slot of the command bytes.
  EXPECT_EQ(part.commandBytes[sim::kErase4kCommand], 0x20);
  // Byte 3 is 1 because a granularity of 256 is 64 bytes or more, byte 4 is the three bytes of
  // jedec-id, and byte 6 is the non-volatile protection.
  EXPECT_EQ(part.flagBytes, (std::array<uint8_t, 7>{0, 0, 0, 1, 3, 0, 1}));

  // Without the key the entries replace the default table, as before.
  EXPECT_EQ(Parse(entry).flashParts.size(), 1u);
  // Named fields and raw bytes that agree are accepted.
  const sim::BoardSetup both = Parse(entry + "command-bytes = [2, 0x20, 5, 3, 6, 1, 0x9F, 0xD8, 0xC7, 0x0B, 4, 0x5A]\n"
                                             "flag-bytes = [0, 0, 0, 1, 3, 0, 1]\npart-id = 0x1940EF\n");
  // 0xD8 is given only in the raw array, so this shows that the raw bytes survive when named
  // fields are present as well.
  EXPECT_EQ(both.flashParts[0].commandBytes[7], 0xD8);
  // The opposite settings: a granularity of 1 clears byte 3, and id-length sets byte 4 without any
  // jedec-id to count.
  const sim::FlashPartEntry small = Parse("[[flash-part]]\ntoken = 1\nprogram-granularity = 1\nid-length = 2\n"
                                          "non-volatile-protection = false\n")
                                        .flashParts[0];
  EXPECT_EQ(small.flagBytes, (std::array<uint8_t, 7>{0, 0, 0, 0, 2, 0, 0}));
}

// A named field is turned into the byte it stands for and compared with the raw one, and a
// difference is refused instead of one silently winning. The message points at the named key's
// line and quotes both values.
TEST(ConsistentBoard, NamedFieldsThatContradictRawBytesAreRefused) {
  // Derived values differ from the written ones: jedec-id is reported as 0x03 because its length
  // is compared, and program-granularity 16 as 0x00 because it is below 64. Tokens must also be
  // unique against the default table once replace-default is false.
  const std::pair<const char*, const char*> cases[] = {
      {"[[flash-part]]\ntoken = 1\ncommand-bytes = [2, 0xD8, 5, 3, 6, 1, 0x9F, 0xD8, 0xC7, 0x0B, 4, 0x5A]\n"
       "erase-4k-opcode = 0x20\n",
       "b.toml:4: erase-4k-opcode gives 0x20, but command-bytes byte 1 (the 4 KiB erase instruction) is 0xd8"},
      {"[[flash-part]]\ntoken = 1\nflag-bytes = [0, 0, 0, 1, 2, 0, 1]\nid-length = 3\n",
       "b.toml:4: id-length gives 0x03, but flag-bytes byte 4 (the identifier length) is 0x02"},
      {"[[flash-part]]\ntoken = 1\nflag-bytes = [0, 0, 0, 1, 2, 0, 1]\njedec-id = [0xEF, 0x40, 0x19]\n",
       "b.toml:4: jedec-id gives 0x03, but flag-bytes byte 4 (the identifier length) is 0x02"},
      {"[[flash-part]]\ntoken = 1\nflag-bytes = [0, 0, 0, 1, 3, 0, 1]\nprogram-granularity = 16\n",
       "b.toml:4: program-granularity gives 0x00, but flag-bytes byte 3 (programs 64 bytes or more) is 0x01"},
      {"[[flash-part]]\ntoken = 1\nflag-bytes = [0, 0, 0, 1, 3, 0, 1]\nnon-volatile-protection = false\n",
       "b.toml:4: non-volatile-protection gives 0x00, but flag-bytes byte 6 (non-volatile protection) is 0x01"},
      {"[[flash-part]]\ntoken = 1\npart-id = 0x1840EF\njedec-id = [0xEF, 0x40, 0x19]\n",
       "b.toml:4: jedec-id gives part id 0x1940ef, but part-id is 0x1840ef"},
      {"[[flash-part]]\ntoken = 1\njedec-id = [0xEF, 0x40, 0x19]\nid-length = 2\n",
       "b.toml:4: id-length 2 contradicts jedec-id, which has 3 bytes"},
      {"[[flash-part]]\ntoken = 1\nkind = 1\nerase-4k-opcode = 0x20\n",
       "b.toml:4: erase-4k-opcode describes SPI parts only"},
      {"[[flash-part]]\ntoken = 1\nid-length = 5\n", "b.toml:3: id-length 5 is out of range"},
      {"[flash-parts]\nreplace-default = false\n[[flash-part]]\ntoken = 0x101\n",
       "b.toml:4: token 0x101 is already W25Q128JV's (in the default table)"},
      {"[flash-parts]\nreplace-default = false\n[[flash-part]]\ntoken = 0x12345678\n",
       "b.toml:4: token 0x12345678 is already generic SFDP part's"},
      {"[flash-parts]\nreplace-default = 0\n", "b.toml:2: replace-default must be true or false"},
  };
  for (const auto& [text, message] : cases) ExpectBoardRefused(text, message);
}

TEST(ConsistentBoard, ShowBoardMarksWhatTheFileLeftOut) {
  // BOARD_SOURCE_DIR is a string literal joined to the path at compile time. The text is parsed
  // under the label "v.toml", whatever the file is called.
  const std::string text = boardsim::ShowBoard(
      boardsim::ReadInputFile(BOARD_SOURCE_DIR "/boards/h-variant-w25q256.toml"), "v.toml");
  // Each entry is a fragment that must occur somewhere. A newline right after a value, as in
  // latency-ns, proves that no origin note follows it, which is how a value given in the file is
  // told from a derived one.
  const char* const lines[] = {
      "board \"H variant with a W25Q256JV\"\n",
      "\n[pch]\n  family = H\n  device-id = 0xA145 (default of family H)\n",
      "  tsc-mhz = 2000 (default)\n",
      "  device-id = 0xA161 (default of family H)\n",
      "  latency-ns = 50000\n",
      "\n[[touchpad]] 0\n  address = 0x2C\n  vendor-id = 0x06CB\n  product-id = 0x7F8F\n"
      "  descriptor-register = 0x0020 (the rule for address 0x2C)\n  fitting = fitted (default)\n",
      "  components = [32 MiB (density code 6)] (holds the [spi-flash] part)\n  flash size = 32 MiB\n",
      "  region 1 (BIOS) = 0x1A00000-0x1FFFFFF (laid over the components)\n",
      "  replace-default = false\n",
      "  [[flash-part]] token 0x106 \"W25Q256JV\": kind 3, part-id 0x1940EF, 8192 blocks of 4096 bytes, "
      "erase-4k-opcode 0x20, id-length 3, programs 64 bytes or more yes, non-volatile protection yes\n",
      "  [[flash-part]] token 0x101 \"W25Q128JV\": kind 3",
  };
  // Only presence is checked, so sections may change order without failing; lines that must follow
  // each other are kept in a single fragment.
  for (const char* line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  // The variant names one pad, so a second one would mean that the default pads had been merged
  // in.
  EXPECT_EQ(text.find("[[touchpad]] 1"), std::string::npos);
  // Built-in board: every value a default.
  const std::string builtIn = boardsim::ShowDefaultBoard();
  // Here the note is plain "(default)" and not "(default of family ...)", because the built-in
  // board derives nothing from a file.
  EXPECT_NE(builtIn.find("  device-id = 0x9D4E (default)\n"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("  descriptor-register = 0x0020 (default)\n"), std::string::npos) << builtIn;
  EXPECT_EQ(builtIn.find("holds the"), std::string::npos) << builtIn;
}

class VariantBoard : public boardsim_testing::BoardsimProgram {};

TEST_F(VariantBoard, ShowBoardOptionPrintsTheResolvedBoard) {
  const boardsim_testing::Result r = run("--show-board " BOARD_SOURCE_DIR "/boards/h-variant-w25q256.toml");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("  device-id = 0xA145 (default of family H)\n"), std::string::npos) << r.out;
  // A contradictory board ends with status 2, its message on the error stream and nothing on the
  // output, so no half-resolved board is printed.
  const boardsim_testing::Result bad = run("--show-board " + write("b.toml", "[pch]\nfamily = \"H\"\ndevice-id = 0x9D4E\n"));
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("b.toml:3: device-id 0x9d4e is an LP-family PCH's"), std::string::npos) << bad.err;
  EXPECT_TRUE(bad.out.empty()) << bad.out;
}

// The default life on the variant (its own scenario, which names the board): an H-family id in the header, a descriptor of one 32 MiB component
// with the BIOS region at its top, the part identified by the entry the board adds, the pad at
// 0x2C read through register 0x0020 and recorded as the first vendor's (CMOS 0xF3 bits 2:1 = 1).
TEST_F(VariantBoard, DefaultLifeShowsAConsistentBoard) {
  const boardsim_testing::Result r = run("--json " BOARD_SOURCE_DIR "/scenarios/h-variant.scenario");
  ASSERT_EQ(r.status, 0) << r.err;
  // Each holds the last matching event, since a later one overwrites an earlier one.
  std::optional<nlohmann::json> life, layer, identified, touchpadField, descriptorRead;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // The JSON output has one object per line. A line that is not JSON makes parse throw and fails
    // the test.
    const nlohmann::json j = nlohmann::json::parse(line);
    const std::string type = j["type"];
    if (type == "life") life = j;
    if (type == "flash-layer") layer = j;
    if (type == "flash-identified") identified = j;
    // The type is tested first because j is const: reading a key it lacks with [] is undefined,
    // and only a cmos-change has these keys for certain.
    if (type == "cmos-change" && j["index"] == 0xF3 && j["module"] == "BoardDxe") touchpadField = j;
    // A non-empty read keeps out transfers that only write.
    if (type == "i2c-transfer" && j["address"] == 0x2C && !j["read"].empty()) descriptorRead = j;
  }
  // All five are needed before the dereferences below. The output is cut to 2000 characters to
  // keep a failure readable.
  ASSERT_TRUE(life && layer && identified && touchpadField && descriptorRead) << r.out.substr(0, 2000);
  EXPECT_EQ((*life)["pch_family"], "H");
  EXPECT_EQ((*life)["pch_device_id"], 0xA145);
  EXPECT_EQ((*layer)["components"], 1);
  EXPECT_EQ((*layer)["flash_size"], 32u << 20);
  // 32 MiB minus the 6 MiB BIOS region is 0x1A00000, so the window starts exactly where region 1
  // does.
  EXPECT_EQ((*layer)["window_offset"], 0x1A00000);
  const nlohmann::json bios = (*layer)["regions"][1];
  EXPECT_EQ(bios["base"], 0x1A00000);
  EXPECT_EQ(bios["length"], 6u << 20);
  EXPECT_EQ((*identified)["found"], true);
  EXPECT_EQ((*identified)["token"], 0x106);
  EXPECT_EQ((*identified)["name"], "W25Q256JV");
  EXPECT_EQ((*identified)["spi"]["device_size"], 32u << 20);
  // The register number goes out low byte first, so 0x0020 is sent as 0x20, 0x00.
  EXPECT_EQ((*descriptorRead)["written"], (nlohmann::json{0x20, 0x00}));
  // Bytes 20 and 21 of a HID over I2C descriptor hold the vendor id, low byte first: 0x06CB starts
  // with 0xCB.
  EXPECT_EQ((*descriptorRead)["read"][20], 0xCB);
  EXPECT_EQ(((*touchpadField)["after"].get<int>() >> 1) & 3, 1);

  // The readable account's header says the same.
  const boardsim_testing::Result readable = run(BOARD_SOURCE_DIR "/scenarios/h-variant.scenario");
  ASSERT_EQ(readable.status, 0) << readable.err;
  EXPECT_NE(readable.out.find("(PCH H device id 0xA145,"), std::string::npos) << readable.out.substr(0, 500);
}

}  // namespace
