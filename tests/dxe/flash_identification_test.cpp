// Flash part identification: the walk over the part table, loading and
// converting a candidate, the parallel probes at the access level, the SPI
// identifier and SFDP checks, and the flash steps of the module's
// constructors and destructors with the module loaded afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "diag/post_code.h"
#include "flash/flash_identification.h"
#include "flash/spi_layer.h"
#include "platform/efi/efi_guids.h"
#include "sim/cores/dxe_pcd.h"
#include "sim/cores/flash_part_table.h"
#include "tests/dxe/flash_test_support.h"

namespace {

using namespace expect;
using namespace flash_testing;
using board_dxe::FlashDevice;
using board_dxe::FlashPartDescriptor;

// Serves both as the token of the generic entry and as its part identifier. It is also what the
// walk stores in token 273 when no part is found.
constexpr uint32_t kGeneric = 0x12345678;

// A board, the fake database and SPI part, with the PCD protocols installed as asked.
struct IdentifyRig {
  // The PCD protocols are installed in the core but not yet located, which leaves that step to the
  // walk. FlashProtocol is set directly, so the SPI probes reach the fake part without a lookup.
  // The board is declared first because the fake SPI part is built on it.
  explicit IdentifyRig(bool tokenPcd = true, bool efiPcd = true, const sim::BoardConfig& config = dxe_testing::QuickBoard())
      : board(BareCore(), config), spi(&*board) {
    if (tokenPcd) board.core().installProtocol(efi::TOKEN_PCD_PROTOCOL_GUID, &database.tokenProtocol, "test token PCD");
    if (efiPcd) board.core().installProtocol(efi::EFI_PCD_PROTOCOL_GUID, &database.pcdProtocol, "test PCD");
    board_dxe::FlashProtocol = &spi.protocol;
  }

  // Loads one candidate as the walk would, once it has located the database.
  FlashPartDescriptor* load(efi::UINTN token) {
    // Sets the two pointers the walk would have obtained from LocateProtocol, so a single
    // candidate can be loaded without a walk. The token is a copy, and a change made through the
    // pointer does not reach the caller.
    board_dxe::tokenPcd = &database.tokenProtocol;
    board_dxe::partPcd = &database.pcdProtocol;
    return board_dxe::LoadFlashPartCandidate(&token);
  }

  FlashBoard board;
  FakePartDatabase database;
  FakeSpiFlash spi;
};

// A JEDEC part per token: its identifier bytes are the token's two low bytes and 0xC2.
uint32_t JedecPartId(uint64_t token) { return 0x00C20000u | static_cast<uint32_t>(token & 0xFFFF); }
std::vector<uint8_t> JedecBytes(uint64_t token) {
  return {static_cast<uint8_t>(token), static_cast<uint8_t>(token >> 8), 0xC2};
}

void AddJedecPart(FakePartDatabase& database, uint64_t token) {
  database.addPart(token, HeaderEntry(3, JedecPartId(token)), SpiEntryWithIdLength(3));
}
// The generic entry: identified through SFDP only; no erase block of its own.
void AddGenericPart(FakePartDatabase& database) {
  // An identifier length of 0 is what sends the SPI check down the SFDP path. Block size, block
  // count and erase block are 0 as well, so without SFDP tables this entry has no geometry to fall
  // back on and cannot match.
  database.addPart(kGeneric, HeaderEntry(3, kGeneric, 0, 0, 0), SpiEntryWithIdLength(0, 0));
}

// --- The walk ------------------------------------------------------------------

TEST(FlashPartWalk, WalksThePartTableInOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> table;  // header-space order; kGeneric is the generic entry
    // Content of token 273 before the walk: 0 starts at the head of the table, another value names
    // the part to try first.
    uint32_t remembered;
    uint64_t fitted;  // the token whose identifier the part answers; 0: none in the table
    bool sfdp;        // the part has SFDP tables, so the generic entry matches
    std::optional<uint64_t> stuckAt;
    // Tokens the walk loads, in order, including those that do not match.
    std::vector<uint64_t> tried;
    // Content of token 273 after the walk: the matching token, or kGeneric when the fallback was
    // reached, whether it matched or not.
    uint32_t stored;
    bool found;
  };
  // The generic entry is passed over where it stands and tried last, provided the table lists it.
  // With {1, 2, kGeneric, 3} and 2 remembered, the walk loads 2, then 3, then kGeneric; part 1 is
  // fitted but lies before the starting point and is not found. A remembered token the table no
  // longer has yields no successor, so the walk goes straight to the fallback.
  const Case cases[] = {
      {"empty table: the generic entry is not listed, so not loaded", {}, 0, 0, false, {}, {}, kGeneric, false},
      {"empty table, SFDP part: still nothing to load", {}, 0, 0, true, {}, {}, kGeneric, false},
      {"walk to the fitted part, over the generic entry", {1, 2, kGeneric, 3}, 0, 3, false, {}, {1, 2, 3}, 3, true},
      {"a remembered part is tried first, earlier ones never", {1, 2, kGeneric, 3}, 2, 1, false, {}, {2, 3, kGeneric},
       kGeneric, false},
      {"the remembered part is still fitted", {1, 2, 3}, 3, 3, false, {}, {3}, 3, true},
      {"a remembered generic entry: only the tokens after it are walked", {1, 2, kGeneric, 3}, kGeneric, 1, false, {},
       {kGeneric, 3, kGeneric}, kGeneric, false},
      {"generic entry first in the table", {kGeneric, 1}, 0, 1, false, {}, {1}, 1, true},
      {"generic entry last is only the fallback", {1, kGeneric}, 0, 0, false, {}, {1, kGeneric}, kGeneric, false},
      {"the generic entry matches as fallback", {1, kGeneric}, 0, 0, true, {}, {1, kGeneric}, kGeneric, true},
      {"remembered token no longer in the table: straight to the fallback", {1, 2}, 7, 1, false, {}, {}, kGeneric,
       false},
      {"remembered token gone, generic entry listed", {1, kGeneric}, 7, 0, true, {}, {kGeneric}, kGeneric, true},
      {"the database does not move on", {1, 2, 3}, 0, 3, false, 1, {1}, kGeneric, false},
      {"the database does not move on, generic entry first", {kGeneric, 1, 2}, 0, 2, false, 1, {1, kGeneric},
       kGeneric, false},
  };
  for (const Case& c : cases) {
    IdentifyRig rig;
    for (uint64_t token : c.table) {
      if (token == kGeneric) {
        AddGenericPart(rig.database);
      } else {
        AddJedecPart(rig.database, token);
      }
    }
    rig.database.remembered = c.remembered;
    rig.database.stuckAt = c.stuckAt;
    // The tokens' identifiers all end in 0xC2, so EF 40 18 matches none of them and only the
    // generic entry can still succeed.
    rig.spi.jedecId = c.fitted != 0 ? JedecBytes(c.fitted) : std::vector<uint8_t>{0xEF, 0x40, 0x18};
    if (c.sfdp) rig.spi.sfdp = SfdpSpace({});

    FlashPartDescriptor* found = board_dxe::IdentifyFlashPart();

    EXPECT_EQ(rig.database.tried(), c.tried) << c.name;
    const auto sets = rig.database.callsOf(PcdCall::Set32);
    // One read and one write of token 273 per walk, even when nothing was found. A walk without a
    // match thus leaves kGeneric there, not the old value.
    ASSERT_EQ(sets.size(), 1u) << c.name;
    EXPECT_EQ(sets[0].token, 273u) << c.name;
    EXPECT_EQ(sets[0].value, c.stored) << c.name;
    const auto gets = rig.database.callsOf(PcdCall::Get32);
    ASSERT_EQ(gets.size(), 1u) << c.name;
    EXPECT_EQ(gets[0].token, 273u) << c.name;
    EXPECT_TRUE(rig.database.undefinedQuestions().empty()) << c.name;
    if (c.found) {
      // The result points at the one shared candidate record, which the next load overwrites; it
      // is not a copy for the caller to keep. IdentifiedFlashPart takes the same value, null
      // included.
      ASSERT_EQ(found, &board_dxe::FlashPartCandidate) << c.name;
      EXPECT_EQ(found->header.partId, c.fitted != 0 ? JedecPartId(c.fitted) : kGeneric) << c.name;
    } else {
      EXPECT_EQ(found, nullptr) << c.name;
    }
    EXPECT_EQ(board_dxe::IdentifiedFlashPart, found) << c.name;
  }
}

// The successor of 1 is 2 and that of 2 is 1, so only the limit on GetNextToken questions ends the
// walk. The count is taken over all part spaces and must meet the limit exactly. Each candidate
// costs several questions, so fewer parts are tried than questions asked, yet more than 1000.
// Afterwards token 273 holds kGeneric as after any walk without a match.
TEST(FlashPartWalk, AWalkThatNeverEndsIsCutOffWithinItsQuestionBudget) {
  IdentifyRig rig;
  // Parts that are never probed, so that the walk costs no bus access.
  rig.database.addPart(1, HeaderEntry(2, 0x1111), ParallelEntry(0xFFF00000));
  rig.database.addPart(2, HeaderEntry(2, 0x2222), ParallelEntry(0xFFF00000));
  rig.database.nextOverride = {{1, 2}, {2, 1}};
  AddGenericPart(rig.database);
  // Replaces the order built by the addPart calls. The generic entry still exists in the database
  // but is no longer listed, so it must not turn up among the tried tokens.
  rig.database.order = {1, 2};  // the header space never reaches its end, nor the generic entry

  EXPECT_EQ(board_dxe::IdentifyFlashPart(), nullptr);
  EXPECT_EQ(rig.database.callsOf(PcdCall::GetNextToken).size(), board_dxe::FLASH_TOKEN_WALK_LIMIT);
  const auto tried = rig.database.tried();
  EXPECT_GT(tried.size(), 1000u);
  EXPECT_TRUE(std::all_of(tried.begin(), tried.end(), [](uint64_t t) { return t == 1 || t == 2; }));
  EXPECT_TRUE(rig.database.undefinedQuestions().empty());
  EXPECT_EQ(rig.database.remembered, kGeneric);
}

TEST(FlashPartWalk, APlatformWithoutAPartTableIsLeftAlone) {
  // The database knows none of the part spaces; token 273 is somebody else's there.
  IdentifyRig rig;
  AddJedecPart(rig.database, 1);
  rig.database.unknownSpaces = {PartSpace::Header, PartSpace::Parameters, PartSpace::Aux1, PartSpace::Aux2};
  rig.database.remembered = 0xC0FFEE;
  // This part would match token 1, so the null result comes from the unknown header space and not
  // from a failed comparison.
  rig.spi.jedecId = JedecBytes(1);
  const size_t mark = rig.board.mark();

  EXPECT_EQ(board_dxe::IdentifyFlashPart(), nullptr);
  // A single question, for the first token of the header space, settles that there is no table.
  // Token 273 is neither read nor written after that, so 0xC0FFEE survives.
  ASSERT_EQ(rig.database.calls.size(), 1u);
  EXPECT_EQ(rig.database.calls[0].kind, PcdCall::GetNextToken);
  EXPECT_EQ(rig.database.calls[0].space, PartSpace::Header);
  EXPECT_EQ(rig.database.calls[0].token, 0u);
  EXPECT_EQ(rig.database.remembered, 0xC0FFEEu);
  EXPECT_TRUE(rig.spi.calls.empty());
  EXPECT_TRUE(rig.board.bus(mark).empty());
  EXPECT_EQ(board_dxe::CurrentFlashDevice, nullptr);
}

TEST(FlashPartWalk, WithoutEitherPcdProtocolNothingIsTouched) {
  for (const bool tokenPcd : {false, true}) {
    // Installs exactly one of the two protocols per pass. The walk needs both, and finding just
    // one must not lead to a question to it or to an access to the part.
    IdentifyRig rig(tokenPcd, !tokenPcd);
    AddJedecPart(rig.database, 1);
    rig.spi.jedecId = JedecBytes(1);
    const size_t mark = rig.board.mark();
    EXPECT_EQ(board_dxe::IdentifyFlashPart(), nullptr) << tokenPcd;
    EXPECT_TRUE(rig.database.calls.empty()) << tokenPcd;
    EXPECT_TRUE(rig.spi.calls.empty()) << tokenPcd;
    EXPECT_TRUE(rig.board.all(mark).empty()) << tokenPcd;
    EXPECT_EQ(board_dxe::CurrentFlashDevice, nullptr) << tokenPcd;
  }
}

// The two located pointers are kept across walks, so a second call makes no new lookup. The
// remembered token is not kept: token 273 is read again each time, which gives two Get32 calls.
TEST(FlashPartWalk, LocatesEachPcdProtocolOnce) {
  IdentifyRig rig;
  AddJedecPart(rig.database, 1);
  rig.spi.jedecId = JedecBytes(1);
  ASSERT_NE(board_dxe::IdentifyFlashPart(), nullptr);
  ASSERT_NE(board_dxe::IdentifyFlashPart(), nullptr);
  int tokenLookups = 0, pcdLookups = 0;
  for (const auto& call : rig.board.callsOf("LocateProtocol")) {
    // rfind with position 0 is a prefix test. The two details begin differently, so a lookup of
    // one protocol is not counted for the other.
    tokenLookups += call.detail.rfind("test token PCD on", 0) == 0;
    pcdLookups += call.detail.rfind("test PCD on", 0) == 0;
  }
  EXPECT_EQ(tokenLookups, 1);
  EXPECT_EQ(pcdLookups, 1);
  EXPECT_EQ(rig.database.callsOf(PcdCall::Get32).size(), 2u);
}

// --- Loading a candidate ------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t size, uint8_t first) {
  // Consecutive values, wrapping at 256, so that a copy which is shifted, cut short or too long
  // shows in a comparison.
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(first + i);
  return bytes;
}

std::vector<uint8_t> Bytes(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return {p, p + size};
}

std::vector<uint8_t> PaddedTo(std::vector<uint8_t> bytes, size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(FlashPartLoading, CutsLongEntriesAndLeavesNothingOfTheLastCandidateAfterShortOnes) {
  IdentifyRig rig;
  // Without the protocol each load returns null, although the candidate record has been filled by
  // then; the test looks at the record and not at the result.
  board_dxe::FlashProtocol = nullptr;  // no SPI probe reaches a part: only the loading counts here
  std::vector<uint8_t> longHeader = Pattern(20, 0x10);
  // The first byte is the kind. The pattern's 0x10 would be refused before the parameters are
  // read, so it is replaced by 3, an SPI part.
  longHeader[0] = 3;
  const std::vector<uint8_t> longParameters = Pattern(70, 0x40);
  rig.database.addPart(1, longHeader, longParameters, Pattern(40, 0x90), Pattern(40, 0xC0));
  const std::vector<uint8_t> shortHeader = {3, 0, 0, 0, 0x11, 0x22};
  const std::vector<uint8_t> shortParameters = Pattern(10, 0x01);
  const std::vector<uint8_t> shortAux1 = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  rig.database.addPart(2, shortHeader, shortParameters, shortAux1, std::nullopt);

  const auto& candidate = board_dxe::FlashPartCandidate;
  efi::UINTN token = 1;
  EXPECT_EQ(rig.load(token), nullptr);
  // The length is 12 plus the header bytes taken over. The 20-byte header is cut to 16 and gives
  // 28; the 6-byte one below gives 18. The other areas hold 64 bytes of parameters and 32 bytes
  // for each aux entry.
  EXPECT_EQ(candidate.length, 28u);
  EXPECT_EQ(Bytes(&candidate.header, 16), std::vector<uint8_t>(longHeader.begin(), longHeader.begin() + 16));
  ASSERT_TRUE(candidate.parameterArea != nullptr);  // a packed field: compared by value
  EXPECT_EQ(Bytes(candidate.parameterArea, 64), std::vector<uint8_t>(longParameters.begin(), longParameters.begin() + 64));
  EXPECT_EQ(Bytes(candidate.auxData1, 32), Pattern(32, 0x90));
  EXPECT_EQ(Bytes(candidate.auxData2, 32), Pattern(32, 0xC0));

  token = 2;
  EXPECT_EQ(rig.load(token), nullptr);
  // The record is reused, so the bytes behind each short entry must be zero and not the first
  // candidate's pattern. The second aux entry does not exist at all, and its whole area must be
  // cleared.
  EXPECT_EQ(candidate.length, 18u);
  EXPECT_EQ(Bytes(&candidate.header, 16), PaddedTo(shortHeader, 16));
  EXPECT_EQ(Bytes(candidate.parameterArea, 64), PaddedTo(shortParameters, 64));
  EXPECT_EQ(Bytes(candidate.auxData1, 32), PaddedTo(shortAux1, 32));
  EXPECT_EQ(Bytes(candidate.auxData2, 32), std::vector<uint8_t>(32, 0));
}

TEST(FlashPartLoading, AParallelPartsParameterAreaIs32Bytes) {
  IdentifyRig rig;
  // An SPI candidate first fills the SPI area, which lies right after the
  // parallel one: its bytes are the guard that shows a copy past 32 bytes.
  const std::vector<uint8_t> guard = Pattern(64, 0xA0);
  std::vector<uint8_t> spiHeader = HeaderEntry(3, 0x563412);
  rig.database.addPart(2, spiHeader, guard);
  EXPECT_EQ(rig.load(2), nullptr);
  const uint8_t* spiArea = board_dxe::FlashPartCandidate.parameterArea;
  ASSERT_EQ(Bytes(spiArea, 64), guard);

  const std::vector<uint8_t> parameters = Pattern(40, 0x20);  // addresses far outside the flash window
  // The entry has 40 bytes for an area of 32. Uncut, its last eight bytes, 0x40 to 0x47, would
  // replace the first bytes of the guard, 0xA0 to 0xA7.
  rig.database.addPart(1, HeaderEntry(0, 0x1234), parameters);
  const efi::UINTN token = 1;
  const size_t mark = rig.board.mark();
  EXPECT_EQ(rig.load(token), nullptr);
  const uint8_t* parallelArea = board_dxe::FlashPartCandidate.parameterArea;  // a packed field: read by value
  EXPECT_NE(parallelArea, spiArea);
  EXPECT_EQ(Bytes(parallelArea, 32),
            std::vector<uint8_t>(parameters.begin(), parameters.begin() + 32));
  EXPECT_EQ(Bytes(spiArea, 64), guard);
  // Read as addresses, the pattern lies outside the flash window, so the null result comes without
  // any access.
  EXPECT_TRUE(rig.board.all(mark).empty());
}

TEST(FlashPartLoading, ACandidateAskedForBeforeTheDatabaseIsLocatedIsNotLoaded) {
  IdentifyRig rig;  // both PCD protocols installed, but nothing has located them yet
  AddJedecPart(rig.database, 1);
  rig.spi.jedecId = JedecBytes(1);
  ASSERT_EQ(board_dxe::partPcd, nullptr);
  efi::UINTN token = 1;
  const size_t mark = rig.board.mark();
  // Called directly, because the rig's own load() would set the database pointers first. The
  // loader does not look the protocols up itself: it returns before any question, leaves the token
  // as it was and makes no LocateProtocol call.
  EXPECT_EQ(board_dxe::LoadFlashPartCandidate(&token), nullptr);
  EXPECT_EQ(token, 1u);
  EXPECT_TRUE(rig.database.calls.empty());
  EXPECT_TRUE(rig.spi.calls.empty());
  EXPECT_EQ(board_dxe::CurrentFlashDevice, nullptr);
  EXPECT_TRUE(rig.board.all(mark).empty());
  EXPECT_EQ(rig.board.indexOf("LocateProtocol"), -1);
}

TEST(FlashPartLoading, MissingEntriesAndUnknownKindsFailEarly) {
  struct Case {
    const char* name;
    std::optional<std::vector<uint8_t>> header, parameters;
    // Expected length of the candidate: 12 when there is no header, 28 with a full 16-byte one. It
    // tells how far the loading got.
    uint32_t length;
    // Three stages in order: parameters read, aux entries read, record converted. A failure at one
    // stage must keep the later ones from running.
    bool parametersRead, auxRead, converted;
  };
  const Case cases[] = {
      {"no header", std::nullopt, SpiEntryWithIdLength(3), 12, false, false, false},
      {"kind 4", HeaderEntry(4, 0x563412), SpiEntryWithIdLength(3), 28, false, false, false},
      {"kind 0xFF", HeaderEntry(0xFF, 0x563412), SpiEntryWithIdLength(3), 28, false, false, false},
      {"no parameters entry: not asked for", HeaderEntry(3, 0x563412), std::nullopt, 28, false, false, false},
      {"kind 2 is converted but never probed", HeaderEntry(2, 0x5BBF), ParallelEntry(0xFFF00000, 0xFFF05555, 0xFFF02AAA),
       28, true, true, true},
  };
  for (const Case& c : cases) {
    IdentifyRig rig;
    if (c.header) {
      rig.database.addPart(5, *c.header, c.parameters, Pattern(8, 1), Pattern(8, 2));
    } else if (c.parameters) {
      // Puts the parameters into their space without a header, which shows that they are not asked
      // for once the header is missing.
      rig.database.entries[static_cast<size_t>(PartSpace::Parameters)][5] = *c.parameters;
    }
    // Matches identifier 0x563412, so a kind 3 row that reached the probe would succeed. The null
    // result therefore proves that loading stopped earlier.
    rig.spi.jedecId = {0x12, 0x34, 0x56};
    const size_t mark = rig.board.mark();
    const efi::UINTN token = 5;
    EXPECT_EQ(rig.load(token), nullptr) << c.name;
    EXPECT_EQ(board_dxe::FlashPartCandidate.length, c.length) << c.name;
    EXPECT_EQ(rig.database.callsFor(PartSpace::Parameters, 5) > 0, c.parametersRead) << c.name;
    EXPECT_EQ(rig.database.callsFor(PartSpace::Aux1, 5) > 0, c.auxRead) << c.name;
    // CurrentFlashDevice is set once the conversion has succeeded, even if no part is then found:
    // the kind 2 row ends with a current device and a null result.
    EXPECT_EQ(board_dxe::CurrentFlashDevice != nullptr, c.converted) << c.name;
    EXPECT_TRUE(rig.spi.calls.empty()) << c.name;
    EXPECT_TRUE(rig.board.bus(mark).empty()) << c.name;
  }
}

TEST(FlashPartLoading, AsksOnlyForEntriesTheirSpacesList) {
  // Entries a space does not list: the header space lacks 9, the parameter
  // space 6, the aux spaces list nothing or are unknown.
  struct Case {
    const char* name;
    uint64_t token;
    std::set<PartSpace> unknown;
    bool loaded;
  };
  const Case cases[] = {
      {"header not listed", 9, {}, false},
      {"parameters not listed", 6, {}, false},
      {"aux entries absent", 5, {}, true},
      {"aux spaces unknown", 5, {PartSpace::Aux1, PartSpace::Aux2}, true},
  };
  for (const Case& c : cases) {
    IdentifyRig rig;
    rig.database.addPart(5, HeaderEntry(3, 0x563412), SpiEntryWithIdLength(3));
    rig.database.addPart(6, HeaderEntry(3, 0x563412), std::nullopt);
    // Token 9 has parameters but no header, the reverse of token 6, which has a header but no
    // parameters.
    rig.database.entries[static_cast<size_t>(PartSpace::Parameters)][9] = SpiEntryWithIdLength(3);
    rig.database.unknownSpaces = c.unknown;
    rig.spi.jedecId = {0x12, 0x34, 0x56};
    // Dirties the aux area first, so that the zeros expected below must have been written by the
    // loader when the aux entry is absent or its space unknown.
    std::memset(board_dxe::FlashPartCandidate.auxData1, 0xEE, 32);
    EXPECT_EQ(rig.load(c.token) != nullptr, c.loaded) << c.name;
    // An entry may be asked for only after its space has listed it; the fake database records
    // questions about entries it does not have.
    EXPECT_TRUE(rig.database.undefinedQuestions().empty()) << c.name;
    if (c.loaded) {
      EXPECT_EQ(Bytes(board_dxe::FlashPartCandidate.auxData1, 32), std::vector<uint8_t>(32, 0)) << c.name;
    }
  }
}

// --- Conversion --------------------------------------------------------------------------

// Sets the candidate up from entries as the loader would and converts it into the device record.
FlashDevice* Converted(const std::vector<uint8_t>& header, const std::vector<uint8_t>& parameters,
                       efi::EFI_STATUS* status = nullptr) {
  // Static because the candidate keeps a pointer to it after the return. There is one area and one
  // device record, so a second call overwrites what the first one returned.
  static uint8_t area[64];
  std::memset(area, 0, sizeof(area));
  std::memcpy(area, parameters.data(), std::min<size_t>(parameters.size(), sizeof(area)));
  auto& candidate = board_dxe::FlashPartCandidate;
  candidate = {};
  std::memcpy(&candidate.header, header.data(), std::min<size_t>(header.size(), 16));
  candidate.parameterArea = area;
  // Two different runs, 0x30 to 0x4F and 0x60 to 0x7F, so that swapped aux areas would show.
  for (size_t i = 0; i < 32; ++i) {
    candidate.auxData1[i] = static_cast<uint8_t>(0x30 + i);
    candidate.auxData2[i] = static_cast<uint8_t>(0x60 + i);
  }
  const efi::EFI_STATUS s = board_dxe::ConvertFlashPart(&candidate, &board_dxe::FlashDeviceRecord);
  if (status != nullptr) *status = s;
  // Makes the record the current device, as a load does after a good conversion. Here it happens
  // even when the conversion failed, so that a test can look at the fields written before the
  // failure.
  board_dxe::CurrentFlashDevice = &board_dxe::FlashDeviceRecord;
  return &board_dxe::FlashDeviceRecord;
}

board_dxe::SpiFlashParameters& SpiOf(FlashDevice* device) {
  // Valid only for a device converted with kind 3. For kinds 0 to 2 the same pointer leads to
  // ParallelParameters, which has another layout.
  return *static_cast<board_dxe::SpiFlashParameters*>(device->parameters);
}

TEST(FlashPartConversion, RefusesNullArguments) {
  FlashPartDescriptor descriptor{};
  FlashDevice device{};
  EXPECT_EQ(board_dxe::ConvertFlashPart(nullptr, &device), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(board_dxe::ConvertFlashPart(&descriptor, nullptr), efi::EFI_INVALID_PARAMETER);
}

// The size is block size * block count * 256, and code n stands for 64 KiB << n: 0x10 * 0x800 *
// 256 is 8 MiB, hence 7. Codes run from 1 for 128 KiB to 9 for 32 MiB. Sizes outside that range,
// sizes that are no power of two and a size of 0 give 0xFF. The product is formed in 32 bits, so
// the last row loses its top bit and ends as 16 MiB with code 8.
TEST(FlashPartConversion, GivesTheSizeCodeOfPowersOfTwoFrom128KiBTo32MiB) {
  struct Case {
    uint16_t blockSize256, blockCount;
    uint8_t code;
  };
  const Case cases[] = {
      {0x10, 0x800, 7},   {0x10, 0x2000, 9}, {0x10, 0x20, 1},    {0x100, 0x10, 4},  {0x01, 0x100, 0xFF},
      {0x10, 0x4000, 0xFF}, {0x10, 0x300, 0xFF}, {0x00, 0x800, 0xFF},
      {0x8000, 0x0202, 8},  // (0x8000 * 0x202) << 8 leaves 0x01000000 in 32 bits
  };
  for (const Case& c : cases) {
    FlashDevice* device = Converted(HeaderEntry(3, 0x563412, 0, c.blockSize256, c.blockCount), SpiEntry({}));
    EXPECT_EQ(device->sizeCode, c.code) << std::hex << c.blockSize256 << " x " << c.blockCount;
    EXPECT_EQ(SpiOf(device).deviceSize, (uint32_t{c.blockSize256} * c.blockCount) << 8);
  }
}

TEST(FlashPartConversion, AnSpiEntryFillsTheDeviceRecordAndItsParameters) {
  SpiEntryFields fields;
  for (uint8_t i = 0; i < 12; ++i) fields.commands[i] = static_cast<uint8_t>(0x01 + i);
  // Four single bits, two fields of three bits and one more bit, packed from bit 0 upwards: 1 + 4
  // + (3 << 4) + (6 << 7) + (1 << 10) = 0x735.
  fields.flagBytes = {1, 0, 1, 0, 3, 6, 1};
  fields.extraBytes = {0xE1, 0xE2, 0xE3, 0xE4};
  fields.eraseBlockSize = 0x1000;
  fields.extraWord = 0xCAFEF00D;
  // Starts as an error the conversion is not expected to return, so a status that was never
  // written cannot pass for success.
  efi::EFI_STATUS status = efi::EFI_ABORTED;
  FlashDevice* device = Converted(HeaderEntry(3, 0x001840EF, 0xA5A55A5A, 0x10, 0x1000), SpiEntry(fields), &status);

  EXPECT_EQ(status, efi::EFI_SUCCESS);
  EXPECT_EQ(device->kind, 3u);
  EXPECT_EQ(device->partId, 0x001840EFu);
  EXPECT_EQ(device->partWord, 0xA5A55A5Au);
  EXPECT_EQ(device->blockSize256, 0x10);
  EXPECT_EQ(device->blockCount, 0x1000);
  EXPECT_EQ(device->fillWord, 0xFFFF);
  EXPECT_EQ(device->sizeCode, 8);
  EXPECT_EQ(Bytes(device->auxData1, 32), Pattern(32, 0x30));
  EXPECT_EQ(Bytes(device->auxData2, 32), Pattern(32, 0x60));
  ASSERT_EQ(device->parameters, &board_dxe::SpiParameters);
  const auto& spi = SpiOf(device);
  EXPECT_EQ(Bytes(spi.commandBytes, 12), Pattern(12, 0x01));
  // Only bits 0 to 10 come from the entry, so the rest of the flags word is masked out of the
  // comparison.
  EXPECT_EQ(spi.flags & 0x7FF, 0x1u | 0x4u | (3u << 4) | (6u << 7) | (1u << 10));
  EXPECT_EQ(Bytes(spi.extraBytes, 4), (std::vector<uint8_t>{0xE1, 0xE2, 0xE3, 0xE4}));
  EXPECT_EQ(spi.deviceSize, 0x1000000u);
  EXPECT_EQ(spi.eraseBlockSize, 0x1000u);
  EXPECT_EQ(spi.extraWord, 0xCAFEF00Du);
}

// Bytes 0 to 3 and 6 give one bit each, bytes 4 and 5 three bits each. So 0xFE and 0xF8 count as 0
// and 0x81 as 1. Unmasked, a larger byte would spill into the neighbouring field. In the last row,
// 5 << 4 is 0x50 and 2 << 7 is 0x100.
TEST(FlashPartConversion, TakesOnlyTheLowBitsOfEachFlagByte) {
  struct Case {
    std::array<uint8_t, 7> bytes;
    uint32_t flags;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0}, 0},
      {{0xFE, 0xFE, 0xFE, 0xFE, 0xF8, 0xF8, 0xFE}, 0},
      {{0xFF, 0x03, 0x01, 0x81, 0xFF, 0xFF, 0xFF}, 0x7FF},
      {{0, 1, 0, 1, 5, 2, 0}, 0x2 | 0x8 | 0x50 | 0x100},
  };
  for (const Case& c : cases) {
    SpiEntryFields fields;
    fields.flagBytes = c.bytes;
    FlashDevice* device = Converted(HeaderEntry(3, 0x563412), SpiEntry(fields));
    EXPECT_EQ(SpiOf(device).flags & 0x7FF, c.flags) << std::hex << c.flags;
  }
}

TEST(FlashPartConversion, ParallelKindsTakeTheThreeAddressesAndOtherKindsFailAfterTheCommonFields) {
  for (uint8_t kind : {0, 1, 2}) {
    efi::EFI_STATUS status = efi::EFI_ABORTED;
    FlashDevice* device =
        Converted(HeaderEntry(kind, 0x5BBF), ParallelEntry(0xFFF00000, 0xFFF05555, 0xFFF02AAA), &status);
    EXPECT_EQ(status, efi::EFI_SUCCESS) << +kind;
    ASSERT_EQ(device->parameters, &board_dxe::ParallelParameters) << +kind;
    EXPECT_EQ(board_dxe::ParallelParameters.idAddress, 0xFFF00000u) << +kind;
    EXPECT_EQ(board_dxe::ParallelParameters.commandAddress1, 0xFFF05555u) << +kind;
    EXPECT_EQ(board_dxe::ParallelParameters.commandAddress2, 0xFFF02AAAu) << +kind;
  }
  // Clears what the loop left in the parallel record, so the zeros checked at the end show that an
  // unknown kind writes to neither parameter record.
  board_dxe::ParallelParameters = {};
  board_dxe::SpiParameters = {};
  efi::EFI_STATUS status = efi::EFI_ABORTED;
  // Kind 5 is refused with EFI_DEVICE_ERROR, but only after the fields common to all kinds are
  // filled: 0x10 * 0x800 * 256 is 8 MiB, so the size code is already 7. A caller must go by the
  // status, not by a filled record.
  FlashDevice* device = Converted(HeaderEntry(5, 0xBEEF, 7, 0x10, 0x800), ParallelEntry(0xFFF00000, 1, 2), &status);
  EXPECT_EQ(status, efi::EFI_DEVICE_ERROR);
  EXPECT_EQ(device->kind, 5u);
  EXPECT_EQ(device->partId, 0xBEEFu);
  EXPECT_EQ(device->sizeCode, 7);
  EXPECT_EQ(device->fillWord, 0xFFFF);
  EXPECT_EQ(board_dxe::ParallelParameters.idAddress, 0u);
  EXPECT_EQ(board_dxe::SpiParameters.deviceSize, 0u);
}

// --- Parallel probes -------------------------------------------------------------------

sim::BoardConfig WithParallelPart(sim::ParallelFlashEntry entry, uint8_t manufacturer, uint8_t device) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  sim::ParallelFlashConfig part;
  part.entry = entry;
  part.manufacturerId = manufacturer;
  part.deviceId = device;
  config.parallelFlash = part;
  return config;
}

// The manufacturer 0xBF is the low byte and the device 0x5B the high byte of the 16-bit read. Only
// the low half of the part identifier is compared, so 0xFFFF5BBF matches while the swapped 0xBF5B
// does not. The final 0xF0 goes out after a mismatch too: until then the part answers with its
// identifier instead of its content.
TEST(FlashParallelProbe, AThreeCyclePartIsAskedForItsIdentifierAndPutBack) {
  struct Case {
    uint32_t partId;
    bool matches;
  };
  const Case cases[] = {{0x5BBF, true}, {0xFFFF5BBF, true}, {0x5BBE, false}, {0xBF5B, false}};
  for (const Case& c : cases) {
    IdentifyRig rig(true, true, WithParallelPart(sim::ParallelFlashEntry::ThreeCycle, 0xBF, 0x5B));
    rig.database.addPart(1, HeaderEntry(0, c.partId), ParallelEntry(0xFFF00000, 0xFFF05555, 0xFFF02AAA));
    const size_t mark = rig.board.mark();
    const efi::UINTN token = 1;
    EXPECT_EQ(rig.load(token) != nullptr, c.matches) << std::hex << c.partId;
    EXPECT_TRUE(Matches(rig.board.all(mark), {
                                                 MemWrite(1, 0xFFF05555, 0xAA),
                                                 MemWrite(1, 0xFFF02AAA, 0x55),
                                                 MemWrite(1, 0xFFF05555, 0x90),
                                                 MemRead(2, 0xFFF00000, 0x5BBF),
                                                 MemWrite(1, 0xFFF05555, 0xF0),
                                             }))
        << std::hex << c.partId;
  }
}

// All three accesses go to the identifier address; the command addresses of the entry stay unused.
// The command that restores the part is 0xFF here, not the 0xF0 of the three-cycle kind. As above,
// 0x89 is the low byte and 0xAC the high byte, so 0x89AC fails, yet the part is put back.
TEST(FlashParallelProbe, AOneCyclePartIsAskedAtItsIdentifierAddressAndPutBack) {
  for (const uint32_t partId : {0xAC89u, 0x89ACu}) {
    IdentifyRig rig(true, true, WithParallelPart(sim::ParallelFlashEntry::OneCycle, 0x89, 0xAC));
    rig.database.addPart(1, HeaderEntry(1, partId), ParallelEntry(0xFFF00000, 0xFFF05555, 0xFFF02AAA));
    const size_t mark = rig.board.mark();
    const efi::UINTN token = 1;
    EXPECT_EQ(rig.load(token) != nullptr, partId == 0xAC89u);
    EXPECT_TRUE(Matches(rig.board.all(mark), {
                                                 MemWrite(1, 0xFFF00000, 0x90),
                                                 MemRead(2, 0xFFF00000, 0xAC89),
                                                 MemWrite(1, 0xFFF00000, 0xFF),
                                             }));
  }
}

// The window runs from 0xFFA00000 to 0xFFFFFFFF. The identifier is read as two bytes, so its last
// usable address is 0xFFFFFFFE. The addresses are 64 bits wide and must be checked before any
// narrowing: cut to 32 bits, 0x1FFF00000 would look like the valid 0xFFF00000. Kind 0 needs all
// three addresses inside, kind 1 just the identifier's.
TEST(FlashParallelProbe, TouchesNothingOutsideTheFlashWindow) {
  struct Case {
    const char* name;
    uint8_t kind;
    uint64_t id, command1, command2;
    bool probes;
  };
  const Case cases[] = {
      {"identifier below the window", 0, 0xFF9FFFFF, 0xFFF05555, 0xFFF02AAA, false},
      {"identifier's second byte beyond 4 GiB", 0, 0xFFFFFFFF, 0xFFF05555, 0xFFF02AAA, false},
      {"identifier above 4 GiB", 0, 0x1FFF00000, 0xFFF05555, 0xFFF02AAA, false},
      {"first command address below", 0, 0xFFF00000, 0x00005555, 0xFFF02AAA, false},
      {"second command address above", 0, 0xFFF00000, 0xFFF05555, 0x100002AAA, false},
      {"everything at the window's edges", 0, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFA00000, true},
      {"one-cycle: identifier below", 1, 0xFF9FFFFF, 0xFFF05555, 0xFFF02AAA, false},
      {"one-cycle: identifier at the last byte", 1, 0xFFFFFFFF, 0xFFF05555, 0xFFF02AAA, false},
      {"one-cycle: identifier at 0", 1, 0, 0, 0, false},
      {"one-cycle: command addresses are not its business", 1, 0xFFFFFFFE, 0, 0x100000000, true},
  };
  for (const Case& c : cases) {
    IdentifyRig rig;
    rig.database.addPart(1, HeaderEntry(c.kind, 0x1234), ParallelEntry(c.id, c.command1, c.command2));
    const size_t mark = rig.board.mark();
    const efi::UINTN token = 1;
    // This board is set up without a parallel part, so the rows that do probe find no match
    // either. The accesses tell the rows apart, not the result.
    EXPECT_EQ(rig.load(token), nullptr) << c.name;
    const auto accesses = rig.board.all(mark);
    if (!c.probes) {
      EXPECT_TRUE(accesses.empty()) << c.name;
      // A load returns null for a refusal and a mismatch alike. Probing the converted device once
      // more shows the status behind it.
      EXPECT_EQ(board_dxe::ProbeFlashDevice(), efi::EFI_UNSUPPORTED) << c.name;
      continue;
    }
    ASSERT_FALSE(accesses.empty()) << c.name;
    // Position of the identifier read: three command writes come before it for kind 0, one for
    // kind 1.
    const size_t read = c.kind == 0 ? 3 : 1;
    ASSERT_GT(accesses.size(), read) << c.name;
    EXPECT_EQ(accesses[read].kind, sim::AccessKind::MemRead) << c.name;
    EXPECT_EQ(accesses[read].address, c.id) << c.name;
  }
}

// --- SPI parts by JEDEC identifier ----------------------------------------------------------

TEST(FlashSpiIdentification, ComparesTheIdentifierBytesItReads) {
  struct Case {
    const char* name;
    uint8_t idLength;
    uint32_t partId;
    std::vector<uint8_t> part;
    efi::EFI_STATUS readStatus;
    efi::EFI_STATUS expected;
    bool reads;
  };
  // The bytes read are put together with the first one lowest, so 12 34 56 becomes 0x00563412, and
  // bytes not read count as 0. That is why three bytes cannot match 0x78563412. Lengths above 4
  // are refused before the part is asked. The last row uses part identifier 0: without a check of
  // the read status, a buffer still holding zeros would match it.
  const Case cases[] = {
      {"three bytes, first in the low byte", 3, 0x00563412, {0x12, 0x34, 0x56}, efi::EFI_SUCCESS, efi::EFI_SUCCESS, true},
      {"three bytes, last differs", 3, 0x00563412, {0x12, 0x34, 0x57}, efi::EFI_SUCCESS, efi::EFI_UNSUPPORTED, true},
      {"two bytes", 2, 0x00003412, {0x12, 0x34, 0x56}, efi::EFI_SUCCESS, efi::EFI_SUCCESS, true},
      {"four bytes", 4, 0x78563412, {0x12, 0x34, 0x56, 0x78}, efi::EFI_SUCCESS, efi::EFI_SUCCESS, true},
      {"the fourth byte is not read", 3, 0x78563412, {0x12, 0x34, 0x56, 0x78}, efi::EFI_SUCCESS, efi::EFI_UNSUPPORTED,
       true},
      {"five bytes is more than the buffer", 5, 0x00563412, {0x12, 0x34, 0x56}, efi::EFI_SUCCESS, efi::EFI_UNSUPPORTED,
       false},
      {"seven bytes", 7, 0x00563412, {0x12, 0x34, 0x56}, efi::EFI_SUCCESS, efi::EFI_UNSUPPORTED, false},
      {"a failed read is no identifier 0", 3, 0, {}, efi::EFI_DEVICE_ERROR, efi::EFI_UNSUPPORTED, true},
  };
  for (const Case& c : cases) {
    IdentifyRig rig;
    rig.spi.jedecId = c.part;
    rig.spi.jedecStatus = c.readStatus;
    FlashDevice* device = Converted(HeaderEntry(3, c.partId), SpiEntryWithIdLength(c.idLength));
    EXPECT_EQ(board_dxe::IdentifySpiPart(device), c.expected) << c.name;
    ASSERT_EQ(rig.spi.calls.size(), c.reads ? 1u : 0u) << c.name;
    // Rows refused by their length make no call, so there is nothing further to look at.
    if (!c.reads) continue;
    const SpiFlashCall& call = rig.spi.calls[0];
    EXPECT_FALSE(call.sfdp) << c.name;
    EXPECT_TRUE(call.thisInterface) << c.name;
    EXPECT_EQ(call.component, 0) << c.name;
    EXPECT_EQ(call.count, c.idLength) << c.name;
    // The progress code goes out before the part is asked.
    EXPECT_EQ(call.postCodesBefore, 1u) << c.name;
  }
}

// The progress code 0x41 goes to port 0x80 before the protocol pointer is tested, so it appears
// even though the answer is EFI_NOT_READY and no part is asked.
TEST(FlashSpiIdentification, SendsItsPostCodeEvenWithoutTheFlashProtocol) {
  IdentifyRig rig;
  board_dxe::FlashProtocol = nullptr;
  FlashDevice* device = Converted(HeaderEntry(3, 0x00563412), SpiEntryWithIdLength(3));
  EXPECT_EQ(board_dxe::IdentifySpiPart(device), efi::EFI_NOT_READY);
  EXPECT_TRUE(rig.spi.calls.empty());
  ASSERT_EQ(rig.board->postCodes().codes().size(), 1u);
  EXPECT_EQ(rig.board->postCodes().codes()[0].value, 0x41);
  EXPECT_EQ(rig.board->postCodes().codes()[0].port, 0x80);
}

TEST(FlashSpiIdentification, WithPostCodesOffOnlyTheAnswerRemains) {
  IdentifyRig rig;
  // This is a global shared with the other tests, so the enabled value is put back at the end. The
  // checks in between are EXPECTs, which do not leave the function early.
  board_dxe::POST_CODE_OPTIONS = 0;
  rig.spi.jedecId = {0x12, 0x34, 0x56};
  EXPECT_EQ(board_dxe::IdentifySpiPart(Converted(HeaderEntry(3, 0x00563412), SpiEntryWithIdLength(3))),
            efi::EFI_SUCCESS);
  EXPECT_TRUE(rig.board->postCodes().codes().empty());
  board_dxe::POST_CODE_OPTIONS = board_dxe::POST_CODE_OPTION_ENABLED;
}

// --- The generic entry: SFDP -------------------------------------------------------------------

TEST(FlashSpiIdentification, TheGenericEntryTakesSizeAndEraseBlockFromSfdp) {
  struct Case {
    const char* name;
    std::optional<SfdpFields> sfdp;  // none: the part has no SFDP space
    uint32_t entryEraseBlock;
    uint16_t blockSize256, blockCount;  // of the header
    efi::EFI_STATUS firstRead, laterRead;
    efi::EFI_STATUS expected;
    // The values from here on are compared only when success is expected, so the refused rows
    // leave them out.
    uint32_t deviceSize = 0;
    uint8_t sizeCode = 0;
    uint16_t deviceBlockSize256 = 0, deviceBlockCount = 0;
  };
  // In this form the density field holds the number of bits minus one: 0x00FFFFFF means 0x1000000
  // bits, or 0x200000 bytes.
  const auto Density = [](uint32_t density) {
    SfdpFields f;
    f.density = density;
    return f;
  };
  // The two low bits of the info byte tell whether a 4 KiB erase exists: 0xE5 ends in 01 and is
  // accepted, 0xE7 and 0xE4 are not. An opcode of 0xFF refuses the part as well.
  const auto Erase = [](uint8_t info, uint8_t opcode) {
    SfdpFields f;
    f.eraseInfo = info;
    f.eraseOpcode = opcode;
    return f;
  };
  SfdpFields shortTable;
  shortTable.tableWords = 1;
  SfdpFields noSignature;
  noSignature.signature = "SFDQ";
  const efi::EFI_STATUS ok = efi::EFI_SUCCESS;
  // The size is divided by the erase block to give the block count: 0x200000 / 0x1000 is 512
  // blocks of 16 * 256 bytes. Both results must fit 16 bits, so 256 MiB in 4 KiB blocks (65536)
  // and a 16 MiB erase block (0x10000 units of 256) are refused. So are erase blocks that are no
  // multiple of 256 or larger than the part. On this path 32 MiB gets code 0xFF, whereas the
  // conversion gives it 9.
  const Case cases[] = {
      {"16 Mbit", Density(0x00FFFFFF), 0, 0, 0, ok, ok, ok, 0x200000, 5, 16, 512},
      {"64 Mbit", Density(0x03FFFFFF), 0, 0, 0, ok, ok, ok, 0x800000, 7, 16, 2048},
      {"256 Mbit has no code", Density(0x0FFFFFFF), 0, 0, 0, ok, ok, ok, 0x2000000, 0xFF, 16, 8192},
      {"2 Gbit: more blocks than the record holds", Density(0x7FFFFFFF), 0, 0, 0, ok, ok, efi::EFI_UNSUPPORTED},
      {"density in powers of two", Density(0x80000021), 0, 0, 0, ok, ok, efi::EFI_UNSUPPORTED},
      {"no 4 KiB erase", Erase(0xE7, 0x20), 0, 0, 0, ok, ok, efi::EFI_UNSUPPORTED},
      {"4 KiB erase field 0", Erase(0xE4, 0x20), 0, 0, 0, ok, ok, efi::EFI_UNSUPPORTED},
      {"erase opcode 0xFF", Erase(0xE5, 0xFF), 0, 0, 0, ok, ok, efi::EFI_UNSUPPORTED},
      {"table of one word: the entry's values stand", shortTable, 0x10000, 0x100, 0x20, ok, ok, ok, 0x200000, 5,
       0x100, 0x20},
      {"no signature: the entry's values stand", noSignature, 0x10000, 0x100, 0x20, ok, ok, ok, 0x200000, 5, 0x100,
       0x20},
      {"no SFDP and no erase block", std::nullopt, 0, 0x100, 0x20, ok, ok, efi::EFI_UNSUPPORTED},
      {"no SFDP, blocks of 256 bytes are too many", std::nullopt, 0x100, 0x100, 0x200, ok, ok, efi::EFI_UNSUPPORTED},
      {"2 Kbyte part: smaller than its 4 KiB erase block", Density(0x3FFF), 0, 0x10, 0x30, ok, ok,
       efi::EFI_UNSUPPORTED},
      {"no SFDP, 32 KiB part with 64 KiB erase blocks", std::nullopt, 0x10000, 0x10, 0x8, ok, ok,
       efi::EFI_UNSUPPORTED},
      {"no SFDP, a 16 MiB erase block the record cannot hold", std::nullopt, 0x1000000, 0x100, 0x200, ok, ok,
       efi::EFI_UNSUPPORTED},
      {"no SFDP, an erase block of no whole 256 bytes", std::nullopt, 0x1080, 0x100, 0x20, ok, ok,
       efi::EFI_UNSUPPORTED},
      {"header read fails", SfdpFields{}, 0, 0, 0, efi::EFI_DEVICE_ERROR, ok, efi::EFI_DEVICE_ERROR},
      {"table read fails", SfdpFields{}, 0, 0, 0, ok, efi::EFI_TIMEOUT, efi::EFI_TIMEOUT},
  };
  for (const Case& c : cases) {
    IdentifyRig rig;
    if (c.sfdp) rig.spi.sfdp = SfdpSpace(*c.sfdp);
    // The header read and the table read fail separately; each error must come back as it is, not
    // turned into EFI_UNSUPPORTED.
    rig.spi.firstSfdpStatus = c.firstRead;
    rig.spi.laterSfdpStatus = c.laterRead;
    FlashDevice* device =
        Converted(HeaderEntry(3, kGeneric, 0, c.blockSize256, c.blockCount), SpiEntryWithIdLength(0, c.entryEraseBlock));

    // A byte copy taken between conversion and identification. It covers the device record itself,
    // not the parameters it points to.
    const std::vector<uint8_t> converted = Bytes(device, sizeof(FlashDevice));
    EXPECT_EQ(board_dxe::IdentifySpiPart(device), c.expected) << c.name;
    for (const SpiFlashCall& call : rig.spi.calls) {
      EXPECT_TRUE(call.sfdp) << c.name;
      EXPECT_TRUE(call.thisInterface) << c.name;
      EXPECT_EQ(call.component, 0) << c.name;
    }
    if (c.expected != efi::EFI_SUCCESS) {
      // Refused: the record stays as the conversion wrote it.
      EXPECT_EQ(Bytes(device, sizeof(FlashDevice)), converted) << c.name;
      continue;
    }
    EXPECT_EQ(SpiOf(device).deviceSize, c.deviceSize) << c.name;
    EXPECT_EQ(device->sizeCode, c.sizeCode) << c.name;
    EXPECT_EQ(device->blockSize256, c.deviceBlockSize256) << c.name;
    EXPECT_EQ(device->blockCount, c.deviceBlockCount) << c.name;
  }
}

// The header is 16 bytes long; the table length in it counts 32-bit words and is capped at nine.
// So 2 words give 8 bytes, while 9, 16 and 20 words all give 36. The table address has three
// bytes: taking in byte 15 as a fourth would turn 0x30 into 0xFF000030.
TEST(FlashSfdpParameters, ReadsTheHeaderThenAtMostNineWordsWhereItsPointerSays) {
  struct Case {
    uint8_t tableWords;
    uint32_t pointer;
    uint32_t tableBytes;
  };
  const Case cases[] = {{2, 0x30, 8}, {9, 0x80, 36}, {20, 0x180, 36}, {16, 0x1234, 36}};
  for (const Case& c : cases) {
    IdentifyRig rig;
    SfdpFields fields;
    fields.tableWords = c.tableWords;
    fields.tablePointer = c.pointer;
    rig.spi.sfdp = SfdpSpace(fields);  // byte 15, after the pointer, is 0xFF
    board_dxe::SpiFlashParameters parameters{};
    EXPECT_EQ(board_dxe::ReadSfdpParameters(&parameters), efi::EFI_SUCCESS) << +c.tableWords;
    ASSERT_EQ(rig.spi.calls.size(), 2u);
    EXPECT_EQ(rig.spi.calls[0].address, 0u);
    EXPECT_EQ(rig.spi.calls[0].count, 16u);
    EXPECT_EQ(rig.spi.calls[1].address, c.pointer) << +c.tableWords;
    EXPECT_EQ(rig.spi.calls[1].count, c.tableBytes) << +c.tableWords;
    EXPECT_EQ(parameters.deviceSize, 0x200000u);
  }
}

TEST(FlashSfdpParameters, SetsEraseOpcodeAndTheFlagsTheTableDecides) {
  struct Case {
    uint8_t eraseInfo;
    uint32_t setFlags;  // of bits 3 and 10
  };
  // Bit 2: writes of 64 bytes or more; bit 3: volatile status bits, so no non-volatile protection.
  const Case cases[] = {{0x05, 0x008 | 0x400}, {0x09, 0}, {0x0D, 0x008}, {0x01, 0x400}};
  for (const Case& c : cases) {
    IdentifyRig rig;
    SfdpFields fields;
    fields.eraseInfo = c.eraseInfo;
    fields.eraseOpcode = 0xD7;
    rig.spi.sfdp = SfdpSpace(fields);
    board_dxe::SpiFlashParameters parameters{};
    // With all flags set beforehand, the test sees which ones the table clears. Bits 0, 1, 3 and
    // 10 (0x40B) are decided by it, and bits 0 and 1 end as 0 in each case; the other bits must
    // stay set.
    parameters.flags = 0xFFFFFFFF;
    parameters.commandBytes[0] = 0x03;
    parameters.commandBytes[2] = 0x02;
    EXPECT_EQ(board_dxe::ReadSfdpParameters(&parameters), efi::EFI_SUCCESS);
    EXPECT_EQ(parameters.flags, (0xFFFFFFFFu & ~0x40Bu) | c.setFlags) << std::hex << +c.eraseInfo;
    // Of the command bytes checked here, only number 1, the erase opcode, is replaced. Its
    // neighbours keep the values from the entry.
    EXPECT_EQ(parameters.commandBytes[1], 0xD7);
    EXPECT_EQ(parameters.commandBytes[0], 0x03);
    EXPECT_EQ(parameters.commandBytes[2], 0x02);
    EXPECT_EQ(parameters.eraseBlockSize, 0x1000u);
  }
}

TEST(FlashSfdpParameters, WithoutAUsableTableTheParametersStayAsTheyWere) {
  SfdpFields shortTable;
  shortTable.tableWords = 1;
  SfdpFields noSignature;
  noSignature.signature = "PDFS";
  for (const SfdpFields& fields : {shortTable, noSignature}) {
    IdentifyRig rig;
    rig.spi.sfdp = SfdpSpace(fields);
    board_dxe::SpiFlashParameters parameters;
    // A fill that is neither 0 nor all ones, so that clearing or setting a field would show in the
    // byte comparison.
    std::memset(&parameters, 0x5C, sizeof(parameters));
    const board_dxe::SpiFlashParameters before = parameters;
    // A missing signature or a table that is too short is no error: the call succeeds and the
    // entry's own values stand. The caller therefore cannot tell from the status whether SFDP was
    // used. The single call shows that the table itself was not read.
    EXPECT_EQ(board_dxe::ReadSfdpParameters(&parameters), efi::EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(&parameters, &before, sizeof(parameters)), 0);
    EXPECT_EQ(rig.spi.calls.size(), 1u);
  }
}

// --- In the module's life ---------------------------------------------------------------

sim::DxeConfig RuntimeConfig(sim::PcdDatabase& database, const sim::SpiFlashPart& part, bool variableArchAtStart) {
  // The configuration stores the addresses of the database and the part, so both must outlive the
  // rig. The tests declare them before it for that reason. Runtime code as the image type is what
  // makes the module register pointers for the switch to virtual addresses.
  sim::DxeConfig config;
  config.imageCodeType = efi::EfiRuntimeServicesCode;
  config.variableArchAtStart = variableArchAtStart;
  config.tscFrequencyHob = 2'000'000'000;  // published by the TSC constructor
  config.pcd = &database;
  config.spiFlashPart = &part;
  return config;
}

// Returns the position of the first matching call, or -1. Positions can be compared to check an
// order, but a missing call would then sort before all others, so callers must rule out -1 first.
int IndexOf(const sim::DxeCore& core, const std::string& service, const std::string& detail = "") {
  const auto& calls = core.calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == service && calls[i].detail.find(detail) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

TEST(FlashLifecycle, TheFlashStepsRunAfterTheTscConstructorAndFindTheFittedPart) {
  sim::PcdDatabase database = sim::DefaultPcdDatabase();
  const sim::SpiFlashPart part{sim::SpiFlashPartConfig{}};  // W25Q128JV: EF 40 18
  dxe_testing::DxeRig rig(RuntimeConfig(database, part, true));
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  const sim::DxeCore& core = rig.core();

  const int order[] = {
      IndexOf(core, "HandleProtocol", "loaded image"),
      IndexOf(core, "InstallConfigurationTable", "TSC frequency"),
      IndexOf(core, "GetMemorySpaceDescriptor", "0xFFA00000"),
      IndexOf(core, "LocateProtocol", "SPI flash access"),
      IndexOf(core, "CreateEventEx"),
      IndexOf(core, "TokenPcd.Get32", "token 273"),
      IndexOf(core, "SpiFlash.ReadJedecId"),
      IndexOf(core, "TokenPcd.Set32", "token 273 <- 0x101"),
      IndexOf(core, "LocateProtocol", "variable architectural protocol"),
  };
  for (size_t i = 0; i < std::size(order); ++i) {
    // Checked apart from the order: an absent step gives -1 and would satisfy the comparison with
    // the step after it.
    EXPECT_GE(order[i], 0) << i;
    if (i > 0) {
      EXPECT_LT(order[i - 1], order[i]) << i;
    }
  }
  // The walk replaced the remembered token with that of the fitted part, 0x101, which the next
  // start would try first.
  EXPECT_EQ(database.value32(273), 0x101u);
  EXPECT_TRUE(core.defects().empty());

  // The execution context's pointer, the layer's three, then the current device.
  const auto& pointers = rig.core().pointerCalls();
  ASSERT_EQ(pointers.size(), 5u);
  for (const auto& call : pointers) EXPECT_TRUE(call.registering);
  constexpr uint64_t kOffset = 0xFFFF800000000000ULL;
  // Plays the change to virtual addresses: each registered variable must grow by exactly the
  // offset, in the order of registration. Entry 1 is the flash window base and entry 2 the base of
  // the SPI controller, which the last two checks confirm by their values before the change.
  const auto converted = rig.core().switchToVirtual(kOffset);
  ASSERT_EQ(converted.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(converted[i].variable, pointers[i].variable) << i;
    EXPECT_EQ(converted[i].after, converted[i].before + kOffset) << i;
  }
  EXPECT_EQ(converted[1].before, 0xFFA00000u);
  EXPECT_EQ(converted[2].before, rig->spi().base());
}

TEST(FlashLifecycle, AFailedEntryRunsTheFlashDestructorsBeforeTheExecutionContexts) {
  sim::PcdDatabase database = sim::DefaultPcdDatabase();
  const sim::SpiFlashPart part{sim::SpiFlashPartConfig{}};
  sim::DxeConfig config = RuntimeConfig(database, part, false);
  // Together with the variable protocol missing at the start, this makes the entry point fail with
  // EFI_OUT_OF_RESOURCES. The layer's own event is still created, as the one CloseEvent below
  // shows, so the destructors have real work to undo.
  config.faults.createEventFails = true;
  dxe_testing::DxeRig rig(config);
  EXPECT_EQ(rig.start(), efi::EFI_OUT_OF_RESOURCES);

  const auto& pointers = rig.core().pointerCalls();
  ASSERT_EQ(pointers.size(), 10u);
  // Registered: context, window base, BAR, protocol, device; withdrawn: device,
  // the layer's three in their order, then the context's.
  const size_t withdrawnFrom[] = {4, 1, 2, 3, 0};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(pointers[i].registering) << i;
    EXPECT_FALSE(pointers[5 + i].registering) << i;
    EXPECT_EQ(pointers[5 + i].variable, pointers[withdrawnFrom[i]].variable) << i;
    EXPECT_EQ(pointers[5 + i].status, efi::EFI_SUCCESS) << i;
  }
  // The layer's event is closed between the device's withdrawal and the layer's own.
  std::vector<int> withdrawals;
  const auto& calls = rig.core().calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == "UnregisterPointer") withdrawals.push_back(static_cast<int>(i));
  }
  ASSERT_EQ(withdrawals.size(), 5u);
  // The event must be closed after the device pointer is withdrawn and before the first of the
  // layer's own three.
  const int close = IndexOf(rig.core(), "CloseEvent");
  EXPECT_GT(close, withdrawals[0]);
  EXPECT_LT(close, withdrawals[1]);
  EXPECT_EQ(rig.core().callsTo("CloseEvent"), 1);
  EXPECT_EQ(rig.core().openEvents(), 0u);
  EXPECT_TRUE(rig.core().defects().empty());
  // With everything withdrawn, a later switch finds no pointer to convert. A registration left
  // behind would have the core write into an image that failed to start.
  EXPECT_TRUE(rig.core().switchToVirtual(0x1000).empty());
}

}  // namespace
