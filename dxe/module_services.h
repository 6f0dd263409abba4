// The firmware services BoardDxe holds for the whole of its life: what its
// entry point is handed and the tables its first constructors find. The
// entry, the DXE core pieces, flash support and diagnostics all reach the
// firmware through these; nothing below the entry includes the entry itself.
#pragma once

#include "platform/efi/dxe_services.h"

namespace board_dxe {

// All zero at load; set by the first three constructors.
extern efi::EFI_HANDLE imageHandle;
extern efi::EFI_SYSTEM_TABLE* systemTable;
extern efi::EFI_BOOT_SERVICES* bootServices;
extern efi::EFI_DXE_SERVICES* dxeServices;  // NULL without the DXE services table
extern efi::VOID* hobList;                  // NULL without the HOB list

}  // namespace board_dxe
