// The board work of the boot: touchpad, two manufacturing settings (one for
// the EC, one an optional delay) and one EC flag.
#pragma once

#include "platform/efi/system_table.h"

namespace board_dxe {

inline constexpr uint64_t MANUFACTURING_BLOCK_BUFFER_SIZE = 256;
inline constexpr uint16_t EC_RAM_CONFIG_BYTE = 0x73;
inline constexpr uint8_t CNFG_EC_CONFIG_OFFSET = 211;
inline constexpr uint8_t EC_CONFIG_SELECTED = 0x51;  // 'Q' in CNFG selects itself
inline constexpr uint8_t EC_CONFIG_DEFAULT = 0xC5;
inline constexpr uint16_t EC_RAM_FLAGS = 0x616;
inline constexpr uint8_t EC_FLAG_CLEARED_AT_SETUP = 0x01;
inline constexpr uint8_t MFG0_DELAY_OFFSET = 143;
inline constexpr uint8_t ERASED_BYTE = 0xFF;
inline constexpr uint64_t MANUFACTURING_DELAY_MICROSECONDS = 4000000;
// BoardSmm's telemetry pad: its SMI handler sends its own EC command and RAM
// reads through the mailbox, so its SMI is held off during ours.
inline constexpr uint64_t EC_MAILBOX_SMI_GPI = 70;

// Both arguments unused; always EFI_SUCCESS.
efi::EFI_STATUS RunPlatformSetup(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);

}  // namespace board_dxe
