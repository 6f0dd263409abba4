// The flash-parts campaign: the parts list parser, the boards and table it
// builds, and lives with the real modules checked against the parts' facts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <set>

#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/campaign/flash_parts.h"

namespace {

using campaign::ExpectedIdentification;
using campaign::FlashInterface;
using campaign::FlashPartsList;
using campaign::PartTableMode;

// BOARD_SOURCE_DIR has to expand to a string literal, because the path is joined to it by literal
// concatenation at compile time.
const std::string kShippedList = BOARD_SOURCE_DIR "/parts/flash-parts.toml";

sim::ModulePaths Modules() { return sim::DefaultModulePaths(BOARD_MODULE_DIR); }

std::string Part(const std::string& body) { return "[[part]]\nvendor = \"V\"\n" + body; }

// 16 MiB is 0x1000000 bytes, or 0x1000 blocks of 4 KiB. The tests that fit a differing part or
// spoil a field rely on these numbers. The text must end in a newline, since one test appends the
// part to itself.
const std::string kW25Q128 = Part(
    "name = \"W25Q128JV\"\njedec-id = [0xEF, 0x40, 0x18]\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n");

// Joins the problems one to a line and adds the detail as JSON, so that a failed expectation shows
// what the life measured without a second run.
std::string Problems(const campaign::LifeOutcome& outcome) {
  std::string text;
  for (const std::string& p : outcome.problems) text += "\n  " + p;
  return text + "\n  detail: " + outcome.detail.dump();
}

// A substring match, so a test can name just the telling part of a problem. With no problems at
// all the answer is false, which makes a missing complaint fail the test.
bool Mentions(const std::vector<std::string>& problems, const std::string& what) {
  for (const std::string& p : problems) {
    if (p.find(what) != std::string::npos) return true;
  }
  return false;
}

// The whole message is compared, so a change of wording or of the reported line fails here. A bad
// value is reported at its own key's line, while a missing key is reported at the line of the
// [[part]] header, having no line of its own.
TEST(FlashPartsList, RefusesWhatNoRealPartIsWithFileAndLine) {
  struct Case {
    std::string text;
    std::string message;  // the whole "file:line: problem"
  };
  const std::string spi = "name = \"P\"\njedec-id = [0xEF, 0x40, 0x18]\n";
  const Case cases[] = {
      {"", "l.toml: the list has no [[part]]"},
      {"part = []\n", "l.toml:1: the list has no [[part]]"},
      {"title = \"x\"\n" + kW25Q128, "l.toml:1: unknown key 'title'"},
      {"[[part]]\nvendor = \"V\"\nname = \n", "l.toml:3: Error while parsing key-value pair: expected value, saw '\\n'"},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\nspeed = 133\n"),
       "l.toml:8: unknown key 'speed' in a [[part]]"},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = 0x20\n"), "l.toml:1: the [[part]] has no sfdp"},
      {Part("name = \"P\"\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n"), "l.toml:1: the [[part]] has no jedec-id"},
      {Part("jedec-id = [1, 2, 3]\n"), "l.toml:1: the [[part]] has no name"},
      {Part(spi + "size = \"3 MiB\"\nerase-4k = 0x20\nsfdp = true\n"), "l.toml:5: size 3 MiB is not a power of two"},
      {Part(spi + "size = \"4 GiB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:5: size 4 GiB is out of range (64 KiB to 2 GiB)"},
      {Part(spi + "size = \"32 KiB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:5: size 32 KiB is out of range (64 KiB to 2 GiB)"},
      {Part(spi + "size = \"16 MB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:5: size '16 MB' is not a size: write bytes or \"<n> KiB\", \"<n> MiB\", \"<n> GiB\""},
      {Part(spi + "size = -1\nerase-4k = 0x20\nsfdp = true\n"), "l.toml:5: size must be a positive number of bytes"},
      {Part("name = \"P\"\njedec-id = []\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:4: jedec-id must be a list of 1 to 8 bytes"},
      {Part("name = \"P\"\njedec-id = [1, 2, 3, 4, 5, 6, 7, 8, 9]\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:4: jedec-id must be a list of 1 to 8 bytes"},
      {Part("name = \"P\"\njedec-id = [0xEF, 0x140]\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:4: jedec-id bytes run from 0 to 0xff"},
      {Part("name = \"P\"\njedec-id = [0xFF, 0x40]\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:4: jedec-id begins with manufacturer 0xff, which is what a bus without a part reads"},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = 0xFF\nsfdp = true\n"),
       "l.toml:6: erase-4k 0xff is no instruction (0 to 0xfe, or \"none\")"},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = \"sector\"\nsfdp = true\n"),
       "l.toml:6: erase-4k must be the 4 KiB erase instruction or \"none\""},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = 0x20\nsfdp = 1\n"), "l.toml:7: sfdp must be true or false"},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = 0x20\nerase-block-size = \"64 KiB\"\nsfdp = true\n"),
       "l.toml:7: erase-block-size must be 4 KiB for a part with the 4 KiB erase"},
      {Part(spi + "size = \"1 MiB\"\nerase-4k = \"none\"\nerase-block-size = \"2 MiB\"\nsfdp = false\n"),
       "l.toml:7: erase-block-size 2 MiB is out of range (8 KiB to 1 MiB)"},
      {Part(spi + "size = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\nprogram-granularity = 0\n"),
       "l.toml:8: program-granularity must be a number of bytes from 1 to 65536"},
      {Part("name = \"W25Q 128\"\njedec-id = [0xEF]\nsize = 65536\nerase-4k = 0x20\nsfdp = true\n"),
       "l.toml:3: name 'W25Q 128' may hold no spaces or '/': it names the part's lives"},
      {kW25Q128 + kW25Q128, "l.toml:10: part 'W25Q128JV' is listed twice"},
      {Part("name = \"L\"\ninterface = \"lpc\"\njedec-id = [0xBF, 0x5A]\nsize = \"1 MiB\"\n"),
       "l.toml:4: interface 'lpc' is not one of: spi, parallel-three-cycle, parallel-one-cycle"},
      {Part("name = \"L\"\ninterface = \"parallel-one-cycle\"\njedec-id = [0x89, 0xAC]\nsize = \"1 MiB\"\nsfdp = false\n"),
       "l.toml:7: sfdp is an SPI part's; a parallel part has none"},
      {Part("name = \"L\"\ninterface = \"parallel-one-cycle\"\njedec-id = [0x89, 0xAC, 0x01]\nsize = \"1 MiB\"\n"),
       "l.toml:5: jedec-id must be a list of 2 bytes"},
      {Part("name = \"L\"\ninterface = \"parallel-three-cycle\"\njedec-id = [0xBF, 0x5A]\nsize = \"8 MiB\"\n"),
       "l.toml:6: size 8 MiB is out of range (64 KiB to 4 MiB)"},
      {"[part]\nvendor = \"V\"\n", "l.toml:1: part must be a list of [[part]] tables"},
  };
  // A wrongly accepted text is recorded without ending the loop, so one run shows the result of
  // the remaining cases too. Only InputError is caught: another exception type leaves the loop and
  // fails the test.
  for (const Case& c : cases) {
    try {
      campaign::ParseFlashPartsList(c.text, "l.toml");
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const boardsim::InputError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.text;
    }
  }
}

// The accepting side of the limits the refusals test from outside: 64 KiB and 2 GiB are the
// smallest and largest sizes, and identifiers run from one byte to six. It also pins the defaults
// for keys a part leaves out.
TEST(FlashPartsList, TakesAnyRealPartsFacts) {
  const std::string text =
      Part("name = \"ONE\"\njedec-id = [0xBF]\nsize = 65536\nerase-4k = 0xD7\nsfdp = false\n") +
      Part("name = \"TWO\"\njedec-id = [0x1F, 0x47]\nsize = \"2 GiB\"\nerase-4k = \"none\"\nsfdp = true\n"
           "non-volatile-protection = false\nprogram-granularity = 1\n") +
      Part("name = \"S25FL512S\"\njedec-id = [0x01, 0x02, 0x20, 0x4D, 0x00, 0x80]\nsize = \"64 MiB\"\n"
           "erase-4k = \"none\"\nerase-block-size = \"256 KiB\"\nsfdp = true\n") +
      Part("name = \"FWH\"\ninterface = \"parallel-one-cycle\"\njedec-id = [0x89, 0xAD]\nsize = \"512 KiB\"\n");
  const FlashPartsList list = campaign::ParseFlashPartsList(text, "l.toml");
  // Fatal, because the checks below index parts 0 to 3 and would read past the end of a shorter
  // list.
  ASSERT_EQ(list.parts.size(), 4u);
  const auto& one = list.parts[0];
  EXPECT_EQ(one.jedecId, (std::vector<uint8_t>{0xBF}));
  EXPECT_EQ(one.size, 0x10000u);
  EXPECT_EQ(one.erase4kOpcode, std::optional<uint8_t>(0xD7));
  // ONE gives no erase-block-size; having a 4 KiB erase instruction is what sets its block to 4
  // KiB.
  EXPECT_EQ(one.eraseBlockSize, 0x1000u);
  EXPECT_FALSE(one.sfdp);
  // The line recorded for a part is that of its [[part]] header, counted from 1, not that of its
  // first key.
  EXPECT_EQ(one.line, 1);
  const auto& two = list.parts[1];
  EXPECT_EQ(two.size, 0x80000000u);
  // The word "none" is stored as an empty optional, not as an opcode value.
  EXPECT_FALSE(two.erase4kOpcode);
  EXPECT_EQ(two.eraseBlockSize, 0x10000u) << "64 KiB blocks unless the list says otherwise";
  EXPECT_FALSE(two.nonVolatileProtection);
  EXPECT_EQ(two.programGranularity, 1u);
  EXPECT_EQ(list.parts[2].jedecId.size(), 6u);
  EXPECT_EQ(list.parts[2].eraseBlockSize, 0x40000u);
  EXPECT_EQ(list.parts[3].interface, FlashInterface::ParallelOneCycle);
  // The 64 KiB default holds for a parallel part as well, which has no erase-4k key here to choose
  // otherwise.
  EXPECT_EQ(list.parts[3].eraseBlockSize, 0x10000u);
  EXPECT_EQ(list.parts[3].line, 25);

  // Two lives per part, in list order, with the listed mode first. An id is the part's name, a
  // slash and the mode, so names must be unique and free of slashes for ids to stay unambiguous.
  const auto lives = campaign::PlanFlashPartsLives(list);
  std::vector<std::string> ids;
  for (const auto& life : lives) ids.push_back(life.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"ONE/listed", "ONE/generic-only", "TWO/listed", "TWO/generic-only",
                                           "S25FL512S/listed", "S25FL512S/generic-only", "FWH/listed",
                                           "FWH/generic-only"}));
}

// Another author wrote the W25Q256JV's entry into a board file from the data
// sheet; the entry written from the list's facts must say the same.
TEST(FlashPartsTable, AnEntryFromTheFactsSaysWhatAHandWrittenEntrySays) {
  const sim::BoardSetup board = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/h-variant-w25q256.toml");
  const auto handWritten = std::find_if(board.flashParts.begin(), board.flashParts.end(),
                                        [](const sim::FlashPartEntry& e) { return e.token == 0x106; });
  ASSERT_NE(handWritten, board.flashParts.end());
  const FlashPartsList list = campaign::ParseFlashPartsList(
      Part("name = \"W25Q256JV\"\njedec-id = [0xEF, 0x40, 0x19]\nsize = \"32 MiB\"\nerase-4k = 0x20\nsfdp = true\n"),
      "l.toml");
  // The hand-written entry's own token is passed in, so the two entries cannot differ merely by
  // token.
  const sim::FlashPartEntry entry = campaign::FlashPartEntryFor(list.parts[0], 0x106);
  EXPECT_EQ(sim::FlashPartHeaderBytes(entry), sim::FlashPartHeaderBytes(*handWritten));
  // The board file writes only the bytes it names; the firmware reads no other command byte.
  EXPECT_EQ(entry.commandBytes[sim::kErase4kCommand], handWritten->commandBytes[sim::kErase4kCommand]);
  EXPECT_EQ(entry.flagBytes, handWritten->flagBytes);
  EXPECT_EQ(entry.eraseBlockSize, handWritten->eraseBlockSize);
  EXPECT_EQ(entry.kind, handWritten->kind);

  // Both modes end with the platform's generic entry; only the listed one names the parts.
  const auto listed = campaign::FlashPartTableFor(list, PartTableMode::Listed);
  // This table does not depend on what the list holds: it is the single generic entry, which must
  // match the last one of the default table.
  const auto generic = campaign::FlashPartTableFor(list, PartTableMode::GenericOnly);
  ASSERT_EQ(listed.size(), 2u);
  ASSERT_EQ(generic.size(), 1u);
  // A listed part's token follows from its index in the list, so reordering the list changes the
  // tokens.
  EXPECT_EQ(listed[0].token, campaign::FlashPartToken(0));
  EXPECT_EQ(listed[1].token, sim::kGenericSfdpPartId);
  EXPECT_EQ(sim::FlashPartHeaderBytes(generic[0]), sim::FlashPartHeaderBytes(sim::DefaultFlashPartTable().back()));
}

// The whole shipped list, each part in both modes, with the real modules.
TEST(FlashPartsCampaign, EveryShippedPartIsIdentifiedAsItsFactsSayInBothModes) {
  const FlashPartsList list = campaign::LoadFlashPartsList(kShippedList);
  // A lower bound lets the list grow, yet keeps a truncated or empty one from passing because the
  // loop had little to check.
  ASSERT_GE(list.parts.size(), 30u);
  const auto lives = campaign::PlanFlashPartsLives(list);
  ASSERT_EQ(lives.size(), 2 * list.parts.size());
  std::set<std::string> ids;
  size_t foundBySfdp = 0;
  for (const auto& life : lives) {
    // insert() reports false for an id already in the set, which is how a duplicate life shows up.
    EXPECT_TRUE(ids.insert(life.id).second) << life.id;
    const campaign::LifeOutcome outcome = campaign::RunFlashPartsLife(list, life, Modules());
    // Status and verdict are separate: a life can end with status 0 and still fail its check, as
    // the disagreeing parts further down do.
    EXPECT_EQ(outcome.status, 0) << life.id;
    EXPECT_TRUE(outcome.passed()) << life.id << Problems(outcome);
    EXPECT_GT(outcome.virtualNs, 0u) << life.id;
    EXPECT_FALSE(outcome.phases.empty()) << life.id;
    const auto& found = outcome.detail["found"];
    ASSERT_TRUE(found.is_object()) << life.id;
    // The outer "found" is the record of the walk; the inner one is the flag telling whether it
    // identified a part. The token is read in either case.
    const bool identified = found["found"].get<bool>();
    const uint32_t token = found["token"].get<uint32_t>();
    if (life.mode == PartTableMode::Listed) {
      // Every part has an entry: it is found by one, its own or a twin's with the same identifier.
      EXPECT_TRUE(identified) << life.id;
      EXPECT_NE(token, sim::kGenericSfdpPartId) << life.id;
    } else {
      // Checked before the flag on purpose: in this mode the token is the generic entry's even
      // when the walk identifies nothing, for example with a part that has no SFDP tables.
      EXPECT_EQ(token, sim::kGenericSfdpPartId) << life.id;
      if (identified) ++foundBySfdp;
    }
  }
  // The SFDP path ran to its end for most of the list, not only its refusals.
  EXPECT_GE(foundBySfdp, list.parts.size() / 2);
}

// Lists run elsewhere hold parts this one does not: every size from 64 KiB
// to 2 GiB, identifiers of 1 to 6 bytes, parts without SFDP or the 4 KiB
// erase, parallel parts of every size the window takes. Each life must end
// as the facts say, in both modes.
TEST(FlashPartsCampaign, AnyRealPartsFactsMakeALifeThatEndsAsTheFactsSay) {
  std::string text;
  int n = 0;
  // Sixteen sizes, from 2^16 to 2^31. The counter must be 64 bits wide: the last shift gives 4
  // GiB, which ends the loop, whereas in 32 bits it would wrap to 0 and the loop would never end.
  for (uint64_t size = 64 << 10; size <= (uint64_t(2) << 30); size <<= 1) {
    // The exponent of the size, 16 (0x10) for 64 KiB and 31 (0x1F) for 2 GiB. Placed in the
    // identifier, it keeps parts of the same family but different size from matching each other's
    // entries.
    const uint8_t capacity = static_cast<uint8_t>(std::countr_zero(size));
    const std::vector<std::string> ids = {
        fmt::format("[0xC8, 0x65, {:#04x}]", capacity),                       // three bytes
        fmt::format("[0x9D, 0x66, {:#04x}, 0x4D, 0x00, 0x80]", capacity),     // six: the entry compares four
        fmt::format("[0x1F, {:#04x}]", 0x40 | capacity),                      // two
    };
    // The exponent's parity picks the erase instruction, so both opcodes are used with SFDP parts.
    // The counter n runs across all families and keeps the names unique, which the parser demands.
    text += Part(fmt::format("name = \"A{}\"\njedec-id = {}\nsize = {}\nerase-4k = {}\nsfdp = true\n", n++, ids[0],
                             size, capacity % 2 ? "0xD7" : "0x20"));
    // The size byte is third of the six, within the four that are compared; placed behind them, it
    // would leave these parts indistinguishable.
    text += Part(fmt::format("name = \"B{}\"\njedec-id = {}\nsize = {}\nerase-4k = 0xD7\nsfdp = false\n"
                             "program-granularity = 1\nnon-volatile-protection = false\n",
                             n++, ids[1], size));
    text += Part(fmt::format("name = \"C{}\"\njedec-id = {}\nsize = {}\nerase-4k = \"none\"\nsfdp = true\n", n++,
                             ids[2], size));
    // The parser refuses parallel parts above 4 MiB, so only the seven sizes from 64 KiB to 4 MiB
    // get the two extra parts. With three SPI parts per size and the last single one, the list
    // holds 63 parts and 126 lives.
    if (size <= (4u << 20)) {
      text += Part(fmt::format("name = \"P{}\"\ninterface = \"parallel-three-cycle\"\njedec-id = [0xBF, {:#04x}]\n"
                               "size = {}\nerase-block-size = 4096\n",
                               n++, 0x80 | capacity, size));
      // No erase-block-size is given, so this family runs with the 64 KiB default, while the one
      // above states 4 KiB.
      text += Part(fmt::format("name = \"F{}\"\ninterface = \"parallel-one-cycle\"\njedec-id = [0x89, {:#04x}]\n"
                               "size = {}\n",
                               n++, 0x80 | capacity, size));
    }
  }
  // One byte of identifier, listed last: every part of that maker listed before it is found by its own entry.
  text += Part("name = \"ONE\"\njedec-id = [0xEF]\nsize = \"8 MiB\"\nerase-4k = 0x20\nsfdp = true\n");
  const FlashPartsList list = campaign::ParseFlashPartsList(text, "l.toml");
  for (const auto& life : campaign::PlanFlashPartsLives(list)) {
    const campaign::LifeOutcome outcome = campaign::RunFlashPartsLife(list, life, Modules());
    EXPECT_EQ(outcome.status, 0) << life.id;
    EXPECT_TRUE(outcome.passed()) << life.id << Problems(outcome);
  }
}

// The life of a part whose list entry is not the part fitted must fail, and say why.
TEST(FlashPartsCampaign, APartThatDisagreesWithItsListEntryFails) {
  const FlashPartsList list = campaign::ParseFlashPartsList(kW25Q128, "l.toml");
  struct Case {
    const char* name;
    // Identifier and size replace those of the listed part on the fitted one; the mode decides
    // which table the board carries.
    std::vector<uint8_t> jedecId;
    uint64_t size;
    PartTableMode mode;
    std::string problem;
  };
  // In the size cases 8 MiB is fitted where the list says 16 MiB: 0x800 blocks of 4 KiB instead of
  // 0x1000. The size is reported in both the header's block count and the SPI record, so each of
  // those messages has a case of its own.
  const Case cases[] = {
      // Its identifier is another's: no entry matches, the generic entry takes it.
      {"other identifier", {0xEF, 0x40, 0x17}, 8u << 20, PartTableMode::Listed,
       "identified token 0x12345678 (generic SFDP part), expected token 0x1000 (W25Q128JV)"},
      // Its SFDP tables give another size than the list.
      {"other size", {0xEF, 0x40, 0x18}, 8u << 20, PartTableMode::GenericOnly, "block count is 0x800, the facts give 0x1000"},
      {"other size, the SPI record", {0xEF, 0x40, 0x18}, 8u << 20, PartTableMode::GenericOnly,
       "SPI device size is 0x800000, the facts give 0x1000000"},
  };
  for (const Case& c : cases) {
    // Only this copy is changed. The board is fitted from it, while the table and the expectation
    // still come from the list, and that gap is what the life has to notice.
    campaign::FlashPartFacts fitted = list.parts[0];
    fitted.jedecId = c.jedecId;
    fitted.size = c.size;
    const sim::BoardSetup board = campaign::FlashPartBoard(fitted, campaign::FlashPartTableFor(list, c.mode));
    const campaign::LifeOutcome outcome =
        campaign::RunIdentificationLife(board, campaign::ExpectIdentification(list, 0, c.mode), Modules());
    // The failure must come from the comparison, not from a life that broke off, so the status is
    // still expected to be 0.
    EXPECT_EQ(outcome.status, 0) << c.name;
    EXPECT_FALSE(outcome.passed()) << c.name;
    EXPECT_TRUE(Mentions(outcome.problems, c.problem)) << c.name << Problems(outcome);
  }

  // A parallel part answering another device id than its entry's: nothing is found.
  const FlashPartsList parallel = campaign::ParseFlashPartsList(
      Part("name = \"SST49LF008A\"\ninterface = \"parallel-three-cycle\"\njedec-id = [0xBF, 0x5A]\nsize = \"1 MiB\"\n"),
      "l.toml");
  campaign::FlashPartFacts fitted = parallel.parts[0];
  // Only the device byte differs, 0x5B for 0x5A. The table still ends with the generic entry, but
  // that one works through SFDP, which a parallel part does not have, so the walk ends
  // empty-handed.
  fitted.jedecId = {0xBF, 0x5B};
  const campaign::LifeOutcome outcome = campaign::RunIdentificationLife(
      campaign::FlashPartBoard(fitted, campaign::FlashPartTableFor(parallel, PartTableMode::Listed)),
      campaign::ExpectIdentification(parallel, 0, PartTableMode::Listed), Modules());
  EXPECT_TRUE(Mentions(outcome.problems, "nothing identified; expected token 0x1000 (SST49LF008A)")) << Problems(outcome);
}

// part is a zero-based index into the parsed list and must lie within it. No module runs here: the
// expectation is worked out from the facts alone.
ExpectedIdentification Expected(const std::string& text, size_t part, PartTableMode mode) {
  return campaign::ExpectIdentification(campaign::ParseFlashPartsList(text, "l.toml"), part, mode);
}

// These expectations are what the lives are judged by, so they are checked against numbers written
// out by hand; an error in them could otherwise agree with an equal error elsewhere.
TEST(FlashPartsCampaign, TheExpectationFollowsTheWalkOverTheFacts) {
  const std::string twins =
      Part("name = \"N25Q128A\"\njedec-id = [0x20, 0xBA, 0x18]\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n") +
      Part("name = \"MT25QL128ABA\"\njedec-id = [0x20, 0xBA, 0x18]\nsize = \"16 MiB\"\nerase-4k = 0x20\nsfdp = true\n");
  // A part sharing an identifier with one listed before it is found by that entry.
  const ExpectedIdentification twin = Expected(twins, 1, PartTableMode::Listed);
  EXPECT_TRUE(twin.found);
  // Part 1 was asked for, but the walk takes the first entry that matches, so the token and name
  // are those of part 0.
  EXPECT_EQ(twin.token, campaign::FlashPartToken(0));
  EXPECT_EQ(twin.name, "N25Q128A");

  const std::string large =
      Part("name = \"MT25QL02GCBB\"\njedec-id = [0x20, 0xBA, 0x22]\nsize = \"256 MiB\"\nerase-4k = 0x20\nsfdp = true\n");
  // 256 MiB in 4 KiB blocks makes 65536, one more than 16 bits can hold. The entry route falls
  // back to 64 KiB blocks, and 0x10000000 / 0x10000 gives the 4096 expected below.
  const ExpectedIdentification byEntry = Expected(large, 0, PartTableMode::Listed);
  EXPECT_TRUE(byEntry.found);
  EXPECT_EQ(byEntry.blockSize, 0x10000u) << "65536 blocks of 4 KiB do not fit the header's count";
  EXPECT_EQ(byEntry.blockCount, 4096u);
  EXPECT_EQ(byEntry.sizeCode, 0xFF);
  // Fatal, because the next checks dereference the optional.
  ASSERT_TRUE(byEntry.spi);
  // The larger block is used for the header only; the SPI record keeps the 4 KiB erase size.
  EXPECT_EQ(byEntry.spi->eraseBlockSize, 0x1000u);
  EXPECT_EQ(byEntry.spi->deviceSize, 0x10000000u);
  // The same part by the generic entry alone is not identified at all: the count that does not fit
  // ends the attempt instead of leading to a larger block.
  const ExpectedIdentification bySfdp = Expected(large, 0, PartTableMode::GenericOnly);
  EXPECT_FALSE(bySfdp.found);
  EXPECT_NE(bySfdp.why.find("16-bit count"), std::string::npos) << bySfdp.why;

  const ExpectedIdentification of32MiB = Expected(
      Part("name = \"W25Q256JV\"\njedec-id = [0xEF, 0x40, 0x19]\nsize = \"32 MiB\"\nerase-4k = 0x20\nsfdp = true\n"), 0,
      PartTableMode::GenericOnly);
  // 32 MiB / 4 KiB is 8192 blocks, which fits the count, so the part is found although its size
  // has no code. A size code of 0xFF therefore does not mean failure.
  EXPECT_TRUE(of32MiB.found);
  EXPECT_EQ(of32MiB.sizeCode, 0xFF) << "the SFDP path knows codes up to 8 (16 MiB) only";
  EXPECT_EQ(of32MiB.blockCount, 8192u);

  const ExpectedIdentification noSfdp = Expected(
      Part("name = \"M25P80\"\njedec-id = [0x20, 0x20, 0x14]\nsize = \"1 MiB\"\nerase-4k = \"none\"\nsfdp = false\n"), 0,
      PartTableMode::GenericOnly);
  EXPECT_FALSE(noSfdp.found);
  EXPECT_EQ(noSfdp.why, "the part has no SFDP tables");
}

// The check itself: a record that differs from the facts in any one field fails by that field's name.
TEST(FlashPartsCheck, EachWrongFieldIsAProblemThatNamesIt) {
  const ExpectedIdentification e = Expected(kW25Q128, 0, PartTableMode::Listed);
  ASSERT_TRUE(e.found);
  ASSERT_TRUE(e.spi);
  // Built from the expectation, so it is right by construction. The values are given by position
  // and must follow the member order of FlashIdentifiedEvent.
  const sim::FlashIdentifiedEvent right{true, e.token, e.name, 0, e.kind, e.partId, e.sizeCode, e.blockSize,
                                        e.blockCount, true, e.spi};
  // The second token is listed as well, so the case that raises the token by one shows that being
  // some listed part is not enough.
  const std::vector<uint32_t> listed = {e.token, e.token + 1};
  // The unspoiled record must pass first; without this, a check that always complained would
  // satisfy the cases below.
  EXPECT_TRUE(campaign::CheckIdentification(e, {right, e.token}, listed).empty());

  struct Case {
    const char* field;
    // Takes the event and the stored token, because the check compares both; a case changes one
    // and leaves the other right.
    std::function<void(sim::FlashIdentifiedEvent&, uint32_t&)> spoil;
  };
  // Each wrong value is chosen to differ from this part's own: 0x1740EF, read low byte first, is
  // EF 40 17 instead of EF 40 18, and 0x800 blocks is half of 0x1000. The flags are flipped with
  // an exclusive or, so that bit is wrong whatever it held before.
  const Case cases[] = {
      {"identified token 0x1001", [](auto& id, auto&) { id.token += 1; }},
      {"token 273 holds 0x0", [](auto&, uint32_t& stored) { stored = 0; }},
      {"nothing identified", [](auto& id, auto&) { id.found = false; }},
      {"kind", [](auto& id, auto&) { id.kind = 0; }},
      {"part id", [](auto& id, auto&) { id.partId = 0x1740EF; }},
      {"size code", [](auto& id, auto&) { id.sizeCode = 0xFF; }},
      {"erase block size", [](auto& id, auto&) { id.blockSize = 0x10000; }},
      {"block count", [](auto& id, auto&) { id.blockCount = 0x800; }},
      {"SPI device size", [](auto& id, auto&) { id.spi->deviceSize = 0x800000; }},
      {"SPI erase block size", [](auto& id, auto&) { id.spi->eraseBlockSize = 0x10000; }},
      {"SPI 4 KiB erase instruction", [](auto& id, auto&) { id.spi->eraseInstruction = 0xD8; }},
      {"SPI flags", [](auto& id, auto&) { id.spi->flags ^= 1u << 10; }},
      {"SPI identifier length", [](auto& id, auto&) { id.spi->idLength = 2; }},
      {"no SPI parameters", [](auto& id, auto&) { id.spi.reset(); }},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, SPI record included, so resetting or changing it does not carry over
    // into the next case.
    sim::FlashIdentifiedEvent id = right;
    uint32_t stored = e.token;
    c.spoil(id, stored);
    const auto problems = campaign::CheckIdentification(e, {id, stored}, listed);
    // Only the presence of the named problem is required; one wrong field may cause other problems
    // too.
    EXPECT_TRUE(Mentions(problems, c.field)) << c.field;
  }
  // No event at all is a problem in its own right, even though the stored token is the right one.
  EXPECT_TRUE(Mentions(campaign::CheckIdentification(e, {std::nullopt, e.token}, listed), "no end of a part walk"));

  // Where nothing can be identified: a stored token of a listed part, or any identification, fails.
  const ExpectedIdentification none = Expected(
      Part("name = \"M25P80\"\njedec-id = [0x20, 0x20, 0x14]\nsize = \"1 MiB\"\nerase-4k = \"none\"\nsfdp = false\n"), 0,
      PartTableMode::GenericOnly);
  ASSERT_FALSE(none.found);
  // What a walk that identified nothing reports: found is false, yet the token is the generic
  // entry's.
  sim::FlashIdentifiedEvent nothing{false, sim::kGenericSfdpPartId, "", 0, 0, 0, 0xFF, 0, 0, true, std::nullopt};
  EXPECT_TRUE(campaign::CheckIdentification(none, {nothing, sim::kGenericSfdpPartId}, listed).empty());
  // Both 0 and the generic token are accepted as stored when nothing can be identified. A listed
  // part's token and an unknown one such as 0x999 fail, each with its own message.
  EXPECT_TRUE(campaign::CheckIdentification(none, {nothing, 0}, listed).empty());
  EXPECT_TRUE(Mentions(campaign::CheckIdentification(none, {nothing, e.token}, listed), "a listed part's"));
  EXPECT_TRUE(Mentions(campaign::CheckIdentification(none, {nothing, 0x999}, listed), "neither none nor"));
  // The event that was right for the W25Q128JV is wrong here, since this part has no SFDP tables
  // and the table does not name it.
  EXPECT_TRUE(Mentions(campaign::CheckIdentification(none, {right, e.token}, listed), "nothing can be"));
}

}  // namespace
