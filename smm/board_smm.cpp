#include "smm/board_smm.h"

#include "hw_backend.h"
#include "platform/ec/ec.h"
#include "platform/efi/efi_guids.h"
#include "platform/hw/hw_access.h"
#include "smm/smi_hub.h"
#include "smm/telemetry_pad.h"

namespace board_smm {

using efi::EFI_STATUS;

efi::EFI_HANDLE imageHandle = nullptr;
efi::EFI_SYSTEM_TABLE* systemTable = nullptr;
efi::EFI_BOOT_SERVICES* bootServices = nullptr;
efi::EFI_RUNTIME_SERVICES* runtimeServices = nullptr;
efi::EFI_SMM_BASE2_PROTOCOL* smmBase2 = nullptr;
efi::EFI_MM_SYSTEM_TABLE* smst = nullptr;
efi::VOID* smmVariable = nullptr;
SmramMap smramMap = {0, nullptr, efi::FALSE};

namespace {

void KeepRuntimeServices(efi::EFI_SYSTEM_TABLE* table) {
  if (table != nullptr) runtimeServices = table->RuntimeServices;
}

void KeepImageAndTables(efi::EFI_HANDLE handle, efi::EFI_SYSTEM_TABLE* table) {
  imageHandle = handle;
  systemTable = table;
  if (table != nullptr) bootServices = table->BootServices;
}

efi::EFI_SMM_BASE2_PROTOCOL* LocateSmmBase2() {
  if (bootServices == nullptr) return nullptr;
  efi::VOID* interface = nullptr;
  if (efi::EFI_ERROR(bootServices->LocateProtocol(&efi::EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface))) {
    return nullptr;
  }
  return static_cast<efi::EFI_SMM_BASE2_PROTOCOL*>(interface);
}

// The SMST only when Base2 is there and says we run inside SMM; failures leave it unset.
void ConstructSmmServices() {
  efi::EFI_SMM_BASE2_PROTOCOL* base2 = LocateSmmBase2();
  if (base2 == nullptr) return;
  smmBase2 = base2;
  efi::BOOLEAN inSmram = efi::FALSE;
  base2->InSmm(base2, &inSmram);
  if (inSmram != efi::TRUE) return;
  efi::EFI_MM_SYSTEM_TABLE* table = nullptr;
  if (!efi::EFI_ERROR(base2->GetSmstLocation(base2, &table))) smst = table;
}

// Leaves the map unbuilt whenever a step fails, so that IsInSmram then
// takes every address for SMRAM.
void ConstructSmramMap() {
  if (smst == nullptr || bootServices == nullptr) return;
  efi::VOID* interface = nullptr;
  if (efi::EFI_ERROR(bootServices->LocateProtocol(&efi::EFI_SMM_ACCESS2_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return;
  }
  auto* access = static_cast<efi::EFI_SMM_ACCESS2_PROTOCOL*>(interface);

  efi::UINTN size = 0;
  const EFI_STATUS sizeStatus = access->GetCapabilities(access, &size, nullptr);
  // An empty buffer was enough: there is no SMRAM range, and nothing to allocate.
  if (sizeStatus == efi::EFI_SUCCESS && size == 0) {
    smramMap.built = efi::TRUE;
    return;
  }
  if (sizeStatus != efi::EFI_BUFFER_TOO_SMALL && sizeStatus != efi::EFI_SUCCESS) return;
  if (size < sizeof(efi::EFI_SMRAM_DESCRIPTOR)) return;

  efi::VOID* buffer = nullptr;
  if (efi::EFI_ERROR(smst->MmAllocatePool(efi::EfiRuntimeServicesData, size, &buffer)) || buffer == nullptr) return;

  efi::UINTN filled = size;
  if (efi::EFI_ERROR(access->GetCapabilities(access, &filled, static_cast<efi::EFI_SMRAM_DESCRIPTOR*>(buffer)))) {
    return;
  }
  if (filled > size) filled = size;  // never trust more than the pool holds
  smramMap.descriptors = static_cast<efi::EFI_SMRAM_DESCRIPTOR*>(buffer);
  smramMap.count = filled / sizeof(efi::EFI_SMRAM_DESCRIPTOR);
  smramMap.built = efi::TRUE;
}

}  // namespace

EFI_STATUS BoardSmmEntry(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable) {
  efi::EFI_SMM_BASE2_PROTOCOL* base2 = LocateSmmBase2();
  if (base2 == nullptr) SmmHalt(HALT_NO_SMM_BASE2);
  smmBase2 = base2;

  efi::BOOLEAN inSmram = efi::FALSE;
  base2->InSmm(base2, &inSmram);
  if (inSmram != efi::TRUE) return efi::EFI_SUCCESS;

  efi::EFI_MM_SYSTEM_TABLE* table = nullptr;
  if (efi::EFI_ERROR(base2->GetSmstLocation(base2, &table)) || table == nullptr) SmmHalt(HALT_NO_SMST);
  smst = table;

  efi::VOID* variable = nullptr;
  if (efi::EFI_ERROR(smst->MmLocateProtocol(&efi::EFI_SMM_VARIABLE_PROTOCOL_GUID, nullptr, &variable))) {
    SmmHalt(HALT_NO_SMM_VARIABLE);
  }
  smmVariable = variable;

  // An unarmed notification only means its SW value is never relayed.
  efi::VOID* registration = nullptr;
  smst->MmRegisterProtocolNotify(&SW_VALUE_A0_NOTIFY_GUID, SwValueNotifyA0, &registration);
  smst->MmRegisterProtocolNotify(&SW_VALUE_A1_NOTIFY_GUID, SwValueNotifyA1, &registration);

  SmiHubInit();
  RegisterTelemetryPad(ImageHandle, SystemTable, smst);
  return efi::EFI_SUCCESS;
}

efi::BOOLEAN IsInSmram(uint64_t address) {
  // Without the map no address can be shown to lie outside SMRAM.
  if (smramMap.built != efi::TRUE) return efi::TRUE;
  for (efi::UINTN i = 0; i < smramMap.count; ++i) {
    const efi::EFI_SMRAM_DESCRIPTOR& range = smramMap.descriptors[i];
    // Measured from the start, so a range that ends at 2^64 cannot wrap.
    if (address >= range.CpuStart && address - range.CpuStart < range.PhysicalSize) return efi::TRUE;
  }
  return efi::FALSE;
}

[[noreturn]] void SmmHalt(uint8_t code) {
  PortWrite8(POST_CODE_PORT, code);
  volatile bool stopped = true;  // nothing clears it
  while (stopped) hw::CpuPause();
  __builtin_unreachable();
}

EFI_STATUS EFIAPI SwValueNotifyA0(const efi::EFI_GUID*, efi::VOID*, efi::EFI_HANDLE Handle) {
  const efi::UINTN value = SW_VALUE_A0;
  SwDispatchHandler(Handle, &value, nullptr, nullptr);
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwValueNotifyA1(const efi::EFI_GUID*, efi::VOID*, efi::EFI_HANDLE Handle) {
  const efi::UINTN value = SW_VALUE_A1;
  SwDispatchHandler(Handle, &value, nullptr, nullptr);
  return efi::EFI_SUCCESS;
}

}  // namespace board_smm

using namespace board_smm;

extern "C" efi::EFI_STATUS EFIAPI BoardSmmModuleEntry(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable) {
  // The EC is used only by SMI handlers: no wait may hold the frozen
  // processors for the second the boot phases allow.
  ecWaitPollLimit = EC_WAIT_POLL_LIMIT_IN_SMI;
  // Constructors, in this order; their outcome shows only in what they leave set.
  KeepRuntimeServices(SystemTable);
  KeepImageAndTables(ImageHandle, SystemTable);
  ConstructSmmServices();
  ConstructSmramMap();
  return BoardSmmEntry(ImageHandle, SystemTable);
}

// The module holds no absolute address of its own; this one makes the linker
// emit a relocation section, without which a loader could not place the image.
extern "C" __attribute__((used)) void* const boardSmmRelocAnchor = reinterpret_cast<void*>(&BoardSmmModuleEntry);
