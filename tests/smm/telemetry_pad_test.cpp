// The pad-70 telemetry path: registration by the CMOS mode byte, the EC
// traffic of each event, the store into SharedBoardArea, the cached area
// address, and the guards around the store and the CMOS reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "tests/smm/smm_test_support.h"

namespace telemetry_pad_tests {

using namespace board_smm;
using namespace expect;
using sim::AccessKind;
using smm_testing::CmosRead;
using smm_testing::CountAccesses;
using smm_testing::EcRamReadInSmi;
using smm_testing::EcSend;
using smm_testing::MemoryWrites;
using smm_testing::SmmRig;

constexpr uint64_t kSmramStart = 0x7F000000;
constexpr uint64_t kSmramSize = 0x01000000;
constexpr uint32_t kArea = 0x00100000;
constexpr uint8_t kFill = 0xEE;

std::string CommandBytes(const sim::EcCommandRecord& record) {
  std::string text = fmt::format("{:02X}:", record.command);
  for (uint8_t byte : record.data) text += fmt::format(" {:02X}", byte);
  return text;
}

// A started module with the pad-70 path on, an area of plain memory at kArea
// published in CMOS, and EC telemetry 0x1234.
class BoardSmmTelemetry : public ::testing::Test {
 protected:
  explicit BoardSmmTelemetry(sim::SmmConfig config = {}, sim::BoardConfig board = smm_testing::InstantEcBoard())
      : rig_(std::move(config), board) {}
  void SetUp() override {
    rig_->cmos().setByte(0xF6, 0x86);
    rig_.setAreaAddress(kArea);
    rig_.setEcTelemetry(0x1234);
    area_ = &rig_.mapRam(kArea, kArea + 0xFFF, kFill);
    ASSERT_TRUE(rig_.start().completed);
    ASSERT_EQ(rig_.core().registrationsWith("gpi"), 1u);
  }

  // Runs one pad-70 SMI and returns the accesses it made.
  std::vector<sim::Access> event() {
    const size_t mark = rig_.board().mark();
    rig_.raisePad70();
    return rig_.board().all(mark);
  }

  SmmRig rig_;
  sim::RamDevice* area_ = nullptr;
};

struct ModeCase {
  uint8_t mode;
  bool registers;
};

class BoardSmmTelemetryMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(BoardSmmTelemetryMode, RegistersGpi70OnlyFor0x86) {
  SmmRig rig;
  rig->cmos().setByte(0xF6, GetParam().mode);
  ASSERT_TRUE(rig.start().completed);

  if (GetParam().registers) {
    EXPECT_EQ(gpiNumbers[0].GpiNum, TELEMETRY_PAD_NUMBER);
    EXPECT_EQ(gpiCallbacks[0][0], &TelemetryPadHandler);
    EXPECT_EQ(gpiCallbacks[0][1], nullptr);
    ASSERT_EQ(rig.core().registrationsWith("gpi"), 1u);
    EXPECT_TRUE(rig->sideband().padSmiEnable(*rig.core().padOfGpi(70))) << "the dispatcher enabled the pad's SMI";
  } else {
    for (const auto& entry : gpiNumbers) EXPECT_EQ(entry.GpiNum, GPI_NUMBER_FREE);
    EXPECT_EQ(gpiCallbacks[0][0], nullptr);
    EXPECT_EQ(rig.core().registrationsWith("gpi"), 0u);
  }
  // The mode byte is the only CMOS byte read at start-up.
  const auto log = rig.board().bus();
  EXPECT_TRUE(Matches(log, CmosRead(0xF6, GetParam().mode)));
}

INSTANTIATE_TEST_SUITE_P(Modes, BoardSmmTelemetryMode,
                         ::testing::Values(ModeCase{0x86, true}, ModeCase{0x85, false}, ModeCase{0x00, false},
                                           ModeCase{0x87, false}, ModeCase{0x06, false}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) {
                           return fmt::format("Mode{:02X}", info.param.mode);
                         });

TEST_F(BoardSmmTelemetry, OneEventAccessByAccess) {
  rig_.setAreaAddress(0x12345677);
  rig_.mapRam(0x12345000, 0x12345FFF);
  rig_->ec().setRam(0x0830, 0x34);
  rig_->ec().setRam(0x0831, 0x12);

  const auto accesses = event();

  const std::vector<Step> expected = Concat({
      EcSend(0xB2, {0x18}),
      EcRamReadInSmi(0x0830, 0x34),
      EcRamReadInSmi(0x0831, 0x12),
      {IoRead8(0x72, 0x00)},
      CmosRead(0xE0, 0x77),
      CmosRead(0xE1, 0x56),
      CmosRead(0xE2, 0x34),
      CmosRead(0xE3, 0x12),
      {IoWrite8(0x72, 0x00)},
      {MemWrite(2, 0x12345677 + 69, 0x1234)},
  });
  EXPECT_TRUE(Matches(accesses, expected));

  const auto& commands = rig_->ec().commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(CommandBytes(commands[0]), "B2: 18");
  EXPECT_EQ(CommandBytes(commands[1]), "80: 08 30");
  EXPECT_EQ(CommandBytes(commands[2]), "80: 08 31");
  EXPECT_EQ(rig_->ec().overruns(), 0u);
  EXPECT_EQ(sharedAreaAddress, 0x12345677u);
}

class BoardSmmTelemetryStore : public BoardSmmTelemetry, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BoardSmmTelemetryStore, TheValueLandsLittleEndianAtOffset69) {
  const uint32_t area = GetParam();
  rig_.setAreaAddress(area);
  const uint64_t page = area & ~uint64_t{0xFFF};
  sim::RamDevice& ram = page == kArea ? *area_ : rig_.mapRam(page, page + 0x1FFF, kFill);

  const auto writes = MemoryWrites(event());

  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].width, 2);
  EXPECT_EQ(writes[0].address, area + 69);
  EXPECT_EQ(ram.byte(area + 69), 0x34);
  EXPECT_EQ(ram.byte(area + 70), 0x12);
  EXPECT_EQ(ram.byte(area + 68), kFill);
  EXPECT_EQ(ram.byte(area + 71), kFill);
}

INSTANTIATE_TEST_SUITE_P(Areas, BoardSmmTelemetryStore, ::testing::Values(kArea, kArea + 1, 0x12345677u, 0xFEFFFF00u));

TEST_F(BoardSmmTelemetry, TheCachedAddressIsNotReadAgain) {
  ASSERT_EQ(MemoryWrites(event()).size(), 1u);
  ASSERT_EQ(sharedAreaAddress, kArea);

  rig_.setAreaAddress(0x00200000);
  rig_.setEcTelemetry(0xBEEF);
  const auto accesses = event();

  EXPECT_EQ(CountAccesses(accesses, AccessKind::IoWrite, 0x72) + CountAccesses(accesses, AccessKind::IoRead, 0x72) +
                CountAccesses(accesses, AccessKind::IoRead, 0x73),
            0u)
      << "no CMOS access once the address is cached";
  const auto writes = MemoryWrites(accesses);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kArea + 69);
  EXPECT_EQ(area_->byte(kArea + 69), 0xEF);
  EXPECT_EQ(area_->byte(kArea + 70), 0xBE);
}

TEST_F(BoardSmmTelemetry, WhileTheAddressReadsZeroEveryEventReadsItAgainAndStoresNothing) {
  rig_.setAreaAddress(0);
  for (int i = 0; i < 2; ++i) {
    const auto accesses = event();
    EXPECT_EQ(CountAccesses(accesses, AccessKind::IoRead, 0x73), 4u) << "event " << i;
    EXPECT_TRUE(MemoryWrites(accesses).empty()) << "nothing is stored at physical address 69";
    EXPECT_EQ(sharedAreaAddress, 0u);
  }
  rig_.setAreaAddress(kArea);
  const auto writes = MemoryWrites(event());
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kArea + 69);
}

// An SMI that cuts into another module's CMOS sequence between its index
// write and its data access leaves that module's index selected again.
class BoardSmmTelemetryCmosIndex : public BoardSmmTelemetry, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(BoardSmmTelemetryCmosIndex, TheInterruptedSequenceFindsItsIndexAgain) {
  const uint8_t selected = GetParam();
  rig_->cmos().setByte(selected, 0x5A);
  rig_->bus().poke(sim::Space::Io, 1, 0x72, selected);

  const auto accesses = event();

  EXPECT_EQ(rig_->cmos().indexRegister(), selected);
  EXPECT_EQ(rig_->bus().peek(sim::Space::Io, 1, 0x73), 0x5A) << "the interrupted read gets its own byte";
  EXPECT_EQ(CountAccesses(accesses, AccessKind::IoRead, 0x72), 1u);
  EXPECT_EQ(MemoryWrites(accesses).size(), 1u);

  // With the address cached no CMOS access is made, so nothing needs restoring.
  const auto cached = event();
  EXPECT_EQ(CountAccesses(cached, AccessKind::IoRead, 0x72) + CountAccesses(cached, AccessKind::IoWrite, 0x72), 0u);
  EXPECT_EQ(rig_->cmos().indexRegister(), selected);
}

INSTANTIATE_TEST_SUITE_P(Indexes, BoardSmmTelemetryCmosIndex, ::testing::Values(0xF7 | 0x80, 0xE3 | 0x80, 0x80, 0xFF),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                           return fmt::format("Index{:02X}", info.param);
                         });

// An event the pad recorded before BoardSmm registered for it: the
// registration enables the pad's SMI, which comes as soon as the entry point
// has left SMM.
TEST(BoardSmmTelemetryStart, AnEventBeforeTheRegistrationIsServedRightAfterStartUp) {
  SmmRig rig;
  rig->cmos().setByte(0xF6, 0x86);
  rig.setAreaAddress(kArea);
  rig.setEcTelemetry(0x1234);
  sim::RamDevice& area = rig.mapRam(kArea, kArea + 0xFFF, kFill);
  rig.raisePad70();
  ASSERT_TRUE(rig->sideband().padSmiStatus(*rig.core().padOfGpi(70)));
  ASSERT_TRUE(rig.core().smis().empty()) << "no SMI while the pad's SMI is off";

  ASSERT_TRUE(rig.start().completed);

  ASSERT_EQ(rig.core().smis().size(), 1u);
  EXPECT_EQ(rig.core().smis()[0].handlers.size(), 1u);
  EXPECT_EQ(area.byte(kArea + 69), 0x34);
  EXPECT_EQ(area.byte(kArea + 70), 0x12);
  // The SMI began after the entry point's last access, the registration of GPI 70 being its last work.
  const auto log = rig.board().all();
  const auto firstEcAccess = std::find_if(log.begin(), log.end(), [](const sim::Access& a) {
    return a.isIo() && (a.address == 0x25C || a.address == 0x25D);
  });
  ASSERT_NE(firstEcAccess, log.end());
  EXPECT_GE(firstEcAccess->time, rig.core().smis()[0].time);
  EXPECT_FALSE(rig->sideband().padSmiStatus(*rig.core().padOfGpi(70)));
}

// Without a complete EC answer there is no value, and nothing is stored; the
// area is looked up all the same, and no wait holds the SMI for long.
enum class SilentRead { None, First, Second };

struct EcTimeoutCase {
  const char* name;
  sim::BoardConfig board;
  SilentRead silent;  // a read whose answer never comes, the EC being fine otherwise
};

void PrintTo(const EcTimeoutCase& c, std::ostream* os) { *os << c.name; }

sim::BoardConfig EcWith(sim::EcFault fault) {
  sim::BoardConfig config = smm_testing::InstantEcBoard();
  config.ecFault = fault;
  return config;
}

sim::BoardConfig WithoutEc() {
  sim::BoardConfig config = smm_testing::InstantEcBoard();
  config.absent.insert(sim::DeviceKind::Ec);
  return config;
}

class BoardSmmTelemetryEcTimeout : public BoardSmmTelemetry, public ::testing::WithParamInterface<EcTimeoutCase> {
 protected:
  BoardSmmTelemetryEcTimeout() : BoardSmmTelemetry({}, GetParam().board) {}

  void setEcFault(sim::EcFault fault) {
    sim::EcConfig ec = rig_->ec().config();
    ec.fault = fault;
    rig_->ec().setConfig(ec);
  }
};

TEST_P(BoardSmmTelemetryEcTimeout, StoresNothingButLooksUpTheArea) {
  int ramReadCommands = 0;
  if (GetParam().silent == SilentRead::First) {
    // The EC does not answer the low byte, but would answer a later read.
    setEcFault(sim::EcFault::ObfNeverSet);
    rig_->bus().setAfterAccess([&](const sim::Access& a) {
      if (a.kind == AccessKind::IoWrite && a.address == 0x25D && a.value == 0x80 && ++ramReadCommands == 2) {
        setEcFault(sim::EcFault::None);
      }
    });
  } else if (GetParam().silent == SilentRead::Second) {
    // The EC answers the low byte, then falls silent.
    rig_->bus().setAfterAccess([&](const sim::Access& a) {
      if (a.kind == AccessKind::IoRead && a.address == 0x25C) setEcFault(sim::EcFault::ObfNeverSet);
    });
  }

  const auto accesses = event();
  rig_->bus().setAfterAccess(nullptr);

  EXPECT_TRUE(MemoryWrites(accesses).empty());
  EXPECT_EQ(area_->byte(kArea + 69), kFill);
  EXPECT_EQ(area_->byte(kArea + 70), kFill);

  // The lookup came after the EC traffic gave up, and cached the address.
  EXPECT_EQ(sharedAreaAddress, kArea);
  EXPECT_EQ(CountAccesses(accesses, AccessKind::IoRead, 0x73), 4u);
  const auto lastEc = std::find_if(accesses.rbegin(), accesses.rend(), [](const sim::Access& a) {
    return a.isIo() && (a.address == 0x25C || a.address == 0x25D);
  });
  const auto firstCmos = std::find_if(accesses.begin(), accesses.end(),
                                      [](const sim::Access& a) { return a.isIo() && a.address == 0x73; });
  ASSERT_NE(lastEc, accesses.rend());
  ASSERT_NE(firstCmos, accesses.end());
  EXPECT_LT(lastEc->time, firstCmos->time);

  // One wait ran out, after EC_WAIT_POLL_LIMIT_IN_SMI polls: about 10 ms of the SMI, not a second.
  // The others took one poll each (an EC without latency): at most the ten of a whole event.
  const size_t statusReads = CountAccesses(accesses, AccessKind::IoRead, 0x25D);
  EXPECT_GE(statusReads, EC_WAIT_POLL_LIMIT_IN_SMI);
  EXPECT_LE(statusReads, EC_WAIT_POLL_LIMIT_IN_SMI + 10);
  const sim::SmiRecord& smi = rig_.core().smis().back();
  const double milliseconds =
      1e3 * static_cast<double>(smi.end - smi.time) / static_cast<double>(rig_->clock().tscHz());
  EXPECT_GT(milliseconds, 9.0);
  EXPECT_LT(milliseconds, 11.0);
}

// The area address is cached by the first event that reads it, whether or not
// the EC answered in that event.
TEST_F(BoardSmmTelemetry, AnAddressLookedUpWhileTheEcTimedOutIsTheOneKept) {
  sim::EcConfig ec = rig_->ec().config();
  ec.fault = sim::EcFault::ObfNeverSet;
  rig_->ec().setConfig(ec);
  EXPECT_TRUE(MemoryWrites(event()).empty());

  // CMOS now names another area, and the EC answers again.
  rig_.setAreaAddress(0x00200000);
  sim::RamDevice& other = rig_.mapRam(0x00200000, 0x00200FFF, kFill);
  ec.fault = sim::EcFault::None;
  rig_->ec().setConfig(ec);
  const auto accesses = event();

  EXPECT_EQ(CountAccesses(accesses, AccessKind::IoRead, 0x73), 0u) << "the address was cached by the first event";
  const auto writes = MemoryWrites(accesses);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, kArea + 69);
  EXPECT_EQ(area_->byte(kArea + 69), 0x34);
  EXPECT_EQ(other.byte(0x00200000 + 69), kFill);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BoardSmmTelemetryEcTimeout,
    ::testing::Values(EcTimeoutCase{"EcAbsent", WithoutEc(), SilentRead::None},
                      EcTimeoutCase{"IbfStuck", EcWith(sim::EcFault::IbfStuck), SilentRead::None},
                      EcTimeoutCase{"ObfNeverSet", EcWith(sim::EcFault::ObfNeverSet), SilentRead::None},
                      EcTimeoutCase{"FirstReadTimesOut", smm_testing::InstantEcBoard(), SilentRead::First},
                      EcTimeoutCase{"SecondReadTimesOut", smm_testing::InstantEcBoard(), SilentRead::Second}),
    [](const ::testing::TestParamInfo<EcTimeoutCase>& info) { return std::string(info.param.name); });

// Without the SMRAM map no target can be shown to lie outside SMRAM; a map
// that holds no range leaves every target outside it.
struct SmramMapCase {
  const char* name;
  bool sim::SmmFaults::*fault;  // null: the map is built
  std::vector<sim::SmramRange> ranges;
  bool stored;
};

void PrintTo(const SmramMapCase& c, std::ostream* os) { *os << c.name; }

sim::SmmConfig WithSmramMap(const SmramMapCase& c) {
  sim::SmmConfig config;
  if (c.fault != nullptr) config.faults.*c.fault = true;
  config.smram = c.ranges;
  return config;
}

class BoardSmmTelemetrySmramMap : public BoardSmmTelemetry, public ::testing::WithParamInterface<SmramMapCase> {
 protected:
  BoardSmmTelemetrySmramMap() : BoardSmmTelemetry(WithSmramMap(GetParam())) {}
};

TEST_P(BoardSmmTelemetrySmramMap, StoresOnlyWhenTheMapShowsTheFieldOutsideSmram) {
  ASSERT_EQ(smramMap.count, 0u);
  const auto accesses = event();
  EXPECT_EQ(rig_->ec().commands().size(), 3u) << "the EC traffic happens either way";
  EXPECT_EQ(MemoryWrites(accesses).size(), GetParam().stored ? 1u : 0u);
  EXPECT_EQ(area_->byte(kArea + 69), GetParam().stored ? 0x34 : kFill);
}

const std::vector<sim::SmramRange> kDefaultSmram = sim::SmmConfig{}.smram;
INSTANTIATE_TEST_SUITE_P(
    Maps, BoardSmmTelemetrySmramMap,
    ::testing::Values(SmramMapCase{"Access2Missing", &sim::SmmFaults::access2Missing, kDefaultSmram, false},
                      SmramMapCase{"CapabilitiesFail", &sim::SmmFaults::capabilitiesFail, kDefaultSmram, false},
                      SmramMapCase{"PoolFails", &sim::SmmFaults::poolFails, kDefaultSmram, false},
                      SmramMapCase{"BuiltWithNoRange", nullptr, {}, true}),
    [](const ::testing::TestParamInfo<SmramMapCase>& info) { return std::string(info.param.name); });

// Where the two bytes of the field fall against the SMRAM range.
struct FieldCase {
  const char* name;
  uint64_t fieldStart;  // area + 69
  bool stored;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmTelemetrySmramEdge : public BoardSmmTelemetry, public ::testing::WithParamInterface<FieldCase> {};

TEST_P(BoardSmmTelemetrySmramEdge, StoresOnlyWhenTheFieldMissesSmram) {
  const FieldCase& c = GetParam();
  ASSERT_EQ(smramMap.count, 1u);
  rig_.setAreaAddress(static_cast<uint32_t>(c.fieldStart - 69));
  // Memory on both sides of each SMRAM edge.
  rig_.mapRam(kSmramStart - 0x1000, kSmramStart + 0xFFF);
  rig_.mapRam(kSmramStart + kSmramSize - 0x1000, kSmramStart + kSmramSize + 0xFFF);

  const auto writes = MemoryWrites(event());

  if (c.stored) {
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].address, c.fieldStart);
    EXPECT_EQ(writes[0].width, 2);
  } else {
    EXPECT_TRUE(writes.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Edges, BoardSmmTelemetrySmramEdge,
                         ::testing::Values(FieldCase{"EndsJustBelowSmram", kSmramStart - 2, true},
                                           FieldCase{"LastByteIsSmramStart", kSmramStart - 1, false},
                                           FieldCase{"StartsAtSmramStart", kSmramStart, false},
                                           FieldCase{"FirstByteIsSmramEnd", kSmramStart + kSmramSize - 1, false},
                                           FieldCase{"StartsJustAboveSmram", kSmramStart + kSmramSize, true}),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// Addresses the 32-bit CMOS value cannot give, at the edge of the address space.
TEST_F(BoardSmmTelemetry, TheFieldMayNotWrapPastTheTopOfTheAddressSpace) {
  constexpr uint64_t kMax = ~uint64_t{0};
  EXPECT_TRUE(SharedAreaFieldWritable(kMax - 70)) << "the field ends at the last byte";
  EXPECT_FALSE(SharedAreaFieldWritable(kMax - 69)) << "the second byte would wrap to 0";
  EXPECT_FALSE(SharedAreaFieldWritable(kMax - 68));
  EXPECT_FALSE(SharedAreaFieldWritable(kMax));
  EXPECT_FALSE(SharedAreaFieldWritable(0));
  EXPECT_TRUE(SharedAreaFieldWritable(1));
}

}  // namespace telemetry_pad_tests
