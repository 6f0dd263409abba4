// The simulated SMM environment: lookups, SMRAM descriptors, the protocol
// database with notifications, and SMI sources reaching dispatcher handlers.
#include <gtest/gtest.h>

#include "platform/efi/efi_guids.h"
#include "sim/cores/smm_core.h"
#include "sim/module_stack.h"

namespace {

using namespace efi;

struct HandlerLog {
  std::vector<const void*> contexts;
  std::vector<void*> buffers;
};
HandlerLog gHandled;

EFI_STATUS EFIAPI RecordHandler(EFI_HANDLE, const void* context, void* commBuffer, UINTN*) {
  gHandled.contexts.push_back(context);
  gHandled.buffers.push_back(commBuffer);
  return EFI_SUCCESS;
}

int gNotifications = 0;
EFI_STATUS EFIAPI CountNotification(const EFI_GUID*, void*, EFI_HANDLE) {
  ++gNotifications;
  return EFI_SUCCESS;
}

template <typename Protocol>
Protocol* Locate(sim::SmmCore& core, const EFI_GUID& guid) {
  void* interface = nullptr;
  if (core.smst()->MmLocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<Protocol*>(interface);
}

class SmmCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { gHandled = {}; }
  sim::Board board;
};

TEST_F(SmmCoreTest, Base2AndAccess2AreFoundThroughBootServices) {
  sim::SmmCore core(board, {});
  void* interface = nullptr;
  ASSERT_EQ(core.systemTable()->BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface),
            EFI_SUCCESS);
  auto* base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(interface);
  BOOLEAN inSmm = FALSE;
  EXPECT_EQ(base2->InSmm(base2, &inSmm), EFI_SUCCESS);
  EXPECT_EQ(inSmm, TRUE);
  EFI_MM_SYSTEM_TABLE* smst = nullptr;
  EXPECT_EQ(base2->GetSmstLocation(base2, &smst), EFI_SUCCESS);
  EXPECT_EQ(smst, core.smst());
  EXPECT_EQ(smst->NumberOfCpus, 4u);
}

TEST_F(SmmCoreTest, CapabilitiesReportTheBoardsSmramRanges) {
  sim::SmmConfig config;
  config.smram = {{0x3F000000, 0x800000}, {0x3F800000, 0x800000}};
  sim::SmmCore core(board, config);
  void* interface = nullptr;
  core.systemTable()->BootServices->LocateProtocol(&EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr, &interface);
  auto* access = static_cast<EFI_SMM_ACCESS2_PROTOCOL*>(interface);
  UINTN size = 0;
  EXPECT_EQ(access->GetCapabilities(access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 64u);
  EFI_SMRAM_DESCRIPTOR map[2] = {};
  EXPECT_EQ(access->GetCapabilities(access, &size, map), EFI_SUCCESS);
  EXPECT_EQ(map[1].CpuStart, 0x3F800000u);
  EXPECT_EQ(map[1].PhysicalSize, 0x800000u);
}

TEST_F(SmmCoreTest, EveryServiceCanBeMadeToFail) {
  sim::SmmConfig config;
  config.faults.base2Missing = true;
  config.faults.variableMissing = true;
  config.faults.poolFails = true;
  sim::SmmCore core(board, config);
  void* interface = nullptr;
  EXPECT_EQ(core.systemTable()->BootServices->LocateProtocol(&EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface),
            EFI_NOT_FOUND);
  EXPECT_EQ(Locate<void>(core, EFI_SMM_VARIABLE_PROTOCOL_GUID), nullptr);
  EXPECT_NE(Locate<void>(core, EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID), nullptr);
  void* buffer = nullptr;
  EXPECT_EQ(core.smst()->MmAllocatePool(EfiRuntimeServicesData, 64, &buffer), EFI_OUT_OF_RESOURCES);
}

TEST_F(SmmCoreTest, AGpiHandlerRunsWhenItsPadRaisesAnSmiAndTheSourceIsAcknowledged) {
  sim::SmmCore core(board, {});
  auto* gpi = Locate<EFI_SMM_GPI_DISPATCH2_PROTOCOL>(core, EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID);
  static const EFI_SMM_GPI_REGISTER_CONTEXT context70 = {70};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(gpi->Register(gpi, &RecordHandler, &context70, &handle), EFI_SUCCESS);
  EXPECT_TRUE(board.sideband().padSmiEnable({2, 22})) << "registering enables the pad's SMI";
  EXPECT_EQ(core.gpiOfPad({2, 22}), 70u);

  core.raisePadEvent({2, 21});  // another pad: no handler, nothing enabled
  EXPECT_TRUE(gHandled.contexts.empty());
  core.raisePadEvent({2, 22});
  ASSERT_EQ(gHandled.contexts.size(), 1u);
  EXPECT_EQ(gHandled.contexts[0], &context70);
  EXPECT_FALSE(board.sideband().padSmiStatus({2, 22}));
  ASSERT_EQ(core.smis().size(), 1u);
  EXPECT_EQ(core.smis()[0].handlers.size(), 1u);
}

TEST_F(SmmCoreTest, AWriteToPort0xB2RaisesASwSmiWithTheSaveStateOfTheWriter) {
  sim::SmmCore core(board, {});
  auto* sw = Locate<EFI_SMM_SW_DISPATCH2_PROTOCOL>(core, EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID);
  static const EFI_SMM_SW_REGISTER_CONTEXT contextA0 = {0xA0};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sw->Register(sw, &RecordHandler, &contextA0, &handle), EFI_SUCCESS);
  auto port = board.connect("test");
  board.bus().write(port->module(), sim::Space::Io, 1, 0xB2, 0xA1);
  EXPECT_TRUE(gHandled.contexts.empty());
  board.bus().write(port->module(), sim::Space::Io, 1, 0xB2, 0xA0);
  ASSERT_EQ(gHandled.contexts.size(), 1u);

  core.raiseSwSmi(0xA0, 2);
  auto* cpu = Locate<EFI_SMM_CPU_PROTOCOL>(core, EFI_SMM_CPU_PROTOCOL_GUID);
  uint32_t rax = 0, rdx = 0;
  cpu->ReadSaveState(cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 2, &rax);
  cpu->ReadSaveState(cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RDX, 2, &rdx);
  EXPECT_EQ(rax, 0xA0u);
  EXPECT_EQ(rdx, 0xB2u);
  EXPECT_EQ(cpu->ReadSaveState(cpu, 4, EFI_SMM_SAVE_STATE_REGISTER_RAX, 4, &rax), EFI_INVALID_PARAMETER);
}

TEST_F(SmmCoreTest, SleepAndPowerButtonReachTheirHandlers) {
  sim::SmmCore core(board, {});
  auto* sx = Locate<EFI_SMM_SX_DISPATCH2_PROTOCOL>(core, EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID);
  auto* pb = Locate<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(core, EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID);
  static const EFI_SMM_SX_REGISTER_CONTEXT s3 = {SxS3, SxEntry};
  static const EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT entry = {EfiPowerButtonEntry};
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(sx->Register(sx, &RecordHandler, &s3, &handle), EFI_SUCCESS);
  ASSERT_EQ(pb->Register(pb, &RecordHandler, &entry, &handle), EFI_SUCCESS);
  core.enterSleep(4);
  EXPECT_TRUE(gHandled.contexts.empty());
  core.enterSleep(3);
  core.pressPowerButton();
  EXPECT_EQ(gHandled.contexts, (std::vector<const void*>{&s3, &entry}));
}

TEST_F(SmmCoreTest, InstallingAProtocolRunsItsNotificationsInsideAnSmi) {
  sim::SmmCore core(board, {});
  const EFI_GUID guid = {0xCC89C099, 0xD5DC, 0x4AF6, {0xA3, 0x77, 0x8A, 0x26, 0xFD, 0x75, 0xF4, 0xAD}};
  void* registration = nullptr;
  gNotifications = 0;
  ASSERT_EQ(core.smst()->MmRegisterProtocolNotify(&guid, &CountNotification, &registration), EFI_SUCCESS);
  core.installProtocol(guid, nullptr);
  core.installProtocol(guid, nullptr);
  EXPECT_EQ(gNotifications, 2);
  EXPECT_EQ(core.smis().size(), 2u);
  EXPECT_EQ(core.notificationsFor(guid), 1u);
}

TEST_F(SmmCoreTest, AScheduledSmiFiresOnceAfterTheChosenAccess) {
  sim::SmmCore core(board, {});
  auto port = board.connect("test");
  std::vector<size_t> firedAt;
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

TEST(BoardHalt, APostCodeFollowedOnlyByPausesAbandonsTheRun) {
  sim::Board board;
  auto port = board.connect("test");
  sim::ModuleStack stack;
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
  for (int i = 0; i < 3 * sim::Board::kHaltPauses; ++i) {
    if (i % 100 == 0) board.bus().read(port->module(), sim::Space::Io, 1, 0x25D);  // a polling loop
    board.cpuOp(port->module(), kHostCpuPause, nullptr);
  }
  EXPECT_FALSE(board.haltCode());
}

}  // namespace
