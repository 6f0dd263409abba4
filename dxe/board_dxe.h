// BoardDxe: the board's DXE driver. Its entry point runs the module
// constructors in a fixed order, then starts the platform setup sequence at
// once when the variable architectural protocol is installed, or later from
// a protocol notification.
#pragma once

#include "dxe/module_services.h"

namespace board_dxe {

// What the setup sequence is handed, kept by StartPlatformSetup.
extern efi::EFI_HANDLE setupImageHandle;
extern efi::EFI_SYSTEM_TABLE* setupSystemTable;
// Created only when the variable architectural protocol was not there yet; never closed.
extern efi::EFI_EVENT variableArchEvent;

efi::EFI_STATUS RunModuleConstructors(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);
efi::EFI_STATUS RunModuleDestructors(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);

// Runs the setup now when the variable architectural protocol is installed;
// otherwise arms a notification for it. Fails only when that cannot be armed.
efi::EFI_STATUS StartPlatformSetup(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);

// Every signal runs the setup sequence again.
efi::VOID EFIAPI OnVariableArchReady(efi::EFI_EVENT Event, efi::VOID* Context);

}  // namespace board_dxe

extern "C" {
efi::EFI_STATUS EFIAPI BoardDxeEntryPoint(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);
}
