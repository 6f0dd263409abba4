// The SMI callback hub: registration limits, lazy GPI registration with the
// dispatcher, and the fan-out of GPI, SW, sleep-type and power-button SMIs.
#include <gtest/gtest.h>

#include <tuple>

#include "platform/efi/efi_guids.h"
#include "tests/smm/smm_test_support.h"

namespace smi_hub_tests {

using namespace board_smm;
using smm_testing::CallbackCall;
using smm_testing::callbackCalls;
using smm_testing::kGpiRecorders;
using smm_testing::kPowerButtonRecorders;
using smm_testing::kSwRecorders;
using smm_testing::kSxRecorders;
using smm_testing::SmmRig;
using Calls = std::vector<CallbackCall>;

// The dispatchers call these handlers through plain function pointers, so the types are compared
// exactly, with the calling convention and the constness of each parameter included. A changed
// signature stops the build here.
static_assert(std::is_same_v<decltype(&GpiDispatchHandler), efi::EFI_MM_HANDLER_ENTRY_POINT>);
static_assert(std::is_same_v<decltype(&SwDispatchHandler), efi::EFI_MM_HANDLER_ENTRY_POINT>);
static_assert(std::is_same_v<decltype(&SxDispatchHandler), efi::EFI_MM_HANDLER_ENTRY_POINT>);
static_assert(std::is_same_v<decltype(&PowerButtonDispatchHandler), efi::EFI_MM_HANDLER_ENTRY_POINT>);

// A started module with the pad-70 path off, so that the hub starts empty.
class BoardSmmHub : public ::testing::Test {
 protected:
  // The configuration goes into the rig before the module starts, so a derived fixture can switch
  // on a fault that is already in force during start-up. The default argument lets TEST_F
  // construct this fixture without arguments.
  explicit BoardSmmHub(sim::SmmConfig config = {}) : rig_(std::move(config)) {}
  // A fatal failure here keeps the test body from running. The two checks are separate because
  // completed says that the entry point returned at all, while status() is the value it returned.
  void SetUp() override {
    ASSERT_TRUE(rig_.start().completed);
    ASSERT_EQ(rig_.status(), efi::EFI_SUCCESS);
  }

  static std::vector<smm_testing::RegisterCall> registrationsWith(const std::string& dispatcher) {
    return smm_testing::RegisterCallsTo(dispatcher);
  }

  // The result of padOfGpi is dereferenced unchecked, so pass only a number that has a pad in the
  // simulated core, such as 70 or 19. A number like 5000 has none.
  void raiseGpi(uint64_t gpi) { rig_.core().raisePadEvent(*rig_.core().padOfGpi(gpi)); }

  SmmRig rig_;
};

// Free entries hold a marker, not zero, because 0 is a usable GPI number and 0x00 a usable SW
// value; other tests here register both. Callback slots use nullptr instead. No GPI registration
// exists yet, since the hub asks the dispatcher only when the first callback for a number arrives.
TEST_F(BoardSmmHub, StartsWithEveryTableEmpty) {
  for (const auto& entry : gpiNumbers) EXPECT_EQ(entry.GpiNum, GPI_NUMBER_FREE);
  for (uint64_t value : swValues) EXPECT_EQ(value, SW_VALUE_FREE);
  for (const auto& row : gpiCallbacks) {
    for (GpiCallback slot : row) EXPECT_EQ(slot, nullptr);
  }
  EXPECT_TRUE(registrationsWith("gpi").empty());
}

// The first call claims entry 0 for GPI 70 and registers it with the dispatcher. The second finds
// 70 in the table and only fills slot 1 of the same row.
TEST_F(BoardSmmHub, TwoCallbacksForOneGpiShareARowAndOneRegistration) {
  EXPECT_EQ(RegisterGpiCallback(70, kGpiRecorders[0]), efi::EFI_SUCCESS);
  EXPECT_EQ(RegisterGpiCallback(70, kGpiRecorders[1]), efi::EFI_SUCCESS);

  EXPECT_EQ(gpiNumbers[0].GpiNum, 70u);
  EXPECT_EQ(gpiCallbacks[0][0], kGpiRecorders[0]);
  EXPECT_EQ(gpiCallbacks[0][1], kGpiRecorders[1]);
  EXPECT_EQ(gpiCallbacks[0][2], nullptr);
  const auto gpi = registrationsWith("gpi");
  ASSERT_EQ(gpi.size(), 1u);
  EXPECT_EQ(gpi[0].handler, &GpiDispatchHandler);
  // The dispatcher is given the address of the table entry, not a copy of the number, so an entry
  // has to stay in place and keep its number once it is registered.
  EXPECT_EQ(gpi[0].context, &gpiNumbers[0]) << "the entry itself is the registration context";

  raiseGpi(70);
  // Each record holds a letter for the kind of SMI, the index of the recorder that ran, and the
  // number it was given. Recorder 0 before recorder 1 shows that a row runs in the order of
  // registration.
  EXPECT_EQ(callbackCalls, (Calls{{'g', 0, 70, 0}, {'g', 1, 70, 0}}));
}

// Slots 0 to 9 take ten callbacks, and recorder 10 is the eleventh. A full row must not spill into
// a second entry for the same number, so entry 1 stays free and the dispatcher still has one
// registration. The event then runs exactly the ten accepted callbacks.
TEST_F(BoardSmmHub, TheEleventhCallbackOfAGpiIsRefused) {
  for (size_t i = 0; i < GPI_CALLBACKS_PER_NUMBER; ++i) {
    ASSERT_EQ(RegisterGpiCallback(70, kGpiRecorders[i]), efi::EFI_SUCCESS) << i;
  }
  EXPECT_EQ(RegisterGpiCallback(70, kGpiRecorders[10]), efi::EFI_OUT_OF_RESOURCES);

  for (size_t i = 0; i < GPI_CALLBACKS_PER_NUMBER; ++i) EXPECT_EQ(gpiCallbacks[0][i], kGpiRecorders[i]);
  EXPECT_EQ(gpiNumbers[1].GpiNum, GPI_NUMBER_FREE);
  EXPECT_EQ(registrationsWith("gpi").size(), 1u);

  raiseGpi(70);
  Calls expected;
  for (int i = 0; i < 10; ++i) expected.push_back({'g', i, 70, 0});
  EXPECT_EQ(callbackCalls, expected);
}

// Entries are claimed from the front, so GPI 0 to 19 land in the entries of the same index, and
// row 19 belongs to GPI 19. GPI 70 then finds no free entry and is refused before the dispatcher
// is asked, which is why the count stays at 20. A full table blocks new numbers only: GPI 19 still
// has free slots in its row.
TEST_F(BoardSmmHub, TheTwentyFirstGpiNumberIsRefused) {
  for (uint64_t gpi = 0; gpi < GPI_TABLE_SIZE; ++gpi) {
    ASSERT_EQ(RegisterGpiCallback(gpi, kGpiRecorders[gpi]), efi::EFI_SUCCESS) << gpi;
  }
  EXPECT_EQ(RegisterGpiCallback(70, kGpiRecorders[20]), efi::EFI_OUT_OF_RESOURCES);

  for (uint64_t gpi = 0; gpi < GPI_TABLE_SIZE; ++gpi) EXPECT_EQ(gpiNumbers[gpi].GpiNum, gpi);
  EXPECT_EQ(registrationsWith("gpi").size(), 20u);
  // A number already known still takes more callbacks.
  EXPECT_EQ(RegisterGpiCallback(19, kGpiRecorders[21]), efi::EFI_SUCCESS);
  EXPECT_EQ(gpiCallbacks[19][1], kGpiRecorders[21]);
  raiseGpi(19);
  EXPECT_EQ(callbackCalls, (Calls{{'g', 19, 19, 0}, {'g', 21, 19, 0}}));
}

TEST_F(BoardSmmHub, BadArgumentsChangeNothing) {
  ASSERT_EQ(RegisterGpiCallback(70, kGpiRecorders[0]), efi::EFI_SUCCESS);
  // std::to_array copies the plain arrays. The tables are live globals, so a reference would
  // follow any change and the comparison below would prove nothing.
  const auto numbersBefore = std::to_array(gpiNumbers);
  const auto rowBefore = std::to_array(gpiCallbacks[0]);

  // A null callback is refused both for a number that has a row and for one that has none. In the
  // second case 71 must not claim entry 1, or an entry would be used up without a callback.
  EXPECT_EQ(RegisterGpiCallback(70, nullptr), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterGpiCallback(71, nullptr), efi::EFI_INVALID_PARAMETER);
  // The free marker is no GPI number: its callback would pass to the next number given that entry.
  EXPECT_EQ(RegisterGpiCallback(GPI_NUMBER_FREE, kGpiRecorders[1]), efi::EFI_INVALID_PARAMETER);

  for (size_t i = 0; i < GPI_TABLE_SIZE; ++i) EXPECT_EQ(gpiNumbers[i].GpiNum, numbersBefore[i].GpiNum);
  EXPECT_EQ(std::to_array(gpiCallbacks[0]), rowBefore);
  EXPECT_EQ(gpiCallbacks[1][0], nullptr);
  EXPECT_EQ(registrationsWith("gpi").size(), 1u);
}

// The handler is called directly with contexts built here. GPI_NUMBER_FREE is the tricky number,
// since the unused entries hold that very value, and the handler must still call nothing for it.
// The last call passes a local context with 70 and reaches the row, so the lookup goes by the
// number in the context and not by the address of the context.
TEST_F(BoardSmmHub, AGpiEventForANumberNotInTheTableCallsNothing) {
  ASSERT_EQ(RegisterGpiCallback(70, kGpiRecorders[0]), efi::EFI_SUCCESS);
  for (uint64_t number : {uint64_t{71}, uint64_t{0}, GPI_NUMBER_FREE}) {
    const efi::EFI_SMM_GPI_REGISTER_CONTEXT context{number};
    EXPECT_EQ(GpiDispatchHandler(nullptr, &context, nullptr, nullptr), efi::EFI_SUCCESS);
  }
  EXPECT_TRUE(callbackCalls.empty());
  const efi::EFI_SMM_GPI_REGISTER_CONTEXT context{70};
  GpiDispatchHandler(nullptr, &context, nullptr, nullptr);
  EXPECT_EQ(callbackCalls, (Calls{{'g', 0, 70, 0}}));
}

// A null context ends each handler that reads one, before anything is called,
// even in an SMI whose save state would match the SW value.
TEST_F(BoardSmmHub, HandlersReturnAtOnceOnANullContext) {
  ASSERT_EQ(RegisterGpiCallback(70, kGpiRecorders[0]), efi::EFI_SUCCESS);
  // The value 0x00 is chosen on purpose: a handler that took a null context for value zero would
  // find this row and a matching save state, and the recorder would run.
  ASSERT_EQ(RegisterSwCallback(0x00, kSwRecorders[0]), efi::EFI_SUCCESS);
  ASSERT_EQ(RegisterSxCallback(1, kSxRecorders[0]), efi::EFI_SUCCESS);

  rig_.duringSwSmi(0x00, 0, [] {
    EXPECT_EQ(GpiDispatchHandler(nullptr, nullptr, nullptr, nullptr), efi::EFI_SUCCESS);
    EXPECT_EQ(SwDispatchHandler(nullptr, nullptr, nullptr, nullptr), efi::EFI_SUCCESS);
    EXPECT_EQ(SxDispatchHandler(nullptr, nullptr, nullptr, nullptr), efi::EFI_SUCCESS);
  });
  EXPECT_TRUE(callbackCalls.empty());
  // The same SMI with the value as context does reach the callback.
  rig_.duringSwSmi(0x00, 0, [] {
    // The SW handler reads its context as a pointer to a UINTN. A local is enough, because the
    // handler runs to its end inside this call.
    const efi::UINTN value = 0x00;
    SwDispatchHandler(nullptr, &value, nullptr, nullptr);
  });
  EXPECT_EQ(callbackCalls, (Calls{{'s', 0, 0x00, 0}}));
}

// One way in which the GPI dispatcher refuses a registration: by the injected fault, or because
// the number has no pad. The status is what the dispatcher returns and what RegisterGpiCallback
// must pass on unchanged.
struct DispatcherFailureCase {
  const char* name;
  bool gpiRegisterFails;
  uint64_t gpi;
  efi::EFI_STATUS status;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure, where it would otherwise print the bytes of the struct.
void PrintTo(const DispatcherFailureCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmHubDispatcherFailure : public ::testing::TestWithParam<DispatcherFailureCase> {};

// The hub fills the entry and slot 0 before it asks the dispatcher, and leaves them filled when
// the dispatcher refuses. With GPI 70 and the fault on, the first call returns
// EFI_OUT_OF_RESOURCES, yet entry 0 holds 70. The second call finds that entry and returns
// EFI_SUCCESS, which therefore says only that the callback joined the row.
TEST_P(BoardSmmHubDispatcherFailure, ReturnsTheDispatchersErrorAndKeepsTheEntry) {
  const DispatcherFailureCase& c = GetParam();
  sim::SmmConfig config;
  config.faults.gpiRegisterFails = c.gpiRegisterFails;
  SmmRig rig(config);
  ASSERT_TRUE(rig.start().completed);

  EXPECT_EQ(RegisterGpiCallback(c.gpi, kGpiRecorders[0]), c.status);
  EXPECT_EQ(gpiNumbers[0].GpiNum, c.gpi);
  EXPECT_EQ(gpiCallbacks[0][0], kGpiRecorders[0]);
  // This counts the registrations the core accepted, so it is 0 here, while RegisterCallsTo below
  // also lists refused attempts and has one.
  EXPECT_EQ(rig.core().registrationsWith("gpi"), 0u);

  // The number is known now: the next callback joins its row without the dispatcher.
  EXPECT_EQ(RegisterGpiCallback(c.gpi, kGpiRecorders[1]), efi::EFI_SUCCESS);
  EXPECT_EQ(gpiCallbacks[0][1], kGpiRecorders[1]);
  EXPECT_EQ(gpiNumbers[1].GpiNum, GPI_NUMBER_FREE);
  const auto calls = smm_testing::RegisterCallsTo("gpi");
  ASSERT_EQ(calls.size(), 1u) << "the dispatcher was asked once";
  EXPECT_EQ(calls[0].context, &gpiNumbers[0]);
  EXPECT_EQ(calls[0].status, c.status);
}

// The second case leaves the fault off, so its error comes from the core's own check of number
// 5000. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Dispatcher, BoardSmmHubDispatcherFailure,
    ::testing::Values(DispatcherFailureCase{"RegisterRefused", true, 70, efi::EFI_OUT_OF_RESOURCES},
                      DispatcherFailureCase{"NoSuchPad", false, 5000, efi::EFI_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<DispatcherFailureCase>& info) { return std::string(info.param.name); });

// --- SW values -------------------------------------------------------------

// Counts the SW handler's look-ups of the SMM CPU protocol through the SMST.
efi::EFI_MM_LOCATE_PROTOCOL realLocate = nullptr;
// Tells how far the SW handler got: 0 means it stopped at its own table, 1 that it went on to ask
// for the save states. It is a global because the hook is a plain function pointer and cannot
// carry state.
int cpuProtocolLookups = 0;
// Passes each call on unchanged, so the module behaves as it would without the hook. The null
// check comes first because the GUID is dereferenced for the comparison.
efi::EFI_STATUS EFIAPI CountingLocate(const efi::EFI_GUID* protocol, efi::VOID* registration, efi::VOID** interface) {
  if (protocol != nullptr && efi::SameGuid(*protocol, efi::EFI_SMM_CPU_PROTOCOL_GUID)) ++cpuProtocolLookups;
  return realLocate(protocol, registration, interface);
}

class BoardSmmHubSw : public BoardSmmHub {
 protected:
  explicit BoardSmmHubSw(sim::SmmConfig config = {}) : BoardSmmHub(std::move(config)) {}
  // The order matters. The hook goes in after the module has started, so look-ups made during
  // start-up are not counted. The real pointer is saved before it is overwritten, since
  // CountingLocate would otherwise call itself without end. The counter is reset because globals
  // outlive a single test in the same process.
  void SetUp() override {
    BoardSmmHub::SetUp();
    realLocate = rig_.core().smst()->MmLocateProtocol;
    rig_.core().smst()->MmLocateProtocol = &CountingLocate;
    cpuProtocolLookups = 0;
  }
  // TearDown runs before the fixture is destroyed, so rig_ and its SMST still exist when the
  // pointer is put back.
  void TearDown() override { rig_.core().smst()->MmLocateProtocol = realLocate; }

  // Another driver installs the protocol relayed to 0xA0 while it handles a
  // SW SMI: its notification sees that SMI's save state.
  void installA0DuringSwSmi(uint8_t value, unsigned cpu) {
    uint64_t interface = 0;
    ASSERT_TRUE(
        rig_.core().installDuring(SW_VALUE_A0_NOTIFY_GUID, &interface, [&] { rig_.core().raiseSwSmi(value, cpu); }));
  }
};

// The handler searches its table before it looks at any processor. The SMI does carry 0xA0, but
// first the table is empty and then it holds only 0xA1, so both times the count of protocol
// look-ups stays at 0.
TEST_F(BoardSmmHubSw, AValueNotInTheTableCallsNothingAndLooksUpNoCpuProtocol) {
  installA0DuringSwSmi(0xA0, 0);
  EXPECT_TRUE(callbackCalls.empty());
  EXPECT_EQ(cpuProtocolLookups, 0);

  ASSERT_EQ(RegisterSwCallback(0xA1, kSwRecorders[0]), efi::EFI_SUCCESS);
  installA0DuringSwSmi(0xA0, 0);
  EXPECT_TRUE(callbackCalls.empty());
  EXPECT_EQ(cpuProtocolLookups, 0);
}

// Which SMI the protocol is installed in, and what the processors hold.
enum class InstallSmi { OwnSmi, SwSmi, GpiSmi, PowerButton };

// The fields apply in the order they are listed: held registers first, then the optional earlier
// SW SMI, then the SMI that contains the installation. The value and processor are read only for
// InstallSmi::SwSmi, and the other cases leave them at 0.
struct SwSourceCase {
  const char* name;
  std::vector<std::pair<unsigned, sim::CpuRegisters>> registers;  // what processors hold
  bool swSmiBefore;  // processor 1 wrote 0xA0 to the SW SMI port in an earlier SMI
  InstallSmi smi;
  uint8_t swValue;  // for a SW SMI: the value, and the processor that wrote it
  unsigned swCpu;
  bool called;
};

void PrintTo(const SwSourceCase& c, std::ostream* os) { *os << c.name; }

class BoardSmmHubSwSource : public BoardSmmHubSw, public ::testing::WithParamInterface<SwSourceCase> {};

// Two recorders share the row for 0xA0, so a match must run the whole row, and a mismatch none of
// it. The handler looks up the CPU protocol in each case, because 0xA0 is in the table; only the
// save states decide what follows.
TEST_P(BoardSmmHubSwSource, CallsOnlyWhenTheCurrentSmisSaveStateShowsTheValueOnPortB2) {
  const SwSourceCase& c = GetParam();
  ASSERT_EQ(RegisterSwCallback(0xA0, kSwRecorders[0]), efi::EFI_SUCCESS);
  ASSERT_EQ(RegisterSwCallback(0xA0, kSwRecorders[1]), efi::EFI_SUCCESS);
  for (const auto& [cpu, registers] : c.registers) rig_.core().setRegisters(cpu, registers);
  // This SMI comes without a protocol installation, so it does not run the SW handler and adds
  // nothing to the look-up count checked below.
  if (c.swSmiBefore) rig_.core().raiseSwSmi(0xA0, 1);
  // Taken after the earlier SW SMI, so that the check below counts only the SMI of the
  // installation.
  const size_t smisBefore = rig_.core().smis().size();

  uint64_t interface = 0;
  sim::SmmCore& core = rig_.core();
  const auto pad70 = *core.padOfGpi(TELEMETRY_PAD_NUMBER);
  // A bare installProtocol brings an SMI of its own, while installDuring wraps the installation in
  // the SMI that the lambda raises. Either way the count must grow by exactly one.
  if (c.smi == InstallSmi::OwnSmi) {
    core.installProtocol(SW_VALUE_A0_NOTIFY_GUID, &interface);
  } else {
    ASSERT_TRUE(core.installDuring(SW_VALUE_A0_NOTIFY_GUID, &interface, [&] {
      if (c.smi == InstallSmi::SwSmi) core.raiseSwSmi(c.swValue, c.swCpu);
      if (c.smi == InstallSmi::PowerButton) core.pressPowerButton();
      if (c.smi == InstallSmi::GpiSmi) {
        core.enableGpiSmi(pad70);  // as the installing driver's registration for the pad does
        core.raisePadEvent(pad70);
      }
    }));
  }

  ASSERT_EQ(core.smis().size(), smisBefore + 1) << "one SMI, with the notification in it";
  EXPECT_EQ(cpuProtocolLookups, 1);
  EXPECT_EQ(callbackCalls, c.called ? (Calls{{'s', 0, 0xA0, 0}, {'s', 1, 0xA0, 0}}) : Calls{});
}

using Registers = sim::CpuRegisters;
// A match needs one processor with 0xA0 in the low byte of RAX and 0xB2 in the low 16 bits of RDX.
// RDX 0xB200 fails, as all 16 bits count, while RAX 0x123456A0 would pass, as its upper bits do
// not. Processor 0 with port 0xB3 does not end the search, so processor 2 is still found. The
// power-button case with held 0xA0 and 0xB2 is called: the handler judges by the registers, not by
// the kind of SMI.
INSTANTIATE_TEST_SUITE_P(
    SaveStates, BoardSmmHubSwSource,
    ::testing::Values(
        SwSourceCase{"AnSmiOfItsOwnHasNoSource", {}, false, InstallSmi::OwnSmi, 0, 0, false},
        SwSourceCase{"SwSmiOfTheValue", {}, false, InstallSmi::SwSmi, 0xA0, 0, true},
        SwSourceCase{"SwSmiOfTheValueFromTheLastProcessor", {}, false, InstallSmi::SwSmi, 0xA0, 3, true},
        SwSourceCase{"SwSmiOfAnotherValue", {}, false, InstallSmi::SwSmi, 0xA1, 1, false},
        SwSourceCase{"GpiSmiAfterASwSmiOfTheValue", {}, true, InstallSmi::GpiSmi, 0, 0, false},
        SwSourceCase{"PowerButtonAfterASwSmiOfTheValue", {}, true, InstallSmi::PowerButton, 0, 0, false},
        SwSourceCase{"HeldRdxB3IsNotTheSwPort", {{1, Registers{0xA0, 0xB3}}}, false, InstallSmi::GpiSmi, 0, 0, false},
        SwSourceCase{
            "HeldRdxB2LooksLikeTheSource", {{2, Registers{0xA0, 0xB2}}}, false, InstallSmi::PowerButton, 0, 0, true},
        SwSourceCase{"PortInTheHighByteOfRdx", {{1, Registers{0xA0, 0xB200}}}, false, InstallSmi::GpiSmi, 0, 0, false},
        SwSourceCase{
            "FirstMatchOnALaterProcessor", {{0, Registers{0xA0, 0xB3}}}, false, InstallSmi::SwSmi, 0xA0, 2, true},
        SwSourceCase{
            "OnlyTheLowByteOfRaxCounts", {{1, Registers{0x1234'5600, 0}}}, false, InstallSmi::SwSmi, 0xA0, 1, true},
        SwSourceCase{
            "OnlyTheLow16BitsOfRdxCount", {{1, Registers{0, 0x7'7700'0000}}}, false, InstallSmi::SwSmi, 0xA0, 1, true}),
    [](const ::testing::TestParamInfo<SwSourceCase>& info) { return std::string(info.param.name); });

class BoardSmmHubSwWithoutCpuProtocol : public BoardSmmHubSw {
 protected:
  BoardSmmHubSwWithoutCpuProtocol() : BoardSmmHubSw(WithoutCpu()) {}
  // Static because it runs in the constructor's initializer list, before the base class and its
  // rig exist.
  static sim::SmmConfig WithoutCpu() {
    sim::SmmConfig config;
    config.faults.cpuProtocolMissing = true;
    return config;
  }
};

// The module starts normally without this protocol, since it is looked up only when a known value
// arrives. The failed look-up counts as no match: even a genuine SW SMI of 0xA0 runs nothing.
TEST_F(BoardSmmHubSwWithoutCpuProtocol, CallsNothing) {
  ASSERT_EQ(RegisterSwCallback(0xA0, kSwRecorders[0]), efi::EFI_SUCCESS);
  installA0DuringSwSmi(0xA0, 0);
  EXPECT_EQ(cpuProtocolLookups, 1);
  EXPECT_TRUE(callbackCalls.empty());
}

TEST_F(BoardSmmHub, SwRegistrationLimits) {
  EXPECT_EQ(RegisterSwCallback(0xA0, nullptr), efi::EFI_INVALID_PARAMETER);
  // Only the low byte of RAX is compared: a larger value could never be raised.
  EXPECT_EQ(RegisterSwCallback(0x100, kSwRecorders[0]), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterSwCallback(SW_VALUE_FREE, kSwRecorders[0]), efi::EFI_INVALID_PARAMETER);
  for (uint64_t value : swValues) ASSERT_EQ(value, SW_VALUE_FREE);

  // 0xFF is the largest value accepted. It fills its row and takes entry 0, and the refused
  // callback must not open a second entry.
  for (size_t i = 0; i < SW_CALLBACKS_PER_VALUE; ++i) {
    ASSERT_EQ(RegisterSwCallback(0xFF, kSwRecorders[i]), efi::EFI_SUCCESS) << i;
  }
  EXPECT_EQ(RegisterSwCallback(0xFF, kSwRecorders[10]), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(swValues[0], 0xFFu);
  EXPECT_EQ(swValues[1], SW_VALUE_FREE);

  // Starts at 1 because 0xFF already holds entry 0. Each value then lands in the entry of its own
  // index, and the table is full when 0x80 is tried.
  for (uint64_t value = 1; value < SW_TABLE_SIZE; ++value) {
    ASSERT_EQ(RegisterSwCallback(value, kSwRecorders[0]), efi::EFI_SUCCESS) << value;
  }
  EXPECT_EQ(RegisterSwCallback(0x80, kSwRecorders[0]), efi::EFI_OUT_OF_RESOURCES);
  for (size_t i = 1; i < SW_TABLE_SIZE; ++i) EXPECT_EQ(swValues[i], i);
  EXPECT_EQ(rig_.core().registrationsWith("sw"), 0u) << "the hub registers nothing with the SW dispatcher";
}

// --- Sleep types -------------------------------------------------------------

TEST_F(BoardSmmHub, RegistersOneSxHandlerPerSleepTypeOnEntry) {
  // The registrations come in the order of sleep types 1 to 5, hence the index type - 1. The
  // contexts are read here through the stored pointers, after the entry point has returned, so
  // they must lie in storage that outlasts it.
  const auto sx = registrationsWith("sx");
  ASSERT_EQ(sx.size(), 5u);
  for (uint32_t type = 1; type <= 5; ++type) {
    EXPECT_EQ(sx[type - 1].handler, &SxDispatchHandler);
    const auto* context = static_cast<const efi::EFI_SMM_SX_REGISTER_CONTEXT*>(sx[type - 1].context);
    EXPECT_EQ(context->Type, type);
    EXPECT_EQ(context->Phase, efi::SxEntry);
  }
  const auto button = registrationsWith("power-button");
  ASSERT_EQ(button.size(), 1u);
  EXPECT_EQ(button[0].handler, &PowerButtonDispatchHandler);
  EXPECT_EQ(static_cast<const efi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT*>(button[0].context)->Phase,
            efi::EfiPowerButtonEntry);
}

// Each type gets the recorder of its own index, and type 3 also gets recorder 6. The list is
// cleared before each sleep, so a callback from a neighbouring row would show up as an extra
// record. For type 3 the expected records are recorder 3 and then recorder 6, both with type 3.
TEST_F(BoardSmmHub, EachSleepTypeWalksItsOwnRow) {
  for (int type = 1; type <= 5; ++type) {
    ASSERT_EQ(RegisterSxCallback(static_cast<uint64_t>(type), kSxRecorders[type]), efi::EFI_SUCCESS);
  }
  ASSERT_EQ(RegisterSxCallback(3, kSxRecorders[6]), efi::EFI_SUCCESS);

  for (uint32_t type = 1; type <= 5; ++type) {
    callbackCalls.clear();
    rig_.core().enterSleep(type);
    const Calls expected = type == 3 ? Calls{{'x', 3, 3, 0}, {'x', 6, 3, 0}} : Calls{{'x', int(type), type, 0}};
    EXPECT_EQ(callbackCalls, expected) << "S" << type;
  }
}

// All five rows are filled first, so that a wrong row index would call something. Type 0 is the
// critical value: rows are indexed by type - 1, which would fall before the table. Registration
// applies the same limits, and the refused null callback leaves slot 1 of type 3's row empty.
TEST_F(BoardSmmHub, SleepTypesOutsideOneToFiveCallNothing) {
  for (uint64_t type = 1; type <= 5; ++type) ASSERT_EQ(RegisterSxCallback(type, kSxRecorders[type]), efi::EFI_SUCCESS);
  for (efi::EFI_SLEEP_TYPE type : {efi::SxS0, efi::EfiMaximumSleepType, static_cast<efi::EFI_SLEEP_TYPE>(0xFFFFFFFF)}) {
    const efi::EFI_SMM_SX_REGISTER_CONTEXT context{type, efi::SxEntry};
    EXPECT_EQ(SxDispatchHandler(nullptr, &context, nullptr, nullptr), efi::EFI_SUCCESS);
  }
  EXPECT_TRUE(callbackCalls.empty());

  EXPECT_EQ(RegisterSxCallback(0, kSxRecorders[0]), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterSxCallback(6, kSxRecorders[0]), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(RegisterSxCallback(3, nullptr), efi::EFI_INVALID_PARAMETER);
  EXPECT_EQ(sxCallbacks[2][1], nullptr);
}

// A full row has no null slot at its end, so the walk must also stop at the size of the row. All
// twenty callbacks have to run once, in order, and nothing after them.
TEST_F(BoardSmmHub, ASleepTypeRowHoldsTwentyCallbacks) {
  for (size_t i = 0; i < SX_CALLBACKS_PER_TYPE; ++i) {
    ASSERT_EQ(RegisterSxCallback(5, kSxRecorders[i]), efi::EFI_SUCCESS) << i;
  }
  EXPECT_EQ(RegisterSxCallback(5, kSxRecorders[20]), efi::EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(sxCallbacks[4][SX_CALLBACKS_PER_TYPE - 1], kSxRecorders[19]);

  rig_.core().enterSleep(5);
  Calls expected;
  for (int i = 0; i < 20; ++i) expected.push_back({'x', i, 5, 0});
  EXPECT_EQ(callbackCalls, expected);
}

// Rows fill without gaps, so a walk ends at the first empty slot.
TEST_F(BoardSmmHub, AWalkStopsAtTheFirstEmptySlot) {
  // The slots are written directly because registration cannot leave a gap. Row 1 belongs to sleep
  // type 2. With slot 1 empty, the recorder in slot 2 must stay silent, for sleep types and for
  // the power button alike.
  sxCallbacks[1][0] = kSxRecorders[0];
  sxCallbacks[1][2] = kSxRecorders[2];
  powerButtonCallbacks[0] = kPowerButtonRecorders[0];
  powerButtonCallbacks[2] = kPowerButtonRecorders[2];
  rig_.core().enterSleep(2);
  rig_.core().pressPowerButton();
  EXPECT_EQ(callbackCalls, (Calls{{'x', 0, 2, 0}, {'p', 0, 0, 0}}));
}

// --- Power button ------------------------------------------------------------

TEST_F(BoardSmmHub, EachPowerButtonSmiWalksTheList) {
  rig_.core().pressPowerButton();
  EXPECT_TRUE(callbackCalls.empty()) << "an empty list calls nothing";

  EXPECT_EQ(RegisterPowerButtonCallback(nullptr), efi::EFI_INVALID_PARAMETER);
  ASSERT_EQ(RegisterPowerButtonCallback(kPowerButtonRecorders[0]), efi::EFI_SUCCESS);
  ASSERT_EQ(RegisterPowerButtonCallback(kPowerButtonRecorders[1]), efi::EFI_SUCCESS);
  rig_.core().pressPowerButton();
  rig_.core().pressPowerButton();
  EXPECT_EQ(callbackCalls, (Calls{{'p', 0, 0, 0}, {'p', 1, 0, 0}, {'p', 0, 0, 0}, {'p', 1, 0, 0}}));
  EXPECT_EQ(rig_.core().registrationsWith("power-button"), 1u) << "registering callbacks registers no handler";
}

// The list takes ten callbacks and refuses recorder 10. The press then walks a list without an
// empty slot, so its size has to end the walk.
TEST_F(BoardSmmHub, TheEleventhPowerButtonCallbackIsRefused) {
  for (size_t i = 0; i < POWER_BUTTON_CALLBACKS; ++i) {
    ASSERT_EQ(RegisterPowerButtonCallback(kPowerButtonRecorders[i]), efi::EFI_SUCCESS) << i;
  }
  EXPECT_EQ(RegisterPowerButtonCallback(kPowerButtonRecorders[10]), efi::EFI_OUT_OF_RESOURCES);
  rig_.core().pressPowerButton();
  Calls expected;
  for (int i = 0; i < 10; ++i) expected.push_back({'p', i, 0, 0});
  EXPECT_EQ(callbackCalls, expected);
}

}  // namespace smi_hub_tests
