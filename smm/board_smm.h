// BoardSmm: the board's SMM driver. Started once in SMRAM, it finds the SMM
// services, relays two protocol notifications to the SMI callback hub as SW
// values 0xA0 and 0xA1, builds the hub and registers the pad-70 telemetry
// handler. A missing firmware service stops the processor with a code on
// port 0x80.
#pragma once

#include "platform/efi/mm_system_table.h"
#include "platform/efi/protocols/smm_base_access.h"

namespace board_smm {

inline constexpr uint16_t POST_CODE_PORT = 0x80;

// Codes of the fatal stops, written to POST_CODE_PORT.
inline constexpr uint8_t HALT_NO_SMM_BASE2 = 0xF1;
inline constexpr uint8_t HALT_NO_SMST = 0xF5;
inline constexpr uint8_t HALT_NO_SMM_VARIABLE = 0xF5;
inline constexpr uint8_t HALT_NO_GPI_DISPATCH = 0xF7;
inline constexpr uint8_t HALT_NO_SX_DISPATCH = 0xF8;
inline constexpr uint8_t HALT_NO_SW_DISPATCH = 0xF9;
inline constexpr uint8_t HALT_NO_POWER_BUTTON_DISPATCH = 0xFA;
inline constexpr uint8_t HALT_SX_REGISTER_FAILED = 0xFC;
inline constexpr uint8_t HALT_POWER_BUTTON_REGISTER_FAILED = 0xFE;

// Protocols of platform components whose installation is relayed to the hub.
inline constexpr efi::EFI_GUID SW_VALUE_A0_NOTIFY_GUID = {
    0xCC89C099, 0xD5DC, 0x4AF6, {0xA3, 0x77, 0x8A, 0x26, 0xFD, 0x75, 0xF4, 0xAD}};
inline constexpr efi::EFI_GUID SW_VALUE_A1_NOTIFY_GUID = {
    0x8DCD8FB0, 0xFEA0, 0x472C, {0x98, 0x4F, 0xD3, 0xA8, 0x72, 0xA7, 0x0D, 0xA5}};
inline constexpr efi::UINTN SW_VALUE_A0 = 0xA0;
inline constexpr efi::UINTN SW_VALUE_A1 = 0xA1;

// Every EC wait of this module runs inside an SMI, which holds every
// processor: each wait gives up after this many polls, about 10 ms of EC
// time (a poll is two port accesses of about a microsecond each).
inline constexpr uint32_t EC_WAIT_POLL_LIMIT_IN_SMI = 5000;

// The SMRAM ranges, read once from SMM Access2 into SMM pool. `built` stays
// FALSE when the map could not be read; a map that was read may hold no
// range at all.
struct SmramMap {
  efi::UINTN count;
  efi::EFI_SMRAM_DESCRIPTOR* descriptors;
  efi::BOOLEAN built;
};

// Module-wide state, set during start-up; all zero at load.
extern efi::EFI_HANDLE imageHandle;
extern efi::EFI_SYSTEM_TABLE* systemTable;
extern efi::EFI_BOOT_SERVICES* bootServices;
extern efi::EFI_RUNTIME_SERVICES* runtimeServices;
extern efi::EFI_SMM_BASE2_PROTOCOL* smmBase2;
extern efi::EFI_MM_SYSTEM_TABLE* smst;
extern efi::VOID* smmVariable;
extern SmramMap smramMap;

efi::EFI_STATUS BoardSmmEntry(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);

// TRUE when the address lies in one of the SMRAM ranges. Fails closed: while
// the map could not be built every address counts as SMRAM. A map built
// with no range holds no address.
efi::BOOLEAN IsInSmram(uint64_t address);

// Writes the code to port 0x80 and stops the processor here for good.
[[noreturn]] void SmmHalt(uint8_t code);

// Protocol notifications: each installation of its protocol runs the hub's
// SW path as if SW SMI value 0xA0 (0xA1) had been raised.
efi::EFI_STATUS EFIAPI SwValueNotifyA0(const efi::EFI_GUID* Protocol, efi::VOID* Interface, efi::EFI_HANDLE Handle);
efi::EFI_STATUS EFIAPI SwValueNotifyA1(const efi::EFI_GUID* Protocol, efi::VOID* Interface, efi::EFI_HANDLE Handle);

}  // namespace board_smm

extern "C" {

// Runs the constructors, then BoardSmmEntry. EFI_SUCCESS whenever it returns.
efi::EFI_STATUS EFIAPI BoardSmmModuleEntry(efi::EFI_HANDLE ImageHandle, efi::EFI_SYSTEM_TABLE* SystemTable);
}
