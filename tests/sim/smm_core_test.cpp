// The simulated SMM environment: lookups, SMRAM descriptors, the protocol
// database with notifications, the save state each SMI takes, and SMI sources
// reaching dispatcher handlers.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/efi/efi_guids.h"
#include "sim/cores/smm_core.h"
#include "sim/module_stack.h"

namespace smm_core_test {

using efi::EFI_GUID;
using efi::EFI_HANDLE;
using efi::EFI_STATUS;
using efi::UINTN;
using sim::CpuRegisters;

// Group and pad of GPI 70. The numbers fit 24 pads to a group: 2 * 24 + 22 = 70. Handlers register
// by the number, while the sideband window works with the pair.
constexpr sim::GpioPadRef kPad70 = {2, 22};
constexpr uint64_t kPad70Enable = 0xFDAE01A0;  // group 2's SMI enable register on the LP family
// Tests install this protocol themselves. The install that waits for an SMI relies on nothing
// being found under it beforehand.
constexpr EFI_GUID kNotifiedGuid = {0xCC89C099, 0xD5DC, 0x4AF6, {0xA3, 0x77, 0x8A, 0x26, 0xFD, 0x75, 0xF4, 0xAD}};

// What a handler or notification saw when it ran.
struct Seen {
  // For a handler this is the context pointer it was registered with; for a notification it is the
  // installed interface. Tests compare the address, not the contents.
  const void* context;
  std::vector<uint8_t> commBuffer;  // what it held while the handler ran, as many bytes as the size said
  // Empty when the caller passed no size pointer, which keeps that case apart from a size of zero.
  std::optional<UINTN> commBufferSize;
  std::vector<CpuRegisters> saveState;  // read through the SMM CPU protocol
  bool interruptsEnabled;
};
// Filled by RecordHandler and RecordNotification in the order they run, so its order is also the
// order of dispatch. The fixture constructor empties it before each test.
std::vector<Seen> gSeen;
// The callbacks have fixed EFI signatures with no room for the test object, so they reach the core
// and board through these globals. The fixture sets them, and they are null outside its lifetime;
// a test without the fixture cannot use the callbacks.
sim::SmmCore* gCore = nullptr;
sim::Board* gBoard = nullptr;

// Reads RAX and RDX of each processor through the SMM CPU protocol, as a firmware handler would.
// One failed read gives an empty vector, which is how tests recognise that there is no save state,
// as outside SMM.
std::vector<CpuRegisters> ReadAllSaveStates() {
  void* interface = nullptr;
  gCore->smst()->MmLocateProtocol(&efi::EFI_SMM_CPU_PROTOCOL_GUID, nullptr, &interface);
  const auto* cpu = static_cast<const efi::EFI_SMM_CPU_PROTOCOL*>(interface);
  std::vector<CpuRegisters> states;
  for (UINTN index = 0; index < gCore->smst()->NumberOfCpus; ++index) {
    // Both fields start as all ones, so a read that reports success without storing a value shows
    // up in the comparison instead of passing as zero.
    CpuRegisters r{~uint64_t{0}, ~uint64_t{0}};
    if (cpu->ReadSaveState(cpu, 8, efi::EFI_SMM_SAVE_STATE_REGISTER_RAX, index, &r.rax) != efi::EFI_SUCCESS ||
        cpu->ReadSaveState(cpu, 8, efi::EFI_SMM_SAVE_STATE_REGISTER_RDX, index, &r.rdx) != efi::EFI_SUCCESS) {
      return {};
    }
    states.push_back(r);
  }
  return states;
}

// Records what the handler was given while it is still running. The buffer is copied byte by byte
// because the tests look at it after the SMI is over, when the pointer need no longer be good.
EFI_STATUS EFIAPI RecordHandler(EFI_HANDLE, const void* context, void* commBuffer, UINTN* commBufferSize) {
  std::vector<uint8_t> bytes;
  if (commBuffer != nullptr && commBufferSize != nullptr) {
    const auto* first = static_cast<const uint8_t*>(commBuffer);
    bytes.assign(first, first + *commBufferSize);
  }
  // The save states and the interrupt flag have to be read here: after the SMI the first can no
  // longer be read and the second has been restored.
  gSeen.push_back({context, bytes, commBufferSize ? std::optional(*commBufferSize) : std::nullopt, ReadAllSaveStates(),
                   gBoard->cpu().interruptsEnabled});
  return efi::EFI_SUCCESS;
}

// Shares gSeen with RecordHandler, so a test can check whether a handler or a notification came
// first.
EFI_STATUS EFIAPI RecordNotification(const EFI_GUID*, void* interface, EFI_HANDLE) {
  gSeen.push_back({interface, {}, std::nullopt, ReadAllSaveStates(), gBoard->cpu().interruptsEnabled});
  return efi::EFI_SUCCESS;
}

// Looks a protocol up in the SMM database, not through boot services. Null stands for any failed
// lookup. The cast is unchecked, so the type has to match the GUID; with void it serves as a plain
// presence test.
template <typename Protocol>
Protocol* Locate(sim::SmmCore& core, const EFI_GUID& guid) {
  void* interface = nullptr;
  if (core.smst()->MmLocateProtocol(&guid, nullptr, &interface) != efi::EFI_SUCCESS) return nullptr;
  return static_cast<Protocol*>(interface);
}

class SmmCoreTest : public ::testing::Test {
 protected:
  // Starts from the default configuration. The globals are set before the test body registers a
  // callback that needs them.
  SmmCoreTest() : core(board, {}) {
    gSeen.clear();
    gCore = &core;
    gBoard = &board;
  }
  ~SmmCoreTest() override {
    gCore = nullptr;
    gBoard = nullptr;
  }

  // Registering does two things: it adds RecordHandler for GPI 70 and enables the pad's SMI in the
  // sideband window. If the pad's status is already set, the handler can therefore run before
  // Register returns.
  void registerGpi70() {
    auto* gpi = Locate<efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL>(core, efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID);
    EXPECT_EQ(gpi->Register(gpi, &RecordHandler, &kContext70, &handle_), efi::EFI_SUCCESS);
  }
  // The handler later receives the address of this context, so the caller's object has to outlive
  // the registration. The tests pass static ones.
  void registerSw(const efi::EFI_SMM_SW_REGISTER_CONTEXT& context) {
    auto* sw = Locate<efi::EFI_SMM_SW_DISPATCH2_PROTOCOL>(core, efi::EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID);
    ASSERT_EQ(sw->Register(sw, &RecordHandler, &context, &handle_), efi::EFI_SUCCESS);
  }
  // The context is static for the same reason: its address stays registered after this function
  // returns.
  void registerPowerButton() {
    static const efi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT entry = {efi::EfiPowerButtonEntry};
    auto* pb =
        Locate<efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(core, efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID);
    ASSERT_EQ(pb->Register(pb, &RecordHandler, &entry, &handle_), efi::EFI_SUCCESS);
  }
  // Takes any GUID, whether or not the protocol is installed yet; the tests here register first
  // and install afterwards.
  void notifyOn(const EFI_GUID& guid) {
    void* registration = nullptr;
    ASSERT_EQ(core.smst()->MmRegisterProtocolNotify(&guid, &RecordNotification, &registration), efi::EFI_SUCCESS);
  }

  // Static, so the registered address holds as long as the core does and tests can compare it with
  // what the handler received.
  static inline const efi::EFI_SMM_GPI_REGISTER_CONTEXT kContext70 = {70};
  // Declared before the core, which is built on it: members are constructed in this order and
  // destroyed in reverse, so the board outlives the core.
  sim::Board board;
  sim::SmmCore core;
  EFI_HANDLE handle_ = nullptr;
};

TEST_F(SmmCoreTest, Base2AndAccess2AreFoundThroughBootServices) {
  void* interface = nullptr;
  ASSERT_EQ(core.systemTable()->BootServices->LocateProtocol(&efi::EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface),
            efi::EFI_SUCCESS);
  auto* base2 = static_cast<efi::EFI_SMM_BASE2_PROTOCOL*>(interface);
  // Starts as FALSE so that the TRUE below must have come from the call. InSmm says TRUE here
  // although no SMI is running.
  efi::BOOLEAN inSmm = efi::FALSE;
  EXPECT_EQ(base2->InSmm(base2, &inSmm), efi::EFI_SUCCESS);
  EXPECT_EQ(inSmm, efi::TRUE);
  efi::EFI_MM_SYSTEM_TABLE* smst = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), efi::EFI_SUCCESS);
  EXPECT_EQ(smst, core.smst());
  // Four processors by default, so the other tests use indexes 0 to 3 and expect index 4 to be
  // refused.
  EXPECT_EQ(smst->NumberOfCpus, 4u);
}

TEST(SmmCoreSetup, CapabilitiesReportTheBoardsSmramRanges) {
  sim::Board board;
  sim::SmmConfig config;
  // Two adjoining ranges: 0x3F000000 + 0x800000 = 0x3F800000. They have to be reported as two
  // descriptors, not merged into one.
  config.smram = {{0x3F000000, 0x800000}, {0x3F800000, 0x800000}};
  sim::SmmCore core(board, config);
  void* interface = nullptr;
  core.systemTable()->BootServices->LocateProtocol(&efi::EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr, &interface);
  auto* access = static_cast<efi::EFI_SMM_ACCESS2_PROTOCOL*>(interface);
  // The usual two calls: a size of zero fails but returns the size needed, 2 descriptors * 32
  // bytes = 64, and the second call passes that size back in with the buffer.
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), efi::EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 64u);
  efi::EFI_SMRAM_DESCRIPTOR map[2] = {};
  EXPECT_EQ(access->GetCapabilities(access, &size, map), efi::EFI_SUCCESS);
  EXPECT_EQ(map[1].CpuStart, 0x3F800000u);
  EXPECT_EQ(map[1].PhysicalSize, 0x800000u);
}

TEST(SmmCoreSetup, EveryServiceCanBeMadeToFail) {
  sim::Board board;
  sim::SmmConfig config;
  config.faults.base2Missing = true;
  config.faults.variableMissing = true;
  config.faults.poolFails = true;
  sim::SmmCore core(board, config);
  void* interface = nullptr;
  EXPECT_EQ(core.systemTable()->BootServices->LocateProtocol(&efi::EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface),
            efi::EFI_NOT_FOUND);
  EXPECT_EQ(Locate<void>(core, efi::EFI_SMM_VARIABLE_PROTOCOL_GUID), nullptr);
  // Faults are picked one by one: with the variable protocol missing, the software SMI dispatcher
  // can still be found.
  EXPECT_NE(Locate<void>(core, efi::EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID), nullptr);
  void* buffer = nullptr;
  EXPECT_EQ(core.smst()->MmAllocatePool(efi::EfiRuntimeServicesData, 64, &buffer), efi::EFI_OUT_OF_RESOURCES);
}

TEST_F(SmmCoreTest, AGpiHandlerRunsWhenItsPadRaisesAnSmiAndTheSourceIsAcknowledged) {
  registerGpi70();
  EXPECT_TRUE(board.sideband().padSmiEnable(kPad70)) << "registering enables the pad's SMI";
  EXPECT_EQ(core.gpiOfPad(kPad70), 70u);

  // The event is raised after registration, so an empty gSeen shows that enabling pad 22 did not
  // enable its neighbour.
  core.raisePadEvent({2, 21});  // another pad: no handler, nothing enabled
  EXPECT_TRUE(gSeen.empty());
  core.raisePadEvent(kPad70);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].context, &kContext70);
  EXPECT_FALSE(gSeen[0].interruptsEnabled);
  EXPECT_FALSE(board.sideband().padSmiStatus(kPad70));
  ASSERT_EQ(core.smis().size(), 1u);
  EXPECT_EQ(core.smis()[0].handlers.size(), 1u);
}

// An SMI is pending whenever a pad's status and enable are both set, whichever
// came last and whatever set it. Inside SMM it waits until SMM is left.
enum class Setter { PadEvent, Registration, FirmwareWrite, RegistrationInSmm, FirmwareWriteInSmm };

// One order of setting the two bits. The first setter must leave the pad quiet and the second must
// bring the SMI.
struct PadRuleCase {
  const char* name;
  Setter first;
  Setter second;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failures instead
// of raw bytes.
void PrintTo(const PadRuleCase& c, std::ostream* os) { *os << c.name; }

class SmmCorePadRule : public SmmCoreTest, public ::testing::WithParamInterface<PadRuleCase> {
 protected:
  // Sets one of the pad's bits; returns how many handler calls had happened before SMM was left.
  size_t set(Setter setter) {
    // Gives the write a module identity of its own, so it goes over the bus like firmware's and
    // the core has to notice the register change by itself.
    auto port = board.connect("firmware");
    const auto firmwareWrite = [&] {
      board.bus().write(port->module(), sim::Space::Memory, 4, kPad70Enable, 1u << 22);
    };
    // Stays zero for setters that act outside SMM, so the check on it has force just for the two
    // InSmm forms.
    size_t seenInSmm = 0;
    switch (setter) {
      case Setter::PadEvent: core.raisePadEvent(kPad70); break;
      case Setter::Registration: registerGpi70(); break;
      case Setter::FirmwareWrite: firmwareWrite(); break;
      case Setter::RegistrationInSmm:
        core.runInSmm([&] {
          registerGpi70();
          // Counted before the lambda returns, since leaving SMM is the moment a waiting SMI is
          // taken.
          seenInSmm = gSeen.size();
        });
        break;
      case Setter::FirmwareWriteInSmm:
        core.runInSmm([&] {
          firmwareWrite();
          seenInSmm = gSeen.size();
        });
        break;
    }
    return seenInSmm;
  }
};

TEST_P(SmmCorePadRule, TheSmiFollowsAsSoonAsBothBitsAreSet) {
  const PadRuleCase& c = GetParam();
  // A handler for the pad is needed to see the SMI; registering it enables the pad too.
  if (c.first != Setter::Registration && c.second != Setter::Registration && c.second != Setter::RegistrationInSmm) {
    // Registering enables the pad as a side effect. The next line takes that back but keeps the
    // handler, so the case's own setter is the one that completes the pair.
    registerGpi70();
    board.sideband().setRegister32(0xAE, 0x1A0, 0);  // only the case's own setter enables the pad
  }
  set(c.first);
  EXPECT_TRUE(gSeen.empty()) << "one bit alone raises nothing";
  EXPECT_TRUE(core.smis().empty());

  const size_t seenInSmm = set(c.second);

  // Exactly one call: the acknowledged status must not lead to a second SMI although the enable
  // stays set.
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(seenInSmm, 0u) << "no SMI inside SMM";
  EXPECT_EQ(core.smis().size(), 1u);
  EXPECT_FALSE(board.sideband().padSmiStatus(kPad70)) << "the dispatcher acknowledged the pad";
  EXPECT_TRUE(board.sideband().padSmiEnable(kPad70));
}

// Four cases set the status first and two the enable first. The names become test name suffixes,
// so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Setters, SmmCorePadRule,
    ::testing::Values(PadRuleCase{"EventThenRegistration", Setter::PadEvent, Setter::Registration},
                      PadRuleCase{"EventThenRegistrationInsideSmm", Setter::PadEvent, Setter::RegistrationInSmm},
                      PadRuleCase{"EventThenFirmwareEnable", Setter::PadEvent, Setter::FirmwareWrite},
                      PadRuleCase{"EventThenFirmwareEnableInsideSmm", Setter::PadEvent, Setter::FirmwareWriteInSmm},
                      PadRuleCase{"RegistrationThenEvent", Setter::Registration, Setter::PadEvent},
                      PadRuleCase{"FirmwareEnableThenEvent", Setter::FirmwareWrite, Setter::PadEvent}),
    [](const ::testing::TestParamInfo<PadRuleCase>& info) { return std::string(info.param.name); });

// --- Save state ----------------------------------------------------------------

TEST_F(SmmCoreTest, EverySmiTakesAFreshSaveStateOfEveryProcessor) {
  static const efi::EFI_SMM_SW_REGISTER_CONTEXT contextA0 = {0xA0};
  registerSw(contextA0);
  registerPowerButton();
  // Processor 1 is a near miss: the right value in AL but port 0xB3 in DX. It must come through
  // unchanged in each SMI.
  core.setRegisters(1, {0xA0, 0xB3});
  // The high bits are set so the test can see that just AL and DX are replaced: 0x12345600 becomes
  // 0x123456A0 and 0x77770000 becomes 0x777700B2.
  core.setRegisters(2, {0x1234'5600, 0x7777'0000});

  core.raiseSwSmi(0xA0, 2);
  core.pressPowerButton();
  // Processor 3 now looks just like the writer of a software SMI. The power button SMI must still
  // report these registers as they are.
  core.setRegisters(3, {0xA0, 0xB2});
  core.pressPowerButton();

  const CpuRegisters plain{};
  // One row for each SMI, one column for each processor.
  const std::vector<std::vector<CpuRegisters>> expected = {
      // The writer shows the value in AL and the port in DX, its other bits as it holds them.
      {plain, {0xA0, 0xB3}, {0x1234'56A0, 0x7777'00B2}, plain},
      // The next SMI: the writer is back to the registers it holds.
      {plain, {0xA0, 0xB3}, {0x1234'5600, 0x7777'0000}, plain},
      {plain, {0xA0, 0xB3}, {0x1234'5600, 0x7777'0000}, {0xA0, 0xB2}},
  };
  ASSERT_EQ(gSeen.size(), 3u);
  ASSERT_EQ(core.smis().size(), 3u);
  for (size_t i = 0; i < expected.size(); ++i) {
    // The handler's view and the core's own record are checked apart, as they reach the test by
    // different paths.
    EXPECT_EQ(gSeen[i].saveState, expected[i]) << "SMI " << i << " as the handler read it";
    EXPECT_EQ(core.smis()[i].saveState, expected[i]) << "SMI " << i << " as recorded";
  }
}

TEST_F(SmmCoreTest, ByDefaultNoProcessorLooksLikeASwSmiSource) {
  registerPowerButton();
  core.pressPowerButton();
  ASSERT_EQ(gSeen.size(), 1u);
  ASSERT_EQ(gSeen[0].saveState.size(), 4u);
  // Handlers may look for the processor with port 0xB2 in DX. The default registers must not match
  // that by accident.
  for (const CpuRegisters& r : gSeen[0].saveState) EXPECT_NE(r.rdx & 0xFFFF, 0xB2u);
}

TEST_F(SmmCoreTest, OutsideSmmThereIsNoSaveStateToRead) {
  // No handler is registered, yet the SMI is taken and ends; its save state must be gone
  // afterwards.
  core.raiseSwSmi(0xA0, 0);
  EXPECT_TRUE(ReadAllSaveStates().empty());
  EXPECT_THROW(core.raiseSwSmi(0xA0, 4), std::out_of_range);
  EXPECT_THROW(core.setRegisters(4, {}), std::out_of_range);
}

TEST_F(SmmCoreTest, ASwHandlerGetsTheSwContextAndItsSize) {
  static const efi::EFI_SMM_SW_REGISTER_CONTEXT contextA0 = {0xA0};
  registerSw(contextA0);
  auto port = board.connect("test");
  // The data port keeps its value: 0x5C is written once and is still reported for the second SMI,
  // which raiseSwSmi starts without touching the port.
  board.bus().write(port->module(), sim::Space::Io, 1, 0xB3, 0x5C);
  board.bus().write(port->module(), sim::Space::Io, 1, 0xB2, 0xA1);
  EXPECT_TRUE(gSeen.empty()) << "another value";
  board.bus().write(port->module(), sim::Space::Io, 1, 0xB2, 0xA0);
  core.raiseSwSmi(0xA0, 3);

  // The expected layout of the buffer. With an 8-byte UINTN the two port bytes are padded out, so
  // the size is 16 and not 10.
  struct SwContext {
    UINTN SwSmiCpuIndex;
    uint8_t CommandPort;
    uint8_t DataPort;
  };
  ASSERT_EQ(gSeen.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(gSeen[i].context, &contextA0);
    EXPECT_EQ(gSeen[i].commBufferSize, sizeof(SwContext));
    ASSERT_EQ(gSeen[i].commBuffer.size(), sizeof(SwContext));
    SwContext context{};
    // Copied out because a byte vector promises neither the type nor the alignment of the struct.
    std::memcpy(&context, gSeen[i].commBuffer.data(), sizeof(context));
    EXPECT_EQ(context.SwSmiCpuIndex, i == 0 ? 0u : 3u) << "a module's write comes from processor 0";
    EXPECT_EQ(context.CommandPort, 0xA0);
    EXPECT_EQ(context.DataPort, 0x5C);
  }
}

// --- Protocol installs -----------------------------------------------------------

TEST_F(SmmCoreTest, AnInstallOutsideSmmHasAnSmiOfItsOwn) {
  notifyOn(kNotifiedGuid);
  core.setRegisters(1, {0x55, 0x66});
  uint64_t interface = 0;
  core.installProtocol(kNotifiedGuid, &interface);
  // Installing the same interface again notifies again, in an SMI of its own.
  core.installProtocol(kNotifiedGuid, &interface);

  ASSERT_EQ(gSeen.size(), 2u);
  EXPECT_EQ(gSeen[0].context, &interface);
  EXPECT_EQ(gSeen[0].saveState, (std::vector<CpuRegisters>{{}, {0x55, 0x66}, {}, {}}));
  EXPECT_FALSE(gSeen[0].interruptsEnabled);
  EXPECT_EQ(core.smis().size(), 2u);
  // This counts registrations, not calls: one notification is registered although it ran twice.
  EXPECT_EQ(core.notificationsFor(kNotifiedGuid), 1u);
}

TEST_F(SmmCoreTest, AnInstallDuringAChosenSmiSeesThatSmisSaveState) {
  notifyOn(kNotifiedGuid);
  static const efi::EFI_SMM_SW_REGISTER_CONTEXT contextA0 = {0xA0};
  registerSw(contextA0);
  uint64_t interface = 0;

  // The lambda has to cause an SMI while installDuring is running. The install then takes place
  // inside that SMI, after its dispatcher handlers, and the result tells whether it happened.
  EXPECT_TRUE(core.installDuring(kNotifiedGuid, &interface, [&] { core.raiseSwSmi(0xA0, 1); }));

  ASSERT_EQ(gSeen.size(), 2u) << "the SW handler, then the notification";
  EXPECT_EQ(gSeen[0].context, &contextA0);
  EXPECT_EQ(gSeen[1].context, &interface);
  EXPECT_EQ(gSeen[1].saveState, (std::vector<CpuRegisters>{{}, {0xA0, 0xB2}, {}, {}}));
  ASSERT_EQ(core.smis().size(), 1u);
  EXPECT_EQ(core.smis()[0].source, "SW SMI 0xA0 from CPU 1");
  const auto& handlers = core.smis()[0].handlers;
  // The record keeps the order: the software handler, the install, then the notification the
  // install set off.
  ASSERT_EQ(handlers.size(), 3u);
  EXPECT_EQ(handlers[1].dispatcher, "install");
  EXPECT_EQ(handlers[2].dispatcher, "notify");
  EXPECT_EQ(Locate<uint64_t>(core, kNotifiedGuid), &interface);
}

TEST_F(SmmCoreTest, AnInstallWaitingForAnSmiThatNeverComesInstallsNothing) {
  notifyOn(kNotifiedGuid);
  uint64_t interface = 0;
  // The pad's SMI is not enabled: its event raises nothing.
  EXPECT_FALSE(core.installDuring(kNotifiedGuid, &interface, [&] { core.raisePadEvent(kPad70); }));
  EXPECT_TRUE(gSeen.empty());
  EXPECT_EQ(Locate<uint64_t>(core, kNotifiedGuid), nullptr);
  // Nor does it wait for a later SMI.
  core.pressPowerButton();
  EXPECT_TRUE(gSeen.empty());
}

// --- Code run in SMM outside an SMI --------------------------------------------

TEST_F(SmmCoreTest, CodeRunInSmmHasInterruptsOffAndTheProcessorsRegisters) {
  // Set to true beforehand so that switching it off inside and restoring it on leaving can both be
  // seen.
  board.cpu().interruptsEnabled = true;
  core.setRegisters(0, {0x11, 0x22});
  // Optional, so that a lambda that did not run is told apart from one that saw false.
  std::optional<bool> interrupts;
  std::vector<CpuRegisters> saved;
  core.runInSmm([&] {
    interrupts = board.cpu().interruptsEnabled;
    saved = ReadAllSaveStates();
    EXPECT_TRUE(core.inSmm());
  });
  ASSERT_TRUE(interrupts.has_value());
  EXPECT_FALSE(*interrupts);
  EXPECT_TRUE(board.cpu().interruptsEnabled) << "restored on leaving";
  EXPECT_EQ(saved, (std::vector<CpuRegisters>{{0x11, 0x22}, {}, {}, {}}));
  EXPECT_FALSE(core.inSmm());
  EXPECT_TRUE(core.smis().empty()) << "no SMI was dispatched";
}

TEST_F(SmmCoreTest, AScheduledSmiFiresOnceAfterTheChosenAccess) {
  auto port = board.connect("test");
  std::vector<size_t> firedAt;
  // The first trigger is set by a number of accesses, the second by clock ticks. Each notes the
  // log size when it fires, and six reads leave room for a repeat to show.
  core.raiseAt({3, std::nullopt}, [&] {
    firedAt.push_back(board.log().size());
    core.pressPowerButton();
  });
  core.raiseAt({std::nullopt, 4 * board.clock().costTicks(sim::CostClass::PortIo)},
               [&] { firedAt.push_back(board.log().size()); });
  for (int i = 0; i < 6; ++i) board.bus().read(port->module(), sim::Space::Io, 1, 0x80);
  EXPECT_EQ(firedAt, (std::vector<size_t>{3, 5}));
  EXPECT_EQ(core.pendingTriggers(), 0u);
  ASSERT_EQ(core.smis().size(), 1u);
  EXPECT_EQ(core.smis()[0].source, "power button");
}

TEST_F(SmmCoreTest, InsideSmmOnlyATriggerMarkedSoFiresAndItsPadEventWaitsForSmmToBeLeft) {
  registerGpi70();
  auto port = board.connect("test");
  std::optional<bool> padEventInSmm;
  std::optional<size_t> otherFiredAt;
  // The third field lets this trigger fire while the core is in SMM. Its pad event still sets just
  // the status there, and the SMI comes when runInSmm ends.
  core.raiseAt({2, std::nullopt, true}, [&] {
    padEventInSmm = core.inSmm();
    core.raisePadEvent(kPad70);
  });
  // Due at the third access, but that falls inside SMM. It is held, not dropped, and fires at the
  // first access outside: four reads inside plus one make 5.
  core.raiseAt({3, std::nullopt}, [&] { otherFiredAt = board.log().size(); });
  core.runInSmm([&] {
    for (int i = 0; i < 4; ++i) board.bus().read(port->module(), sim::Space::Io, 1, 0x80);
    EXPECT_TRUE(core.smis().empty()) << "no SMI inside SMM";
  });
  ASSERT_EQ(padEventInSmm, std::optional<bool>(true));
  ASSERT_EQ(core.smis().size(), 1u) << "taken as SMM was left";
  EXPECT_EQ(core.smis()[0].source, "GPI 70 (group 2 pad 22)");
  EXPECT_FALSE(otherFiredAt.has_value());
  board.bus().read(port->module(), sim::Space::Io, 1, 0x80);
  EXPECT_EQ(otherFiredAt, std::optional<size_t>(5)) << "the first access after SMM";
  EXPECT_EQ(core.pendingTriggers(), 0u);
}

TEST(BoardHalt, APostCodeFollowedOnlyByPausesAbandonsTheRun) {
  sim::Board board;
  auto port = board.connect("test");
  sim::ModuleStack stack;
  // The body loops forever, so it runs on a stack of its own that the board can abandon; called
  // directly it would not return.
  const sim::StackRun run = stack.run([&] {
    board.bus().write(port->module(), sim::Space::Io, 1, 0x80, 0xF5);
    for (;;) board.cpuOp(port->module(), kHostCpuPause, nullptr);
  });
  EXPECT_FALSE(run.completed);
  ASSERT_TRUE(board.haltCode());
  EXPECT_EQ(*board.haltCode(), 0xF5);
}

TEST(BoardHalt, PausesAfterOtherAccessesAreNoHalt) {
  sim::Board board;
  auto port = board.connect("test");
  board.bus().write(port->module(), sim::Space::Io, 1, 0x80, 0x41);
  // Three times the halt limit in pauses altogether, with a read before every hundredth one. The
  // test passes because those reads break up the run of pauses after the POST code.
  for (int i = 0; i < 3 * sim::Board::kHaltPauses; ++i) {
    if (i % 100 == 0) board.bus().read(port->module(), sim::Space::Io, 1, 0x25D);  // a polling loop
    board.cpuOp(port->module(), kHostCpuPause, nullptr);
  }
  EXPECT_FALSE(board.haltCode());
}

}  // namespace smm_core_test
