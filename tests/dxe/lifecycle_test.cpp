// The entry point and the module lifecycle on the simulated DXE core: when
// the setup runs, the pointer-conversion registration, the TSC sources in
// their order, and the failure paths with the destructors.
#include <gtest/gtest.h>

#include "platform/efi/efi_guids.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using dxe_testing::DxeRig;

constexpr uint16_t kEcConfigByte = 0x73;

sim::DxeConfig Config(bool variableArchAtStart = true, bool pointerConversionAtStart = true,
                      efi::EFI_MEMORY_TYPE codeType = efi::EfiBootServicesCode) {
  sim::DxeConfig config;
  config.variableArchAtStart = variableArchAtStart;
  config.pointerConversionAtStart = pointerConversionAtStart;
  config.imageCodeType = codeType;
  config.tscFrequencyTable = 2'000'000'000;  // keeps the PIT out of tests that are not about it
  return config;
}

TEST(BoardDxeEntry, WithTheVariableProtocolInstalledTheSetupRunsBeforeTheEntryReturns) {
  DxeRig rig(Config());
  EXPECT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_TRUE(rig.run().completed);
  EXPECT_EQ(rig.ecWritesTo(kEcConfigByte).size(), 1u);
  EXPECT_FALSE(rig->i2c().transfers().empty());
  EXPECT_EQ(rig.core().protocolNotifiesFor(efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID), 0u);
  EXPECT_EQ(rig.core().defects().size(), 0u);
}

TEST(BoardDxeEntry, WithTheVariableProtocolLaterTheSetupWaitsForItsNotification) {
  DxeRig rig(Config(false));
  EXPECT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_TRUE(rig.ecWritesTo(kEcConfigByte).empty());
  EXPECT_TRUE(rig->i2c().transfers().empty());
  EXPECT_EQ(rig.core().protocolNotifiesFor(efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID), 1u);
  EXPECT_EQ(rig.core().callsTo("SignalEvent"), 0);  // nothing but the pointer watch signals, and that protocol is here

  rig.core().installVariableArch();
  EXPECT_EQ(rig.ecWritesTo(kEcConfigByte).size(), 1u);
  // The event is never closed: another instance runs the setup again.
  rig.core().installVariableArch();
  EXPECT_EQ(rig.ecWritesTo(kEcConfigByte).size(), 2u);
  EXPECT_EQ(rig.core().defects().size(), 0u);
}

TEST(BoardDxeEntry, ABootServicesImageRegistersNoPointerEvenWithTheProtocolThere) {
  DxeRig rig(Config(true, true, efi::EfiBootServicesCode));
  EXPECT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_TRUE(rig.core().pointerCalls().empty());
  EXPECT_TRUE(rig.core().switchToVirtual(0x1000).empty());
}

TEST(BoardDxeEntry, ARuntimeImageRegistersTheProtocolPointerWhichTheSwitchConverts) {
  DxeRig rig(Config(true, true, efi::EfiRuntimeServicesCode));
  EXPECT_EQ(rig.start(), efi::EFI_SUCCESS);
  // The protocol pointer first; the flash constructors register four more after it.
  ASSERT_EQ(rig.core().pointerCalls().size(), 5u);
  EXPECT_TRUE(rig.core().pointerCalls()[0].registering);
  EXPECT_EQ(rig.core().pointerCalls()[0].status, efi::EFI_SUCCESS);
  const auto converted = rig.core().switchToVirtual(0xFFFF800000000000ULL);
  ASSERT_GE(converted.size(), 1u);
  EXPECT_EQ(converted[0].variable, rig.core().pointerCalls()[0].variable);
  EXPECT_EQ(converted[0].after, converted[0].before + 0xFFFF800000000000ULL);
}

TEST(BoardDxeEntry, APointerProtocolInstalledLaterIsRegisteredOnTheSignalThatFindsItThenTheWatchCloses) {
  DxeRig rig(Config(true, false, efi::EfiRuntimeServicesCode));
  EXPECT_EQ(rig.start(), efi::EFI_SUCCESS);
  // Watched and signalled once at once; not there yet, so the event stays open.
  EXPECT_EQ(rig.core().protocolNotifiesFor(efi::POINTER_CONVERSION_PROTOCOL_GUID), 1u);
  EXPECT_EQ(rig.core().callsTo("SignalEvent"), 1);
  EXPECT_TRUE(rig.core().pointerCalls().empty());
  const size_t open = rig.core().openEvents();

  // Another protocol's installation signals nothing of ours.
  static uint64_t unrelated = 0;
  rig.core().installProtocol({0x12345678, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}}, &unrelated, "unrelated");
  EXPECT_EQ(rig.core().openEvents(), open);

  rig.core().installPointerConversion();
  ASSERT_EQ(rig.core().pointerCalls().size(), 1u);
  EXPECT_TRUE(rig.core().pointerCalls()[0].registering);
  EXPECT_EQ(rig.core().openEvents(), open - 1);
  EXPECT_EQ(rig.core().protocolNotifiesFor(efi::POINTER_CONVERSION_PROTOCOL_GUID), 0u);
  rig.core().installPointerConversion();  // the watch is gone: nothing more is registered
  EXPECT_EQ(rig.core().pointerCalls().size(), 1u);
  EXPECT_EQ(rig.core().defects().size(), 0u);
}

TEST(BoardDxeEntry, InsideSmramNothingIsLookedUpForRuntimeUse) {
  // TRUE, and any other byte that is not FALSE: only FALSE means outside.
  for (const efi::BOOLEAN answer : {efi::BOOLEAN{1}, efi::BOOLEAN{2}, efi::BOOLEAN{0x80}, efi::BOOLEAN{0xFF}}) {
    sim::DxeConfig config = Config(true, true, efi::EfiRuntimeServicesCode);
    config.inSmm = answer;
    DxeRig rig(config);
    EXPECT_EQ(rig.start(), efi::EFI_SUCCESS) << +answer;
    EXPECT_EQ(rig.core().callsTo("InSmm"), 2) << +answer;  // the execution context and the SPI layer
    EXPECT_EQ(rig.core().callsTo("HandleProtocol"), 0) << +answer;
    EXPECT_TRUE(rig.core().pointerCalls().empty()) << +answer;
    EXPECT_EQ(rig.ecWritesTo(kEcConfigByte).size(), 1u) << +answer;  // the rest of the entry point runs unchanged
  }
}

TEST(BoardDxeEntry, OnlyAnInSmmAnswerOfFalseLetsTheRuntimeImageRegisterItsPointers) {
  sim::DxeConfig config = Config(true, true, efi::EfiRuntimeServicesCode);
  config.inSmm = efi::FALSE;
  DxeRig rig(config);
  EXPECT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_EQ(rig.core().callsTo("HandleProtocol"), 1);
  EXPECT_FALSE(rig.core().pointerCalls().empty());
}

TEST(BoardDxeEntry, ACreateEventFailureFailsTheEntryAfterTheDestructors) {
  sim::DxeConfig config = Config(false, false);
  config.faults.createEventFails = true;
  DxeRig rig(config);
  EXPECT_EQ(rig.start(), efi::EFI_OUT_OF_RESOURCES);
  // The watch event could not be created either: nothing was registered or signalled for it.
  EXPECT_EQ(rig.core().callsTo("RegisterProtocolNotify"), 0);
  EXPECT_EQ(rig.core().callsTo("SignalEvent"), 0);
  EXPECT_EQ(rig.core().openEvents(), 0u);
  EXPECT_EQ(rig.core().defects().size(), 0u);
  rig.core().installVariableArch();
  EXPECT_TRUE(rig.ecWritesTo(kEcConfigByte).empty());
}

TEST(BoardDxeEntry, ARegisterProtocolNotifyFailureClosesItsEventAndTheWatchOnce) {
  sim::DxeConfig config = Config(false, false, efi::EfiRuntimeServicesCode);
  config.faults.registerProtocolNotifyFails = true;
  DxeRig rig(config);
  EXPECT_EQ(rig.start(), efi::EFI_OUT_OF_RESOURCES);
  // The variable event and the pointer watch (closed by the destructor) are both gone, each closed once.
  EXPECT_EQ(rig.core().openEvents(), 0u);
  EXPECT_EQ(rig.core().doubleCloses(), 0u);
  EXPECT_EQ(rig.core().defects().size(), 0u);
  rig.core().installVariableArch();
  EXPECT_TRUE(rig.ecWritesTo(kEcConfigByte).empty());
}

// The pointer protocol appears between the module's look-up and the watch's
// first signal, so the watch's notify closes the event inside
// CreateProtocolWatchEvent. When the entry then fails, the destructor must
// not close it again; it withdraws the pointer instead.
struct LateFirstLookup {
  static inline sim::DxeCore* core = nullptr;
  static inline efi::EFI_LOCATE_PROTOCOL original = nullptr;
  static inline int pointerLookups = 0;

  static efi::EFI_STATUS EFIAPI LocateProtocol(const efi::EFI_GUID* protocol, efi::VOID* registration,
                                               efi::VOID** interface) {
    if (efi::SameGuid(*protocol, efi::POINTER_CONVERSION_PROTOCOL_GUID) && pointerLookups++ == 0) {
      *interface = nullptr;
      core->installPointerConversion();
      return efi::EFI_NOT_FOUND;
    }
    return original(protocol, registration, interface);
  }
};

TEST(BoardDxeEntry, AWatchClosedByItsFirstSignalIsNotClosedAgainByTheDestructor) {
  sim::DxeConfig config = Config(false, false, efi::EfiRuntimeServicesCode);
  config.faults.registerProtocolNotifyFails = true;
  DxeRig rig(config);
  efi::EFI_BOOT_SERVICES bootServices = *rig.core().systemTable()->BootServices;
  efi::EFI_SYSTEM_TABLE systemTable = *rig.core().systemTable();
  LateFirstLookup::core = &rig.core();
  LateFirstLookup::original = bootServices.LocateProtocol;
  LateFirstLookup::pointerLookups = 0;
  bootServices.LocateProtocol = &LateFirstLookup::LocateProtocol;
  systemTable.BootServices = &bootServices;

  EXPECT_EQ(rig.start(&systemTable), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(rig.core().doubleCloses(), 0u);
  EXPECT_EQ(rig.core().defects().size(), 0u);
  EXPECT_EQ(rig.core().openEvents(), 0u);
  // The protocol pointer registered first and withdrawn last; the flash steps' four in between.
  ASSERT_EQ(rig.core().pointerCalls().size(), 10u);
  EXPECT_TRUE(rig.core().pointerCalls().front().registering);
  EXPECT_FALSE(rig.core().pointerCalls().back().registering);
  EXPECT_EQ(rig.core().pointerCalls().front().variable, rig.core().pointerCalls().back().variable);
}

// The TSC frequency: configuration table, then GUID HOB, then the PIT.
size_t PitAccesses(DxeRig& rig) {
  return dxe_testing::CountAccesses(rig->log().entries(), sim::AccessKind::IoWrite, 0x43);
}

TEST(BoardDxeTsc, ATableFrequencyIsTakenWithoutPoolHobOrPit) {
  sim::DxeConfig config = Config();
  config.tscFrequencyTable = 2'400'000'000;
  config.tscFrequencyHob = 1'000'000'000;
  DxeRig rig(config);
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_EQ(rig.core().callsTo("AllocatePool"), 0);
  EXPECT_EQ(rig.core().callsTo("InstallConfigurationTable"), 0);
  EXPECT_EQ(PitAccesses(rig), 0u);
  EXPECT_EQ(rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID), 2'400'000'000u);
}

TEST(BoardDxeTsc, AHobFrequencyIsPublishedAsANewTableWithoutThePit) {
  sim::DxeConfig config = Config();
  config.tscFrequencyTable.reset();
  config.tscFrequencyHob = 2'400'000'000;
  DxeRig rig(config);
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_EQ(rig.core().callsTo("AllocatePool"), 1);
  EXPECT_EQ(PitAccesses(rig), 0u);
  EXPECT_EQ(rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID), 2'400'000'000u);
}

TEST(BoardDxeTsc, AHobFrequencyOfZeroCountsAsNoneAndThePitMeasures) {
  sim::DxeConfig config = Config();
  config.tscFrequencyTable.reset();
  config.tscFrequencyHob = 0;
  DxeRig rig(config);
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_GT(PitAccesses(rig), 0u);
  const auto published = rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID);
  ASSERT_TRUE(published.has_value());
  EXPECT_NEAR(static_cast<double>(*published), 2e9, 2e9 * 0.002);
}

TEST(BoardDxeTsc, WithNeitherTheMeasurementIsPublished) {
  sim::BoardConfig board = dxe_testing::QuickBoard();
  for (uint64_t tscHz : {2'000'000'000ULL, 3'100'000'000ULL}) {
    board.tscHz = tscHz;
    sim::DxeConfig config = Config();
    config.tscFrequencyTable.reset();
    DxeRig rig(config, board);
    ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
    EXPECT_GT(PitAccesses(rig), 0u);
    const auto published = rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID);
    ASSERT_TRUE(published.has_value());
    // 1193 PIT clocks are 0.99985 ms; the poll adds at most a port read.
    EXPECT_NEAR(static_cast<double>(*published), static_cast<double>(tscHz), tscHz * 0.002) << tscHz;
  }
}

TEST(BoardDxeTsc, ADeadPitPublishesNothingAndFreesItsBuffer) {
  sim::BoardConfig board = dxe_testing::QuickBoard();
  board.pit.fault = sim::PitFault::OutputNeverRises;
  sim::DxeConfig config = Config();
  config.tscFrequencyTable.reset();
  DxeRig rig(config, board);
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_FALSE(rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID).has_value());
  EXPECT_EQ(rig.core().callsTo("FreePool"), 1);
  EXPECT_EQ(rig.core().poolAllocations(), 0u);
}

TEST(BoardDxeTsc, AllocationOrInstallationFailuresLeaveNoTable) {
  for (const bool allocationFails : {true, false}) {
    sim::DxeConfig config = Config();
    config.tscFrequencyTable.reset();
    config.faults.allocatePoolFails = allocationFails;
    config.faults.installConfigurationTableFails = !allocationFails;
    DxeRig rig(config);
    ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);  // a constructor's failure is not the entry point's
    EXPECT_FALSE(rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID).has_value());
  }
}

TEST(BoardDxeTsc, ABrokenHobListFallsBackToThePit) {
  sim::DxeConfig config = Config();
  config.tscFrequencyTable.reset();
  // A HOB of length 0 first: the walk must stop there, not spin.
  config.rawHobList = std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
  DxeRig rig(config);
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_GT(PitAccesses(rig), 0u);
  EXPECT_TRUE(rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID).has_value());
}

// One band, 100 MHz to 10 GHz, for every source: a figure outside it counts
// as none, and the next source is asked. The board's TSC runs at 2 GHz, the
// table and the HOB have figures of their own.
TEST(BoardDxeTsc, OnlyAPlausibleFigureIsTakenFromAnySource) {
  constexpr uint64_t kBoardHz = 2'000'000'000;
  enum class From { Table, Hob, Pit, Nothing };
  struct Case {
    const char* name;
    std::optional<uint64_t> table;
    std::optional<uint64_t> hob;
    sim::PitFault pit;
    From from;
  };
  const Case cases[] = {
      {"table at the band's floor", 100'000'000, 2'200'000'000, sim::PitFault::None, From::Table},
      {"table at the band's ceiling", 10'000'000'000, 2'200'000'000, sim::PitFault::None, From::Table},
      {"table of 0: the HOB", 0, 2'200'000'000, sim::PitFault::None, From::Hob},
      {"table just below the band: the HOB", 99'999'999, 2'200'000'000, sim::PitFault::None, From::Hob},
      {"table just above the band: the HOB", 10'000'000'001, 2'200'000'000, sim::PitFault::None, From::Hob},
      {"table of all ones: the HOB", ~uint64_t{0}, 2'200'000'000, sim::PitFault::None, From::Hob},
      {"table of 0, HOB of 50 MHz: measured", 0, 50'000'000, sim::PitFault::None, From::Pit},
      {"HOB above the band: measured", std::nullopt, 20'000'000'000, sim::PitFault::None, From::Pit},
      {"HOB at the floor", std::nullopt, 100'000'000, sim::PitFault::None, From::Hob},
      {"port 0x61 all ones: nothing", std::nullopt, std::nullopt, sim::PitFault::Port61ReadsAllOnes, From::Nothing},
      {"OUT2 already high: nothing", std::nullopt, std::nullopt, sim::PitFault::OutputStuckHigh, From::Nothing},
      {"an SMI in the window: nothing", std::nullopt, std::nullopt, sim::PitFault::SmiInWindow, From::Nothing},
      {"a table of 0 and a broken PIT: nothing", 0, std::nullopt, sim::PitFault::Port61ReadsAllOnes, From::Nothing},
  };
  for (const Case& c : cases) {
    sim::BoardConfig board = dxe_testing::QuickBoard();
    board.tscHz = kBoardHz;
    board.pit.fault = c.pit;
    sim::DxeConfig config = Config();
    config.tscFrequencyTable = c.table;
    config.tscFrequencyHob = c.hob;
    DxeRig rig(config, board);
    ASSERT_EQ(rig.start(), efi::EFI_SUCCESS) << c.name;
    const auto published = rig.tableValue(efi::TSC_FREQUENCY_TABLE_GUID);
    switch (c.from) {
      case From::Table:
        EXPECT_EQ(rig.tscFrequency(), *c.table) << c.name;
        EXPECT_EQ(rig.core().callsTo("InstallConfigurationTable"), 0) << c.name;
        EXPECT_EQ(PitAccesses(rig), 0u) << c.name;
        break;
      case From::Hob:
        EXPECT_EQ(rig.tscFrequency(), *c.hob) << c.name;
        EXPECT_EQ(published, c.hob) << c.name;  // in place of an implausible table
        EXPECT_EQ(PitAccesses(rig), 0u) << c.name;
        break;
      case From::Pit:
        EXPECT_NEAR(static_cast<double>(rig.tscFrequency()), 2e9, 2e9 * 0.002) << c.name;
        EXPECT_EQ(published, rig.tscFrequency()) << c.name;
        break;
      case From::Nothing:
        EXPECT_EQ(rig.tscFrequency(), 0u) << c.name;
        EXPECT_GT(PitAccesses(rig), 0u) << c.name;
        EXPECT_EQ(rig.core().callsTo("InstallConfigurationTable"), 0) << c.name;
        EXPECT_EQ(published, c.table) << c.name;  // an implausible table is left as it was, none is added
        EXPECT_EQ(rig.core().poolAllocations(), 0u) << c.name;
        break;
    }
    EXPECT_EQ(rig.ecWritesTo(kEcConfigByte).size(), 1u) << c.name;  // the setup runs all the same
  }
}

// A TSC HOB too short to hold 8 bytes of frequency is no frequency, even
// when the bytes after its end would read as a plausible one.
TEST(BoardDxeTsc, AHobTooShortForAFrequencyCountsAsNone) {
  const auto guidHob = [](uint16_t length) {
    std::vector<uint8_t> hob = {0x04, 0x00, static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), 0, 0, 0, 0};
    const auto* guid = reinterpret_cast<const uint8_t*>(&efi::TSC_FREQUENCY_TABLE_GUID);
    hob.insert(hob.end(), guid, guid + 16);
    return hob;
  };
  const std::vector<uint8_t> end = {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<uint8_t> hobs;
  };
  std::vector<Case> cases;
  {
    // No data at all; the next HOB's header (type 3, length 0x0800) reads as 134 MHz.
    std::vector<uint8_t> hobs = guidHob(24);
    std::vector<uint8_t> next(0x800, 0);
    next[0] = 0x03;
    next[3] = 0x08;
    hobs.insert(hobs.end(), next.begin(), next.end());
    hobs.insert(hobs.end(), end.begin(), end.end());
    cases.push_back({"no data, a large HOB after it", hobs});
  }
  {
    // Seven data bytes of 2.4 GHz; a HOB of type 0 after it supplies a zero eighth byte.
    std::vector<uint8_t> hobs = guidHob(31);
    for (const uint8_t b : {0x00, 0x18, 0x0D, 0x8F, 0x00, 0x00, 0x00}) hobs.push_back(b);
    hobs.insert(hobs.end(), {0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0});
    hobs.insert(hobs.end(), end.begin(), end.end());
    cases.push_back({"seven data bytes", hobs});
  }
  for (const Case& c : cases) {
    sim::DxeConfig config = Config();
    config.tscFrequencyTable.reset();
    config.rawHobList = c.hobs;
    DxeRig rig(config);
    ASSERT_EQ(rig.start(), efi::EFI_SUCCESS) << c.name;
    EXPECT_GT(PitAccesses(rig), 0u) << c.name;
    EXPECT_NEAR(static_cast<double>(rig.tscFrequency()), 2e9, 2e9 * 0.002) << c.name;
  }
  // The same HOB a byte longer holds its frequency, and that is taken.
  std::vector<uint8_t> whole = guidHob(32);
  for (const uint8_t b : {0x00, 0x18, 0x0D, 0x8F, 0x00, 0x00, 0x00, 0x00}) whole.push_back(b);
  whole.insert(whole.end(), end.begin(), end.end());
  sim::DxeConfig config = Config();
  config.tscFrequencyTable.reset();
  config.rawHobList = whole;
  DxeRig rig(config);
  ASSERT_EQ(rig.start(), efi::EFI_SUCCESS);
  EXPECT_EQ(PitAccesses(rig), 0u);
  EXPECT_EQ(rig.tscFrequency(), 2'400'000'000u);
}

}  // namespace
