// Where the image runs (boot-services code, runtime code, inside SMRAM) and
// the registration of pointer variables with the platform's pointer-conversion
// protocol, which converts them at the switch to virtual addressing.
#pragma once

#include "platform/efi/protocols/platform_protocols.h"

namespace board_dxe {

// TRUE when the image was loaded as runtime services code.
extern efi::BOOLEAN IsRuntimeImage;
// NULL until located.
extern efi::POINTER_CONVERSION_PROTOCOL* pointerConversion;
// Open while the module waits for the pointer-conversion protocol; NULL once closed.
extern efi::EFI_EVENT pointerWatchEvent;

// TRUE when SMM Base2 is installed and reports that the caller runs in SMM.
efi::BOOLEAN RunsInsideSmram();

efi::EFI_STATUS InitExecutionContext();
efi::EFI_STATUS FiniExecutionContext();

// EFI_ABORTED unless the protocol is located and the image is runtime code.
efi::EFI_STATUS RegisterRuntimePointer(efi::VOID** PointerVariable);
efi::EFI_STATUS UnregisterRuntimePointer(efi::VOID** PointerVariable);

efi::VOID EFIAPI OnPointerProtocolReady(efi::EFI_EVENT Event, efi::VOID* Context);

}  // namespace board_dxe
