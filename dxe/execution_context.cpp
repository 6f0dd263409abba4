/*
 * Finds out how the image was loaded and keeps the pointer-conversion protocol ready for runtime
 * code. InitExecutionContext settles the image type first, then either locates the protocol or
 * leaves a watch event that OnPointerProtocolReady closes once the protocol appears. The register
 * and unregister calls depend on both results and refuse until they are there.
 * FiniExecutionContext undoes whichever of the two states was reached: a watch still open, or a
 * registered pointer.
 */
#include "dxe/execution_context.h"

#include "dxe/firmware_lookup.h"
#include "dxe/module_services.h"
#include "platform/efi/efi_guids.h"
#include "platform/efi/protocols/smm_base_access.h"

namespace board_dxe {

efi::BOOLEAN IsRuntimeImage = efi::FALSE;
efi::POINTER_CONVERSION_PROTOCOL* pointerConversion = nullptr;
efi::EFI_EVENT pointerWatchEvent = nullptr;

namespace {

efi::VOID* pointerRegistration = nullptr;
// Set once the watch event is closed: its notify function may close it while
// CreateProtocolWatchEvent is still running, before the handle is kept.
bool pointerWatchClosed = false;

// This is the address of the module's own global: the protocol pointer is itself registered, so
// that it is converted along with the others.
efi::VOID** PointerConversionVariable() { return reinterpret_cast<efi::VOID**>(&pointerConversion); }

bool LocatePointerConversion() {
  efi::VOID* interface = nullptr;
  if (efi::EFI_ERROR(bootServices->LocateProtocol(&efi::POINTER_CONVERSION_PROTOCOL_GUID, nullptr, &interface))) {
    return false;
  }
  pointerConversion = static_cast<efi::POINTER_CONVERSION_PROTOCOL*>(interface);
  return true;
}

bool LoadedAsRuntimeCode() {
  efi::VOID* interface = nullptr;
  // Failing to get the loaded-image protocol counts as boot-services code, which turns pointer
  // registration off.
  if (efi::EFI_ERROR(bootServices->HandleProtocol(imageHandle, &efi::EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface)) ||
      interface == nullptr) {
    return false;
  }
  return static_cast<efi::EFI_LOADED_IMAGE_PROTOCOL*>(interface)->ImageCodeType == efi::EfiRuntimeServicesCode;
}

}  // namespace

efi::BOOLEAN RunsInsideSmram() {
  efi::VOID* interface = nullptr;
  if (efi::EFI_ERROR(bootServices->LocateProtocol(&efi::EFI_SMM_BASE2_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return efi::FALSE;
  }
  auto* base2 = static_cast<efi::EFI_SMM_BASE2_PROTOCOL*>(interface);
  efi::BOOLEAN inSmram = efi::FALSE;
  // The status is not consulted: if the call writes no answer, the preset FALSE stands.
  base2->InSmm(base2, &inSmram);
  // Any answer but FALSE counts as inside: wrongly outside would register
  // pointers for conversion from SMRAM.
  return inSmram != efi::FALSE ? efi::TRUE : efi::FALSE;
}

efi::EFI_STATUS InitExecutionContext() {
  // Inside SMRAM the globals keep their initial FALSE and NULL, so later register calls end in
  // EFI_ABORTED.
  if (RunsInsideSmram()) return efi::EFI_SUCCESS;
  // Must precede both branches: RegisterRuntimePointer tests this flag, and the notify function
  // may already run while the watch event is being created.
  IsRuntimeImage = LoadedAsRuntimeCode() ? efi::TRUE : efi::FALSE;
  if (LocatePointerConversion()) {
    if (IsRuntimeImage) RegisterRuntimePointer(PointerConversionVariable());
  } else {
    efi::EFI_EVENT event = CreateProtocolWatchEvent(&efi::POINTER_CONVERSION_PROTOCOL_GUID, efi::TPL_CALLBACK,
                                                    OnPointerProtocolReady, nullptr, &pointerRegistration);
    // Keeping a handle that is already closed would make FiniExecutionContext close it a second
    // time.
    pointerWatchEvent = pointerWatchClosed ? nullptr : event;
  }
  return efi::EFI_SUCCESS;
}

efi::VOID EFIAPI OnPointerProtocolReady(efi::EFI_EVENT Event, efi::VOID*) {
  if (!LocatePointerConversion()) return;  // wait for the next signal
  if (IsRuntimeImage) RegisterRuntimePointer(PointerConversionVariable());
  // One located instance is enough. Left open, the event would register the same variable again at
  // the next signal.
  bootServices->CloseEvent(Event);
  pointerWatchClosed = true;
  pointerWatchEvent = nullptr;
}

efi::EFI_STATUS FiniExecutionContext() {
  // An open watch means the protocol was never located, so there is no registration to undo.
  if (pointerWatchEvent != nullptr) {
    bootServices->CloseEvent(pointerWatchEvent);
    pointerWatchEvent = nullptr;
    pointerWatchClosed = true;
  } else if (pointerConversion != nullptr && IsRuntimeImage) {
    UnregisterRuntimePointer(PointerConversionVariable());
  }
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS RegisterRuntimePointer(efi::VOID** PointerVariable) {
  if (pointerConversion == nullptr || !IsRuntimeImage) return efi::EFI_ABORTED;
  return pointerConversion->RegisterPointer(PointerVariable);
}

efi::EFI_STATUS UnregisterRuntimePointer(efi::VOID** PointerVariable) {
  if (pointerConversion == nullptr || !IsRuntimeImage) return efi::EFI_ABORTED;
  return pointerConversion->UnregisterPointer(PointerVariable);
}

}  // namespace board_dxe
