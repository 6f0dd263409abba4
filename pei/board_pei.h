// BoardPei: reports the boot path to the EC on every boot and, on an S3
// resume that asked for it, arms the SMI of GPIO pad 70 once permanent memory
// is installed. IA-32, runs in place from flash: it writes no global.
#pragma once

#include "platform/efi/pei_services.h"
#include "platform/pch/gpio_groups.h"

namespace board_pei {

inline constexpr uint8_t BOOT_PATH_DEFAULT = 2;
inline constexpr uint8_t EC_CMD_BOOT_PATH = 0xC8;
inline constexpr uint8_t EC_BOOT_PATH_REPORT = 0x01;  // first data byte of EC_CMD_BOOT_PATH
inline constexpr uint16_t EC_RAM_PEI_ADDRESS = 0x07EA;
inline constexpr uint8_t EC_RAM_PEI_VALUE = 0x3C;

inline constexpr uint32_t TELEMETRY_PAD_NUMBER = 70;

inline constexpr efi::UINTN RESUME_WAKE_PAD_NOTIFY_FLAGS =
    efi::pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | efi::pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;

// The services pointer-to-pointer by the IA-32 convention: the 32-bit word just
// below the interrupt descriptor table's base.
const efi::pei::EFI_PEI_SERVICES** GetPeiServicesPointer();

// Finds the SMI enable and status registers of a pad counted linearly over the
// GPIO group table of the running PCH family, group 0 first. Returns
// EFI_INVALID_PARAMETER, writing no output, when the pad lies beyond the table
// or in a group without SMI registers.
efi::pei::EFI_STATUS LookupPadSmiRegisters(uint32_t padNumber, GpioPad* pad, uint32_t* bitNumber,
                                           uint32_t* smiEnableAddress, uint32_t* smiStatusAddress);

}  // namespace board_pei

extern "C" {

// Both arguments are ignored; the services are found through the IDT. Always EFI_SUCCESS.
efi::pei::EFI_STATUS EFIAPI BoardPeiEntry(efi::pei::EFI_PEI_FILE_HANDLE FileHandle,
                                          const efi::pei::EFI_PEI_SERVICES** PeiServices);

// Run by the PEI core once permanent memory is installed. Arguments unused; always EFI_SUCCESS.
efi::pei::EFI_STATUS EFIAPI ResumeWakePadNotify(const efi::pei::EFI_PEI_SERVICES** PeiServices,
                                                efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, efi::VOID* Ppi);
}
