// The pad-70 telemetry path: registration by the CMOS mode byte, the EC
// traffic of each event, the store into SharedBoardArea, the cached area
// address, and the guards around the store and the CMOS reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/smm/smm_test_support.h"

namespace {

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

// Without a complete EC answer there is no value, and nothing is stored.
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

TEST_P(BoardSmmTelemetryEcTimeout, StoresNothing) {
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
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BoardSmmTelemetryEcTimeout,
    ::testing::Values(EcTimeoutCase{"EcAbsent", WithoutEc(), SilentRead::None},
                      EcTimeoutCase{"IbfStuck", EcWith(sim::EcFault::IbfStuck), SilentRead::None},
                      EcTimeoutCase{"ObfNeverSet", EcWith(sim::EcFault::ObfNeverSet), SilentRead::None},
                      EcTimeoutCase{"FirstReadTimesOut", smm_testing::InstantEcBoard(), SilentRead::First},
                      EcTimeoutCase{"SecondReadTimesOut", smm_testing::InstantEcBoard(), SilentRead::Second}),
    [](const ::testing::TestParamInfo<EcTimeoutCase>& info) { return std::string(info.param.name); });

// Without the SMRAM map no target can be shown to lie outside SMRAM.
struct MapFaultCase {
  const char* name;
  bool sim::SmmFaults::*fault;
};

void PrintTo(const MapFaultCase& c, std::ostream* os) { *os << c.name; }

sim::SmmConfig WithFault(bool sim::SmmFaults::*fault) {
  sim::SmmConfig config;
  config.faults.*fault = true;
  return config;
}

class BoardSmmTelemetryWithoutSmramMap : public BoardSmmTelemetry, public ::testing::WithParamInterface<MapFaultCase> {
 protected:
  BoardSmmTelemetryWithoutSmramMap() : BoardSmmTelemetry(WithFault(GetParam().fault)) {}
};

TEST_P(BoardSmmTelemetryWithoutSmramMap, FailsClosed) {
  ASSERT_EQ(smramMap.count, 0u);
  const auto accesses = event();
  EXPECT_EQ(rig_->ec().commands().size(), 3u) << "the EC traffic still happens";
  EXPECT_TRUE(MemoryWrites(accesses).empty());
  EXPECT_EQ(area_->byte(kArea + 69), kFill);
}

INSTANTIATE_TEST_SUITE_P(Faults, BoardSmmTelemetryWithoutSmramMap,
                         ::testing::Values(MapFaultCase{"Access2Missing", &sim::SmmFaults::access2Missing},
                                           MapFaultCase{"CapabilitiesFail", &sim::SmmFaults::capabilitiesFail},
                                           MapFaultCase{"PoolFails", &sim::SmmFaults::poolFails}),
                         [](const ::testing::TestParamInfo<MapFaultCase>& info) {
                           return std::string(info.param.name);
                         });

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

}  // namespace
