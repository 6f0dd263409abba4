/*
 * Holds the single shared definition of the module's firmware pointers, without any logic.
 */
#include "dxe/module_services.h"

namespace board_dxe {

efi::EFI_HANDLE imageHandle = nullptr;
efi::EFI_SYSTEM_TABLE* systemTable = nullptr;
efi::EFI_BOOT_SERVICES* bootServices = nullptr;
efi::EFI_DXE_SERVICES* dxeServices = nullptr;
efi::VOID* hobList = nullptr;

}  // namespace board_dxe
