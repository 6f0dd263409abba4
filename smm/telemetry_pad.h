// EC telemetry on GPIO pad 70: on each SMI of GPI 70, a 16-bit EC value is
// copied into the SharedBoardArea, whose address is published in CMOS.
#pragma once

#include "platform/efi/mm_system_table.h"

namespace board_smm {

inline constexpr uint64_t TELEMETRY_PAD_NUMBER = 70;
inline constexpr uint8_t EC_CMD_TELEMETRY = 0xB2;
inline constexpr uint8_t EC_TELEMETRY_SELECT = 0x18;
inline constexpr uint16_t EC_RAM_TELEMETRY_LOW = 0x0830;
inline constexpr uint16_t EC_RAM_TELEMETRY_HIGH = 0x0831;
// Offset of the 16-bit ecTelemetry field in SharedBoardArea; it is not aligned.
inline constexpr uint64_t SHARED_AREA_EC_TELEMETRY = 69;

// Last area address read from CMOS; 0 at load, and read again while it is 0.
extern uint64_t sharedAreaAddress;

// Registers TelemetryPadHandler for GPI 70 when CMOS 0xF6 holds 0x86. The
// arguments are not used; always EFI_SUCCESS.
efi::EFI_STATUS RegisterTelemetryPad(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable,
                                     efi::EFI_MM_SYSTEM_TABLE* Smst);

// A GPI callback; the number is not used.
void TelemetryPadHandler(uint64_t gpiNumber);

// The cached area address, read from CMOS 0xE0..0xE3 while none is cached.
uint64_t GetSharedBoardArea();

// TRUE when the ecTelemetry field of an area at this address may be written:
// the address is not 0, the field does not wrap and neither of its bytes lies
// in SMRAM (IsInSmram, which fails closed).
bool SharedAreaFieldWritable(uint64_t area);

}  // namespace board_smm
