// The simulated PEI core: the IDT convention, GetBootMode, and notifications
// fired by a PPI installation.
#include <gtest/gtest.h>

#include "platform/efi/efi_guids.h"
#include "sim/cores/pei_core.h"

// A named namespace, not an anonymous one: the PEI definitions it uses are the
// 32-bit ones, and must not meet the 64-bit ones of the files built with it.
namespace pei_core_test {

using namespace efi::pei;

// Each test builds its own board, puts a PEI core on it and calls the services through the double
// pointer from core.services(). For notifications, a descriptor goes in through NotifyPpi,
// installPpi with a matching GUID runs RecordNotify, and the test reads what arrived from
// gNotified. That record is shared global state, so a test must clear it before it registers.
struct NotifyRecord {
  int calls = 0;
  const EFI_PEI_SERVICES** services = nullptr;
  EFI_PEI_NOTIFY_DESCRIPTOR* descriptor = nullptr;
  void* ppi = nullptr;
};
NotifyRecord gNotified;

EFI_STATUS EFIAPI RecordNotify(const EFI_PEI_SERVICES** services, EFI_PEI_NOTIFY_DESCRIPTOR* descriptor, void* ppi) {
  ++gNotified.calls;
  gNotified.services = services;
  gNotified.descriptor = descriptor;
  gNotified.ppi = ppi;
  return EFI_SUCCESS;
}

// Matches no registered descriptor, so installing it must leave the callback unrun.
const efi::EFI_GUID kOtherGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(PeiCore, TheWordBelowTheIdtHoldsTheServicesPointer) {
  sim::Board board;
  sim::PeiCore core(board, {});
  const uint64_t base = board.cpu().idtBase;
  ASSERT_NE(base, 0u);
  EXPECT_LT(base, 0x100000000ULL);
  const uint64_t word = board.bus().peek(sim::Space::Memory, 4, base - 4);
  // The peek reads four bytes but the comparison uses the whole pointer, so this holds only when
  // the services pointer fits in 32 bits.
  EXPECT_EQ(word, reinterpret_cast<uintptr_t>(core.services()));
  EXPECT_EQ((*core.services())->Hdr.HeaderSize, sizeof(EFI_PEI_SERVICES));
}

TEST(PeiCore, GetBootModeGivesTheScenarioModeOrFails) {
  sim::Board board;
  {
    sim::PeiCore core(board, {});
    core.config().bootMode = BOOT_ON_S3_RESUME;
    EFI_BOOT_MODE mode = 0;
    EXPECT_EQ((*core.services())->GetBootMode(core.services(), &mode), EFI_SUCCESS);
    EXPECT_EQ(mode, BOOT_ON_S3_RESUME);
  }
  sim::PeiCore failing(board, {});
  // Set after construction, so the core has to consult its config at the call.
  failing.config().getBootModeError = 0x80000007u;
  // A marker value: finding 0x77 afterwards shows that a failing call leaves the output untouched.
  EFI_BOOT_MODE mode = 0x77;
  EXPECT_EQ((*failing.services())->GetBootMode(failing.services(), &mode), 0x80000007u);
  EXPECT_EQ(mode, 0x77u);
}

TEST(PeiCore, InstallingAPpiRunsItsCallbacksOnceWithTheirArguments) {
  sim::Board board;
  sim::PeiCore core(board, {});
  // Static, so it outlives the core; the callback is expected to receive this very address, not
  // that of a copy.
  static const EFI_PEI_NOTIFY_DESCRIPTOR descriptor = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
      &efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, &RecordNotify};
  gNotified = {};
  EXPECT_EQ((*core.services())->NotifyPpi(core.services(), &descriptor), EFI_SUCCESS);
  int ppi = 0;
  core.installPpi(kOtherGuid, &ppi);
  EXPECT_EQ(gNotified.calls, 0);
  core.installPpi(efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, &ppi);
  EXPECT_EQ(gNotified.calls, 1);
  EXPECT_EQ(gNotified.services, core.services());
  EXPECT_EQ(gNotified.descriptor, &descriptor);
  EXPECT_EQ(gNotified.ppi, &ppi);
  // The count must stay at 1, since the callback has already had its one run.
  core.installPermanentMemory();
  EXPECT_EQ(gNotified.calls, 1);
}

TEST(PeiCore, ADescriptorThatIsNotACallbackIsRefused) {
  sim::Board board;
  sim::PeiCore core(board, {});
  static const EFI_PEI_NOTIFY_DESCRIPTOR notCallback = {
      EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, &RecordNotify};
  EXPECT_EQ((*core.services())->NotifyPpi(core.services(), &notCallback), EFI_INVALID_PARAMETER);
  EXPECT_EQ((*core.services())->NotifyPpi(core.services(), nullptr), EFI_INVALID_PARAMETER);
  // A refused descriptor must not stay queued.
  EXPECT_EQ(core.pendingNotifications(), 0u);
}

TEST(PeiCore, LeavesTheBoardAsItFoundIt) {
  sim::Board board;
  // A nonzero starting value tells a restored base from one merely cleared.
  board.cpu().idtBase = 0x1000;
  uint64_t arenaBase = 0;
  {
    sim::PeiCore core(board, {});
    // Taken while the core lives, because its destruction puts the old base back.
    arenaBase = board.cpu().idtBase;
  }
  EXPECT_EQ(board.cpu().idtBase, 0x1000u);
  EXPECT_EQ(board.bus().peek(sim::Space::Memory, 4, arenaBase), 0xFFFFFFFFu);
}

}  // namespace pei_core_test
