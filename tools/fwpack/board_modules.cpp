#include "tools/fwpack/board_modules.h"

#include "platform/efi/efi_guids.h"

namespace fwpack {

const std::vector<ModuleEntry>& BoardModules() {
  static const std::vector<ModuleEntry> modules = {
      // Needs only the PEI services and the boot mode; it waits for permanent
      // memory by its own notification.
      {"BoardPei",
       {0x91A9CF68, 0x87A3, 0x4525, {0x95, 0xC8, 0x05, 0x64, 0x6C, 0x1B, 0x84, 0xCB}},
       FileType::Peim,
       SectionType::PeiDepex,
       {},
       true},
      // Its entry point halts without these, all found in the SMM protocol
      // database. SMM Base2 is a boot-services protocol the SMM core itself
      // brings; the SMM CPU protocol is looked up only when a SW SMI comes.
      {"BoardSmm",
       {0xF4561876, 0xEEC5, 0x4E73, {0xBB, 0x8B, 0xAE, 0x52, 0xEB, 0xC9, 0x70, 0xA4}},
       FileType::Mm,
       SectionType::MmDepex,
       {efi::EFI_SMM_VARIABLE_PROTOCOL_GUID, efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID,
        efi::EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, efi::EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID,
        efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID},
       false},
      // Needs only the boot services at its entry: whatever it uses later
      // (the variable architectural protocol, pointer conversion) it waits
      // for by notification, and the rest it can do without.
      {"BoardDxe",
       {0x1E119BB8, 0xF844, 0x41F9, {0xA4, 0x36, 0x99, 0x2F, 0xF9, 0xB3, 0x54, 0xC5}},
       FileType::Driver,
       SectionType::DxeDepex,
       {},
       false},
  };
  return modules;
}

}  // namespace fwpack
