/*
 * Brings the driver up in two stages: the constructors fill the shared globals and start the
 * helper layers, then the setup sequence runs at once or from a notification. The notification is
 * given neither the image handle nor the system table, so StartPlatformSetup keeps both in globals
 * before it can fire. The destructors run only when the start fails; after a success the layers
 * stay up, since a later notification runs the setup sequence.
 */
#include "dxe/board_dxe.h"

#include "dxe/execution_context.h"
#include "dxe/firmware_lookup.h"
#include "dxe/platform_setup.h"
#include "dxe/timing.h"
#include "flash/flash_identification.h"
#include "flash/spi_layer.h"
#include "platform/efi/efi_guids.h"

namespace board_dxe {

efi::EFI_HANDLE setupImageHandle = nullptr;
efi::EFI_SYSTEM_TABLE* setupSystemTable = nullptr;
efi::EFI_EVENT variableArchEvent = nullptr;

namespace {

efi::VOID* variableArchRegistration = nullptr;

// Has to run before the other constructors: the table searches and the execution context work
// through these globals.
void KeepImageAndTables(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable) {
  imageHandle = ImageHandle;
  systemTable = SystemTable;
  bootServices = SystemTable->BootServices;
}

void FindDxeServices() {
  efi::VOID* table = nullptr;
  // The search clears its output first, so a missing table leaves dxeServices null.
  FindConfigurationTable(&efi::EFI_DXE_SERVICES_TABLE_GUID, &table);
  dxeServices = static_cast<efi::EFI_DXE_SERVICES*>(table);
}

void FindHobList() { FindConfigurationTable(&efi::EFI_HOB_LIST_GUID, &hobList); }

}  // namespace

// Constructor failures are not reported: later steps work with whatever an
// earlier one left.
efi::EFI_STATUS RunModuleConstructors(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable) {
  KeepImageAndTables(ImageHandle, SystemTable);
  FindDxeServices();
  FindHobList();
  InitExecutionContext();
  InitTscFrequency();
  SpiLayerInit();
  FlashIdentificationInit();
  IdentifyFlashPart();
  return efi::EFI_SUCCESS;
}

// Takes the layers down in the reverse of the order in which the constructors brought them up.
efi::EFI_STATUS RunModuleDestructors(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*) {
  FlashIdentificationExit();
  SpiLayerExit();
  FiniExecutionContext();
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS StartPlatformSetup(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable) {
  setupImageHandle = ImageHandle;
  setupSystemTable = SystemTable;

  efi::VOID* variableArch = nullptr;
  efi::EFI_STATUS status = bootServices->LocateProtocol(&efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr, &variableArch);
  if (!efi::EFI_ERROR(status)) {
    // Whatever the sequence does, the successful lookup status is returned, so the entry point
    // does not run the destructors.
    RunPlatformSetup(setupImageHandle, setupSystemTable);
    return status;
  }

  // Held in a local until the registration succeeds, so variableArchEvent never names an event
  // that was closed here.
  efi::EFI_EVENT event = nullptr;
  status = bootServices->CreateEvent(efi::EVT_NOTIFY_SIGNAL, efi::TPL_CALLBACK, OnVariableArchReady, nullptr, &event);
  if (efi::EFI_ERROR(status)) return status;
  status = bootServices->RegisterProtocolNotify(&efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID, event,
                                                &variableArchRegistration);
  if (efi::EFI_ERROR(status)) {
    // The image is unloaded after this failure: its notify function must not stay armed.
    bootServices->CloseEvent(event);
    return status;
  }
  variableArchEvent = event;
  return status;
}

efi::VOID EFIAPI OnVariableArchReady(efi::EFI_EVENT, efi::VOID*) {
  RunPlatformSetup(setupImageHandle, setupSystemTable);
}

}  // namespace board_dxe

using namespace board_dxe;

extern "C" efi::EFI_STATUS EFIAPI BoardDxeEntryPoint(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable) {
  RunModuleConstructors(ImageHandle, SystemTable);
  const efi::EFI_STATUS status = StartPlatformSetup(ImageHandle, SystemTable);
  // An error returned from the entry point makes the firmware unload the image, so the layers and
  // a pending watch event must be gone before that.
  if (efi::EFI_ERROR(status)) RunModuleDestructors(ImageHandle, SystemTable);
  return status;
}

// Makes the linker emit a relocation section, without which a loader could not place the image.
extern "C" __attribute__((used)) void* const boardDxeRelocAnchor = reinterpret_cast<void*>(&BoardDxeEntryPoint);
