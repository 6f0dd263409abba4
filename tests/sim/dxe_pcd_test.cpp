// The two PCD protocols of the simulated DXE core, located and called through
// their members as a driver does: the token-number values (kept by a
// database that outlives each core), and the token spaces walked, sized and
// read through the PCD protocol.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "platform/efi/efi_guids.h"
#include "platform/efi/protocols/platform_protocols.h"
#include "sim/cores/dxe_core.h"
#include "sim/cores/dxe_pcd.h"
#include "sim/cores/flash_part_table.h"
#include "sim/module_stack.h"

namespace {

using namespace efi;
using sim::DxeDefect;

// Shares token 0x100 with the flash part header space but holds different bytes there, so a lookup
// that ignored the GUID would return the wrong entry.
constexpr EFI_GUID kOtherSpace = {0x5B8E2D41, 0x6A0C, 0x4F93, {0x91, 0x2E, 0x7C, 0x03, 0xB5, 0x48, 0xDA, 0x6F}};
// Registered in SetUp with no entries. A walk from 0 succeeds here and ends at once, whereas the
// same walk in an unregistered space is refused.
constexpr EFI_GUID kEmptySpace = {0x0D4C7A19, 0xE2B3, 0x4C58, {0xA6, 0x71, 0x38, 0x9F, 0x02, 0xEE, 0x5D, 0xB4}};
// SetUp never adds this one to the database. The growth test also uses it as the base from which
// it derives new space GUIDs.
constexpr EFI_GUID kUnknownSpace = {0x9A31F0C6, 0x17D5, 0x4E2A, {0xBE, 0x08, 0x64, 0xC1, 0x7F, 0x2D, 0x93, 0x50}};
// Held by the database with value 0. Its neighbour 274 is left out, and the tests use it as the
// token that is not held.
constexpr UINTN kIdentifiedPartToken = 273;

// Each test gets a fresh database from SetUp, but no core until it calls start(). Changes to the
// database survive further start() calls within the same test, while recorded calls and defects
// belong to one core and go with it.
class DxePcdTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Tokens out of numeric order: the walk must follow the database, not sort.
    database.setEntry(FLASH_PART_HEADER_SPACE_GUID, 0x105, {0x05, 0x00});
    database.setEntry(FLASH_PART_HEADER_SPACE_GUID, 0x100, {0x01, 0x02, 0x03, 0x04});
    database.setEntry(FLASH_PART_HEADER_SPACE_GUID, 0x103, std::vector<uint8_t>(16, 0xA5));
    database.setEntry(kOtherSpace, 0x100, {0xEE});
    database.addSpace(kEmptySpace);
    database.setValue32(kIdentifiedPartToken, 0);
  }

  // Replaces the core and looks both protocols up again, so pointers kept from an earlier core
  // must not be used afterwards. The config is taken by value, so a caller can pass the same one
  // twice. Without withDatabase, config.pcd keeps whatever the caller left in it.
  void start(sim::DxeConfig config = {}, bool withDatabase = true) {
    core.reset();
    if (withDatabase) config.pcd = &database;
    core.emplace(board, std::move(config));
    tokenPcd = static_cast<TOKEN_PCD_PROTOCOL*>(locate(TOKEN_PCD_PROTOCOL_GUID));
    pcd = static_cast<EFI_PCD_PROTOCOL*>(locate(EFI_PCD_PROTOCOL_GUID));
  }

  // Any status other than EFI_SUCCESS becomes a null pointer, which is how tests see that a
  // protocol was not installed.
  void* locate(const EFI_GUID& guid) {
    void* interface = nullptr;
    const EFI_STATUS status = core->systemTable()->BootServices->LocateProtocol(&guid, nullptr, &interface);
    return status == EFI_SUCCESS ? interface : nullptr;
  }

  // Every token GetNextToken gives from 0 until it gives 0 again (bounded, in case it never does).
  std::vector<UINTN> walk(const EFI_GUID& space) {
    // The token is both input and output: each answer is the question for the next call. The
    // header space gives 0 -> 0x105 -> 0x100 -> 0x103 -> 0, and the closing 0 is not stored. A
    // refused first call also yields an empty list, so this helper cannot tell an empty space from
    // an unknown one.
    std::vector<UINTN> tokens;
    UINTN token = 0;
    for (int i = 0; i < 32; ++i) {
      if (pcd->GetNextToken(&space, &token) != EFI_SUCCESS || token == 0) break;
      tokens.push_back(token);
    }
    return tokens;
  }

  // Needs at least one recorded call. Check it before making another service call, which would
  // take its place as the last one.
  const sim::DxeServiceCall& lastCall() const { return core->calls().back(); }

  sim::Board board;
  sim::PcdDatabase database;
  // Declared after the board and the database it is given, so it is destroyed before them. It is
  // optional so that start() can build a new core in the middle of a test.
  std::optional<sim::DxeCore> core;
  TOKEN_PCD_PROTOCOL* tokenPcd = nullptr;
  EFI_PCD_PROTOCOL* pcd = nullptr;
};

// ---- Token spaces ----

TEST_F(DxePcdTest, GetNextTokenWalksASpaceInDatabaseOrderFromZeroBackToZero) {
  start();
  ASSERT_NE(pcd, nullptr);
  // This is the insertion order from SetUp; a sorted walk would give 0x100, 0x103, 0x105.
  EXPECT_EQ(walk(FLASH_PART_HEADER_SPACE_GUID), (std::vector<UINTN>{0x105, 0x100, 0x103}));
  EXPECT_EQ(walk(kOtherSpace), (std::vector<UINTN>{0x100}));

  // Starting from a token in the middle of nowhere but the list's end shows that the walk depends
  // only on the token passed in, not on an earlier call.
  UINTN token = 0x103;
  ASSERT_EQ(pcd->GetNextToken(&FLASH_PART_HEADER_SPACE_GUID, &token), EFI_SUCCESS);
  EXPECT_EQ(token, 0u) << "the last token ends the walk";
  EXPECT_EQ(lastCall().service, "Pcd.GetNextToken");
  EXPECT_EQ(lastCall().detail, "part header 0x103 -> 0x0");

  token = 0;
  ASSERT_EQ(pcd->GetNextToken(&FLASH_PART_HEADER_SPACE_GUID, &token), EFI_SUCCESS);
  EXPECT_EQ(lastCall().detail, "part header 0x0 -> 0x105");
  EXPECT_TRUE(core->defects().empty());
}

TEST_F(DxePcdTest, GetNextTokenRefusesATokenNotInTheSpaceAndLeavesItAlone) {
  start();
  // The after field is the token expected once the call returns: unchanged on a refusal, 0 where
  // the walk ends.
  struct Case {
    const char* what;
    const EFI_GUID* space;
    UINTN token;
    EFI_STATUS expected;
    UINTN after;
  };
  const Case cases[] = {
      {"a token of another space only", &FLASH_PART_HEADER_SPACE_GUID, 0x101, EFI_NOT_FOUND, 0x101},
      {"a token of this space", &kOtherSpace, 0x100, EFI_SUCCESS, 0},
      {"a token in the other space", &kOtherSpace, 0x105, EFI_NOT_FOUND, 0x105},
      {"an empty space from 0", &kEmptySpace, 0, EFI_SUCCESS, 0},
      {"an empty space from a token", &kEmptySpace, 0x100, EFI_NOT_FOUND, 0x100},
      {"an unknown space from 0", &kUnknownSpace, 0, EFI_NOT_FOUND, 0},
      {"an unknown space from a token", &kUnknownSpace, 0x100, EFI_NOT_FOUND, 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UINTN token = c.token;
    EXPECT_EQ(pcd->GetNextToken(c.space, &token), c.expected);
    EXPECT_EQ(token, c.after);
    // The status written to the call record must agree with the one the caller received.
    EXPECT_EQ(lastCall().status, c.expected);
  }
  EXPECT_EQ(pcd->GetNextToken(&kOtherSpace, nullptr), EFI_INVALID_PARAMETER);
  // Every answer above is defined: none is a defect.
  EXPECT_TRUE(core->defects().empty());
}

TEST_F(DxePcdTest, GetSizeAndGetPtrFindAnEntryOnlyInItsOwnSpace) {
  start();
  struct Case {
    const char* what;
    const EFI_GUID* space;
    UINTN token;
    std::vector<uint8_t> bytes;  // empty: no entry
  };
  const Case cases[] = {
      {"two bytes", &FLASH_PART_HEADER_SPACE_GUID, 0x105, {0x05, 0x00}},
      {"four bytes", &FLASH_PART_HEADER_SPACE_GUID, 0x100, {0x01, 0x02, 0x03, 0x04}},
      {"sixteen bytes", &FLASH_PART_HEADER_SPACE_GUID, 0x103, std::vector<uint8_t>(16, 0xA5)},
      {"the same token in another space", &kOtherSpace, 0x100, {0xEE}},
      {"a token the space lacks", &kOtherSpace, 0x103, {}},
      {"an empty space", &kEmptySpace, 0x100, {}},
      {"an unknown space", &kUnknownSpace, 0x100, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // For a missing entry the expected vector is empty, so this line also checks that the size
    // answered is 0.
    EXPECT_EQ(pcd->GetSize(c.space, c.token), c.bytes.size());
    const auto* bytes = static_cast<const uint8_t*>(pcd->GetPtr(c.space, c.token));
    if (c.bytes.empty()) {
      EXPECT_EQ(bytes, nullptr);
      EXPECT_EQ(lastCall().status, EFI_NOT_FOUND);
    } else {
      // Stops the test before the null pointer could be used to build the vector below.
      ASSERT_NE(bytes, nullptr);
      EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + c.bytes.size()), c.bytes);
    }
  }
  // The record gives the token in hexadecimal and the size in decimal: 16 is the length of the
  // 0xA5 entry.
  pcd->GetSize(&FLASH_PART_HEADER_SPACE_GUID, 0x103);
  EXPECT_EQ(lastCall().service, "Pcd.GetSize");
  EXPECT_EQ(lastCall().detail, "part header 0x103 -> 16");
  // A space other than the part header one is recorded by its full GUID.
  pcd->GetPtr(&kOtherSpace, 0x999);
  EXPECT_EQ(lastCall().service, "Pcd.GetPtr");
  EXPECT_EQ(lastCall().detail, "5B8E2D41-6A0C-4F93-912E-7C03B548DA6F 0x999: not held, answered 0");
  // Each question about an entry the database does not hold has no defined answer.
  ASSERT_EQ(core->defectsOf(DxeDefect::UnknownPcdToken), 7u);
  // Defects are kept in call order. The first missing entry in the table is 0x103 in kOtherSpace,
  // and GetSize is asked before GetPtr. The total of seven is three missing cases with two calls
  // each, plus the GetPtr of 0x999.
  EXPECT_EQ(core->defects()[0].detail, "Pcd.GetSize of 5B8E2D41-6A0C-4F93-912E-7C03B548DA6F 0x103");
}

// A driver may keep the pointer GetPtr returned, so an entry's bytes must not move when the
// database's lists are reallocated. The loop adds 128 entries to the same space and 128 new
// spaces, one for each token from 0x200 to 0x27F.
TEST_F(DxePcdTest, AnEntryStaysWhereGetPtrFoundItWhileTheDatabaseGrows) {
  start();
  const auto* before = static_cast<const uint8_t*>(pcd->GetPtr(&FLASH_PART_HEADER_SPACE_GUID, 0x100));
  ASSERT_NE(before, nullptr);
  // More entries in its space and more spaces: both lists grow and move what they hold.
  for (UINTN token = 0x200; token < 0x280; ++token) {
    database.setEntry(FLASH_PART_HEADER_SPACE_GUID, token, std::vector<uint8_t>(40, 0x11));
    EFI_GUID space = kUnknownSpace;
    // Adding the token gives each pass a different GUID, so each setEntry below creates a space
    // instead of extending one.
    space.Data1 += static_cast<UINT32>(token);
    database.setEntry(space, token, {0x22});
  }
  EXPECT_EQ(pcd->GetPtr(&FLASH_PART_HEADER_SPACE_GUID, 0x100), before);
  // Reads through the old pointer, so the bytes as well as the address must have survived.
  EXPECT_EQ(std::vector<uint8_t>(before, before + 4), (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04}));
}

// ---- Token-number values ----

TEST_F(DxePcdTest, AValueSetInOneBootIsReadInTheNext) {
  start();
  ASSERT_NE(tokenPcd, nullptr);
  EXPECT_EQ(tokenPcd->Get32(kIdentifiedPartToken), 0u);
  EXPECT_EQ(lastCall().service, "TokenPcd.Get32");
  EXPECT_EQ(lastCall().detail, "token 273 -> 0x0");
  EXPECT_EQ(tokenPcd->Set32(kIdentifiedPartToken, 0x101), EFI_SUCCESS);
  EXPECT_EQ(lastCall().detail, "token 273 <- 0x101");

  start();  // the next boot: a new core over the same database
  // tokenPcd now belongs to the second core, so the value can only have come from the shared
  // database.
  EXPECT_EQ(tokenPcd->Get32(kIdentifiedPartToken), 0x101u);
  EXPECT_EQ(database.value32(kIdentifiedPartToken), 0x101u);
  EXPECT_TRUE(core->defects().empty());
}

TEST_F(DxePcdTest, ATokenTheDatabaseLacksIsRefusedAndRecorded) {
  start();
  EXPECT_EQ(tokenPcd->Get32(274), 0u);
  EXPECT_EQ(tokenPcd->Set32(274, 7), EFI_NOT_FOUND);
  EXPECT_EQ(lastCall().detail, "token 274: not held, answered 0");
  EXPECT_FALSE(database.value32(274)) << "a refused Set32 must not add the token";
  // The refused read and the refused write count as one defect each.
  EXPECT_EQ(core->defectsOf(DxeDefect::UnknownPcdToken), 2u);
}

// Covers the two modes that return to the caller. Each pass starts a new core, so the defect count
// begins again at 0.
TEST_F(DxePcdTest, AQuestionWithoutADefinedAnswerGetsTheAnswerTheBoardChose) {
  struct Case {
    sim::PcdUndefinedAnswer mode;
    bool zero;
  };
  for (const Case c : {Case{sim::PcdUndefinedAnswer::Zero, true}, Case{sim::PcdUndefinedAnswer::Garbage, false}}) {
    SCOPED_TRACE(c.zero ? "zero" : "garbage");
    sim::DxeConfig config;
    config.pcdUndefinedAnswer = c.mode;
    start(config);
    const UINTN size = pcd->GetSize(&FLASH_PART_HEADER_SPACE_GUID, 0x999);
    // Volatile makes the compiler really perform the read further down, even though its value is
    // not used for anything.
    const auto* bytes = static_cast<const volatile uint8_t*>(pcd->GetPtr(&kUnknownSpace, 0x100));
    const uint32_t value = tokenPcd->Get32(274);
    const EFI_STATUS set = tokenPcd->Set32(274, 7);
    EXPECT_EQ(size == 0, c.zero);
    EXPECT_EQ(bytes == nullptr, c.zero);
    EXPECT_EQ(value == 0, c.zero);
    // In garbage mode Set32 claims success although it stores nothing, so a driver cannot rely on
    // the status alone.
    EXPECT_EQ(set, c.zero ? EFI_NOT_FOUND : EFI_SUCCESS);
    // Garbage is readable, as far as it claims to reach.
    if (bytes != nullptr) {
      // Comparing the byte with itself accepts any value; the point is to touch the last byte that
      // the answered size covers.
      EXPECT_EQ(bytes[size - 1], bytes[size - 1]);
    }
    EXPECT_FALSE(database.value32(274)) << "nothing is stored for a token the database lacks";
    // One defect for each of the four calls above, whatever answer was chosen.
    EXPECT_EQ(core->defectsOf(DxeDefect::UnknownPcdToken), 4u);
    EXPECT_FALSE(core->hang());
  }
}

TEST_F(DxePcdTest, AHangingDatabaseNeverReturnsToTheDriver) {
  sim::DxeConfig config;
  config.pcdUndefinedAnswer = sim::PcdUndefinedAnswer::Hang;
  start(config);
  bool returned = false;
  sim::ModuleStack stack;
  // The calls run on a module stack so that the one that hangs can be abandoned: run() then comes
  // back with completed false, and the rest of the lambda is not executed.
  const sim::StackRun run = stack.run([&] {
    // The hang applies only to questions without a defined answer; entry 0x100 still reports its
    // four bytes.
    EXPECT_EQ(pcd->GetSize(&FLASH_PART_HEADER_SPACE_GUID, 0x100), 4u) << "a held token is answered";
    pcd->GetSize(&FLASH_PART_HEADER_SPACE_GUID, 0x999);
    returned = true;
  });
  EXPECT_FALSE(run.completed);
  EXPECT_FALSE(returned);
  // Must be fatal, because the next lines dereference the hang record.
  ASSERT_TRUE(core->hang());
  EXPECT_EQ(core->hang()->service, "Pcd.GetSize");
  EXPECT_EQ(core->hang()->detail, "part header 0x999: not held by the database");
  EXPECT_EQ(core->defectsOf(DxeDefect::UnknownPcdToken), 1u);

  // Off a module stack there is nothing to abandon: the test rig is told so.
  start(config);
  EXPECT_THROW(tokenPcd->Get32(274), std::logic_error);
}

TEST_F(DxePcdTest, WithoutADatabaseTheCoreServesTheShippedOneOfItsOwn) {
  // With no database passed, the one filled by SetUp plays no part in this test.
  start({}, false);
  UINTN token = 0;
  EXPECT_EQ(pcd->GetNextToken(&FLASH_PART_HEADER_SPACE_GUID, &token), EFI_SUCCESS);
  EXPECT_EQ(token, sim::DefaultFlashPartTable().front().token);
  EXPECT_EQ(tokenPcd->Get32(kIdentifiedPartToken), 0u);
  // A token that is not held can also answer 0, so the absence of defects is what proves that
  // token 273 is held with value 0.
  EXPECT_EQ(core->defectsOf(DxeDefect::UnknownPcdToken), 0u);
  EXPECT_NE(&core->pcdDatabase(), &database);
}

// ---- The protocols themselves ----

TEST_F(DxePcdTest, EachProtocolIsInstalledAtStartOrNever) {
  struct Case {
    bool tokenAtStart;
    bool pcdAtStart;
  };
  // All four combinations are tried, so that neither switch can affect the other protocol.
  for (const Case c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "token " << c.tokenAtStart << ", PCD " << c.pcdAtStart);
    sim::DxeConfig config;
    config.tokenPcdAtStart = c.tokenAtStart;
    config.efiPcdAtStart = c.pcdAtStart;
    start(config);
    EXPECT_EQ(tokenPcd != nullptr, c.tokenAtStart);
    EXPECT_EQ(pcd != nullptr, c.pcdAtStart);
  }
}

TEST_F(DxePcdTest, MembersTheCoreDoesNotProvideAnswerUnsupportedAndAreRecorded) {
  start();
  using NoArguments = EFI_STATUS(EFIAPI*)();
  // The cast drops the member's declared parameters, so this call relies on the function in that
  // slot not reading any.
  EXPECT_EQ(reinterpret_cast<NoArguments>(tokenPcd->Get8)(), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<NoArguments>(pcd->Set32)(), EFI_UNSUPPORTED);
  // Fatal, because the two lines below index the defect list.
  ASSERT_EQ(core->defectsOf(DxeDefect::UnsupportedService), 2u);
  EXPECT_EQ(core->defects()[0].detail, "TokenPcd.Get8");
  EXPECT_EQ(core->defects()[1].detail, "Pcd.Set32");
}

TEST_F(DxePcdTest, CallsAfterExitBootServicesAreRefused) {
  start();
  core->exitBootServices();
  // Both calls would succeed before the exit, since token 273 and entry 0x100 are held. The
  // protocol pointers are the ones located earlier; it is the core that refuses.
  EXPECT_EQ(tokenPcd->Set32(kIdentifiedPartToken, 0x100), EFI_UNSUPPORTED);
  EXPECT_EQ(pcd->GetPtr(&FLASH_PART_HEADER_SPACE_GUID, 0x100), nullptr);
  // Asks the database directly, because the protocol no longer answers. The 0 from SetUp shows
  // that the refused write did not get through.
  EXPECT_EQ(database.value32(kIdentifiedPartToken), 0u);
  EXPECT_EQ(core->defectsOf(DxeDefect::BootServiceAfterExit), 2u);
}

}  // namespace
