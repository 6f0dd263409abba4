// BoardSmm's start-up: the constructors, the SMRAM map, the fatal stops, the
// start outside SMM, IsInSmram and the two relayed notifications.
#include <gtest/gtest.h>

#include <type_traits>

#include "platform/efi/efi_guids.h"
#include "tests/smm/smm_test_support.h"

namespace smm_lifecycle_tests {

using namespace board_smm;
using smm_testing::CallbackCall;
using smm_testing::callbackCalls;
using smm_testing::SmmRig;

// The firmware calls the entry point and both notification functions through pointers of these
// types, so any difference in signature or calling convention has to stop the build.
static_assert(
    std::is_same_v<decltype(&BoardSmmModuleEntry), efi::EFI_STATUS(EFIAPI*)(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*)>);
static_assert(std::is_same_v<decltype(&SwValueNotifyA0), efi::EFI_MM_NOTIFY_FN>);
static_assert(std::is_same_v<decltype(&SwValueNotifyA1), efi::EFI_MM_NOTIFY_FN>);

// One start-up fault with the state in which the module must stop. The pointer to member selects
// the flag to set, so a single test body serves all faults, and the two counts show how far
// start-up had come.
struct HaltCase {
  const char* name;
  bool sim::SmmFaults::*fault;
  uint8_t code;
  size_t sxRegistrations;  // how far the hub got before the stop
  size_t notifications;    // of each relayed GUID
};

void PrintTo(const HaltCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmHalt : public ::testing::TestWithParam<HaltCase> {};

// The start is run so that it can end without the entry point returning, and completed is then
// false. Exactly one POST code is expected: a second one would mean that the module went on after
// its first stop.
TEST_P(BoardSmmHalt, WritesItsCodeAndNeverReturns) {
  const HaltCase& c = GetParam();
  sim::SmmConfig config;
  config.faults.*c.fault = true;
  SmmRig rig(config);
  // This CMOS value turns on the pad-70 path. Without it no GPI would be registered in any case,
  // and the check for 0 registrations below would prove nothing about the order.
  rig->cmos().setByte(0xF6, 0x86);

  const sim::StackRun run = rig.start();

  EXPECT_FALSE(run.completed);
  EXPECT_EQ(rig->haltCode(), c.code);
  ASSERT_EQ(rig->postCodes().codes().size(), 1u) << "the code is the only report";
  EXPECT_EQ(rig->postCodes().codes().back().value, c.code);
  EXPECT_EQ(rig->postCodes().codes().back().port, 0x80);
  EXPECT_EQ(rig->postCodes().codes().back().width, 1);
  EXPECT_EQ(rig.core().registrationsWith("sx"), c.sxRegistrations);
  EXPECT_EQ(rig.core().registrationsWith("gpi"), 0u) << "the telemetry pad is registered only after the hub";
  EXPECT_EQ(rig.core().notificationsFor(SW_VALUE_A0_NOTIFY_GUID), c.notifications);
  EXPECT_EQ(rig.core().notificationsFor(SW_VALUE_A1_NOTIFY_GUID), c.notifications);
}

using F = sim::SmmFaults;
// The counts trace the order of start-up. The first three faults stop it before any notification
// is registered. The four dispatch protocols are all located after the notifications and before
// the first sleep registration, hence 0 and 1. A refused sleep registration still leaves 0, while
// the power button comes after all five sleep types, so its failure shows 5. Two faults share code
// 0xF5.
INSTANTIATE_TEST_SUITE_P(
    Faults, BoardSmmHalt,
    ::testing::Values(HaltCase{"Base2Missing", &F::base2Missing, 0xF1, 0, 0},
                      HaltCase{"GetSmstFails", &F::getSmstFails, 0xF5, 0, 0},
                      HaltCase{"VariableMissing", &F::variableMissing, 0xF5, 0, 0},
                      HaltCase{"GpiDispatchMissing", &F::gpiDispatchMissing, 0xF7, 0, 1},
                      HaltCase{"SxDispatchMissing", &F::sxDispatchMissing, 0xF8, 0, 1},
                      HaltCase{"SwDispatchMissing", &F::swDispatchMissing, 0xF9, 0, 1},
                      HaltCase{"PowerButtonDispatchMissing", &F::powerButtonDispatchMissing, 0xFA, 0, 1},
                      HaltCase{"SxRegisterFails", &F::sxRegisterFails, 0xFC, 0, 1},
                      HaltCase{"PowerButtonRegisterFails", &F::powerButtonRegisterFails, 0xFE, 5, 1}),
    [](const ::testing::TestParamInfo<HaltCase>& info) { return std::string(info.param.name); });

// A complete start with two SMRAM ranges. The map must keep both ranges in the order given, and
// the single GPI registration comes from the pad-70 path that the CMOS byte turns on.
TEST(BoardSmmEntry, StartsInSmmAndRegistersItsHandlers) {
  sim::SmmConfig config;
  config.smram = {{0x000A0000, 0x00020000}, {0x7F000000, 0x01000000}};
  SmmRig rig(config);
  rig->cmos().setByte(0xF6, 0x86);

  const sim::StackRun run = rig.start();
  // Puts the stack use of the entry point into the test report; nothing is checked against it.
  RecordProperty("entryStackBytes", std::to_string(run.bytesUsed));

  ASSERT_TRUE(run.completed);
  EXPECT_EQ(rig.status(), efi::EFI_SUCCESS);
  EXPECT_TRUE(rig->postCodes().codes().empty());
  EXPECT_EQ(imageHandle, rig.core().imageHandle());
  EXPECT_EQ(systemTable, rig.core().systemTable());
  EXPECT_EQ(bootServices, rig.core().systemTable()->BootServices);
  EXPECT_EQ(runtimeServices, rig.core().systemTable()->RuntimeServices);
  EXPECT_EQ(smst, rig.core().smst());
  EXPECT_NE(smmBase2, nullptr);
  EXPECT_NE(smmVariable, nullptr);

  ASSERT_EQ(smramMap.count, 2u);
  EXPECT_EQ(smramMap.descriptors[0].CpuStart, 0x000A0000u);
  EXPECT_EQ(smramMap.descriptors[0].PhysicalSize, 0x00020000u);
  EXPECT_EQ(smramMap.descriptors[1].CpuStart, 0x7F000000u);
  EXPECT_EQ(smramMap.descriptors[1].PhysicalSize, 0x01000000u);

  EXPECT_EQ(rig.core().notificationsFor(SW_VALUE_A0_NOTIFY_GUID), 1u);
  EXPECT_EQ(rig.core().notificationsFor(SW_VALUE_A1_NOTIFY_GUID), 1u);
  EXPECT_EQ(rig.core().registrationsWith("sx"), 5u);
  EXPECT_EQ(rig.core().registrationsWith("power-button"), 1u);
  EXPECT_EQ(rig.core().registrationsWith("sw"), 0u) << "SW values come only through the notifications";
  EXPECT_EQ(rig.core().registrationsWith("gpi"), 1u);
}

// The CMOS byte is set so that the pad-70 path would run if the module went on. An empty bus log
// then proves that it stopped earlier. The entry point still returns EFI_SUCCESS, so being outside
// SMM is not treated as an error.
TEST(BoardSmmEntry, OutsideSmmDoesNothingAfterTheInSmmCall) {
  sim::SmmConfig config;
  config.faults.notInSmm = true;
  SmmRig rig(config);
  rig->cmos().setByte(0xF6, 0x86);

  const sim::StackRun run = rig.start();

  ASSERT_TRUE(run.completed);
  EXPECT_EQ(rig.status(), efi::EFI_SUCCESS);
  // The constructors ran, but found no SMST and so built no map.
  EXPECT_EQ(systemTable, rig.core().systemTable());
  EXPECT_EQ(bootServices, rig.core().systemTable()->BootServices);
  EXPECT_EQ(smst, nullptr);
  EXPECT_EQ(smramMap.count, 0u);
  EXPECT_TRUE(smm_testing::registerCalls.empty());
  EXPECT_EQ(rig.core().notificationsFor(SW_VALUE_A0_NOTIFY_GUID), 0u);
  EXPECT_EQ(rig.core().notificationsFor(SW_VALUE_A1_NOTIFY_GUID), 0u);
  EXPECT_TRUE(rig.board().bus().empty()) << "not even the CMOS mode byte is read";
  // Setting up the hub writes GPI_NUMBER_FREE into each entry. A plain 0 is therefore the
  // untouched state, not a registration for GPI 0.
  EXPECT_EQ(gpiNumbers[0].GpiNum, 0u) << "the hub was never set up";
}

// Each failure of the SMRAM map construction leaves the map unbuilt; the
// module still starts, and IsInSmram takes every address for SMRAM.
struct MapFaultCase {
  const char* name;
  bool sim::SmmFaults::*fault;
};

void PrintTo(const MapFaultCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmSmramMapFault : public ::testing::TestWithParam<MapFaultCase> {};

// The count is 0 both for a map that could not be built and for one built without ranges, so
// IsInSmram has to go by the built flag. Here it is FALSE and each address counts as SMRAM, even 0
// and the highest one. A caller that refuses SMRAM addresses thus refuses all of them.
TEST_P(BoardSmmSmramMapFault, StartsAnywayAndIsInSmramFailsClosed) {
  sim::SmmConfig config;
  config.faults.*GetParam().fault = true;
  SmmRig rig(config);
  rig->cmos().setByte(0xF6, 0x86);

  const sim::StackRun run = rig.start();

  ASSERT_TRUE(run.completed);
  EXPECT_EQ(rig.status(), efi::EFI_SUCCESS);
  EXPECT_EQ(smramMap.count, 0u);
  EXPECT_EQ(smramMap.built, efi::FALSE);
  EXPECT_EQ(smst, rig.core().smst());
  EXPECT_EQ(rig.core().registrationsWith("gpi"), 1u);
  for (uint64_t address : {uint64_t{0}, uint64_t{0x00100000}, uint64_t{0x7F000000}, ~uint64_t{0}}) {
    EXPECT_EQ(IsInSmram(address), efi::TRUE) << std::hex << address;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BoardSmmSmramMapFault,
                         ::testing::Values(MapFaultCase{"Access2Missing", &F::access2Missing},
                                           MapFaultCase{"CapabilitiesFail", &F::capabilitiesFail},
                                           MapFaultCase{"PoolFails", &F::poolFails}),
                         [](const ::testing::TestParamInfo<MapFaultCase>& info) {
                           return std::string(info.param.name);
                         });

struct SmramProbe {
  uint64_t address;
  bool inside;
};

// The ranges are what the platform reports as SMRAM, and the probes are addresses on and next to
// their edges with the expected answer.
struct IsInSmramCase {
  const char* name;
  std::vector<sim::SmramRange> ranges;
  std::vector<SmramProbe> probes;
};

void PrintTo(const IsInSmramCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmIsInSmram : public ::testing::TestWithParam<IsInSmramCase> {};

TEST_P(BoardSmmIsInSmram, Boundaries) {
  const IsInSmramCase& c = GetParam();
  sim::SmmConfig config;
  config.smram = c.ranges;
  SmmRig rig(config);
  ASSERT_TRUE(rig.start().completed);
  // Without this check, a map that was never built would answer TRUE for each address, and the
  // probes expected to be inside would pass without any search.
  ASSERT_EQ(smramMap.built, efi::TRUE);
  ASSERT_EQ(smramMap.count, c.ranges.size());
  for (const SmramProbe& probe : c.probes) {
    EXPECT_EQ(IsInSmram(probe.address), probe.inside ? efi::TRUE : efi::FALSE) << std::hex << probe.address;
  }
}

constexpr uint64_t S = 0x7F000000;
constexpr uint64_t N = 0x01000000;
constexpr uint64_t kTop = 0xFFFFFFFFFFFFF000;  // a range that ends at 2^64

// A range includes its start and excludes its end: 0x7F000000 with size 0x01000000 holds
// 0x7FFFFFFF but not 0x80000000. At the top of the address space, start plus size wraps to 0, so
// comparing an address with that sum would miss the whole range; the offset 0xFFF against the size
// 0x1000 still works. An empty range does not even hold its own start, and a map built with no
// range holds nothing, unlike a map that was not built.
INSTANTIATE_TEST_SUITE_P(
    Ranges, BoardSmmIsInSmram,
    ::testing::Values(
        IsInSmramCase{"OneRange", {{S, N}}, {{S, true}, {S + N - 1, true}, {S + N, false}, {S - 1, false}, {0, false}}},
        IsInSmramCase{"SecondRangeIsSearched",
                      {{0x000A0000, 0x20000}, {S, N}},
                      {{S, true}, {S + N - 1, true}, {0xBFFFF, true}, {0xC0000, false}, {S + N, false}}},
        IsInSmramCase{"RangeAtTheTopOfTheAddressSpace",
                      {{kTop, 0x1000}},
                      {{kTop, true}, {~uint64_t{0}, true}, {kTop - 1, false}, {0, false}, {0xFFF, false}}},
        IsInSmramCase{"EmptyRange", {{S, 0}}, {{S, false}, {S - 1, false}}},
        IsInSmramCase{"MapBuiltWithNoRange", {}, {{0, false}, {S, false}, {~uint64_t{0}, false}}}),
    [](const ::testing::TestParamInfo<IsInSmramCase>& info) { return std::string(info.param.name); });

// The two notifications relay to the SW path once per installation, when the
// SMI it happens in was raised by a write of the value to the SW SMI port.
struct NotifyCase {
  const char* name;
  const efi::EFI_GUID* guid;
  uint64_t value;
};

void PrintTo(const NotifyCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmSwValueNotify : public ::testing::TestWithParam<NotifyCase> {};

// Both values have a recorder, so a notification that relayed the wrong value would show in the
// records. The installation is done twice because the notification has to run for each one, not
// just for the first.
TEST_P(BoardSmmSwValueNotify, EachInstallationRunsTheSwPathForItsValue) {
  const NotifyCase& c = GetParam();
  SmmRig rig;
  ASSERT_TRUE(rig.start().completed);
  ASSERT_EQ(RegisterSwCallback(0xA0, smm_testing::kSwRecorders[0]), efi::EFI_SUCCESS);
  ASSERT_EQ(RegisterSwCallback(0xA1, smm_testing::kSwRecorders[1]), efi::EFI_SUCCESS);
  const auto value = static_cast<uint8_t>(c.value);

  uint64_t interface = 0;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig.core().installDuring(*c.guid, &interface, [&] { rig.core().raiseSwSmi(value, 1); }));
  }
  // The other value's SMI runs nothing, nor does an install in an SMI of its own.
  ASSERT_TRUE(rig.core().installDuring(*c.guid, &interface, [&] { rig.core().raiseSwSmi(value ^ 0x01, 1); }));
  rig.core().installProtocol(*c.guid, &interface);

  // Only the two installations in the loop leave records. For A1 these are recorder 1 with 0xA1,
  // twice.
  const int id = c.value == 0xA0 ? 0 : 1;
  EXPECT_EQ(callbackCalls, (std::vector<CallbackCall>{{'s', id, c.value, 0}, {'s', id, c.value, 0}}));
}

INSTANTIATE_TEST_SUITE_P(Guids, BoardSmmSwValueNotify,
                         ::testing::Values(NotifyCase{"A0", &SW_VALUE_A0_NOTIFY_GUID, 0xA0},
                                           NotifyCase{"A1", &SW_VALUE_A1_NOTIFY_GUID, 0xA1}),
                         [](const ::testing::TestParamInfo<NotifyCase>& info) { return std::string(info.param.name); });

}  // namespace smm_lifecycle_tests
