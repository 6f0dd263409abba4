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

}  // namespace
