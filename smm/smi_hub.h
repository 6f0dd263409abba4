// The SMI callback hub: one handler of its own per PCH SMI dispatcher, fanned
// out to fixed-size lists of plain callbacks kept per GPI number, per SW SMI
// value, per sleep type and for the power button.
#pragma once

#include "platform/efi/protocols/smm_dispatch.h"

namespace board_smm {

using GpiCallback = void (*)(uint64_t gpiNumber);
using SwCallback = void (*)(uint64_t swValue, uint64_t argument);  // argument is always 0
using SxCallback = void (*)(uint64_t sleepType);
using PowerButtonCallback = void (*)();

inline constexpr size_t GPI_TABLE_SIZE = 20;
inline constexpr size_t GPI_CALLBACKS_PER_NUMBER = 10;
inline constexpr size_t SW_TABLE_SIZE = 50;
inline constexpr size_t SW_CALLBACKS_PER_VALUE = 10;
inline constexpr size_t SX_SLEEP_TYPES = 5;
inline constexpr size_t SX_CALLBACKS_PER_TYPE = 20;
inline constexpr size_t POWER_BUTTON_CALLBACKS = 10;

inline constexpr uint64_t GPI_NUMBER_FREE = 0x00000000FFFFFFFF;
inline constexpr uint64_t SW_VALUE_FREE = 0xFFFFFFFFFFFFFFFF;
// Only the low byte of the saved RAX identifies a SW SMI, so no larger value can be raised.
inline constexpr uint64_t SW_VALUE_MAX = 0xFF;
inline constexpr uint16_t SW_SMI_PORT = 0x00B2;

// The hub's tables, all zero at load; SmiHubInit marks the number and value
// entries free. An entry of gpiNumbers is the registration context of its
// number with the GPI dispatcher, so entries never move.
extern efi::EFI_SMM_GPI_REGISTER_CONTEXT gpiNumbers[GPI_TABLE_SIZE];
extern GpiCallback gpiCallbacks[GPI_TABLE_SIZE][GPI_CALLBACKS_PER_NUMBER];
extern uint64_t swValues[SW_TABLE_SIZE];
extern SwCallback swCallbacks[SW_TABLE_SIZE][SW_CALLBACKS_PER_VALUE];
extern SxCallback sxCallbacks[SX_SLEEP_TYPES][SX_CALLBACKS_PER_TYPE];  // row = sleep type - 1
extern PowerButtonCallback powerButtonCallbacks[POWER_BUTTON_CALLBACKS];

extern efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL* gpiDispatch;
extern efi::EFI_SMM_SX_DISPATCH2_PROTOCOL* sxDispatch;
extern efi::EFI_SMM_SW_DISPATCH2_PROTOCOL* swDispatch;
extern efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* powerButtonDispatch;

// Locates the dispatchers, empties the tables and registers the Sx and
// power-button handlers. Needs the SMST; halts when a dispatcher is missing or
// refuses a registration.
void SmiHubInit();

// Each returns EFI_INVALID_PARAMETER for a null callback (before any table is
// touched) and EFI_OUT_OF_RESOURCES for a full row or table. A GPI number new
// to the hub is registered with the GPI dispatcher; when that fails its error
// is returned and the entry stays recorded.
efi::EFI_STATUS RegisterGpiCallback(uint64_t gpiNumber, GpiCallback callback);
// SW values reach the hub only through the SwValueNotify relays.
efi::EFI_STATUS RegisterSwCallback(uint64_t swValue, SwCallback callback);
efi::EFI_STATUS RegisterSxCallback(uint64_t sleepType, SxCallback callback);  // sleep type 1..5
efi::EFI_STATUS RegisterPowerButtonCallback(PowerButtonCallback callback);

// Handlers registered with the dispatchers; always EFI_SUCCESS.
efi::EFI_STATUS EFIAPI GpiDispatchHandler(efi::EFI_HANDLE DispatchHandle, const efi::VOID* Context,
                                          efi::VOID* CommBuffer, efi::UINTN* CommBufferSize);
efi::EFI_STATUS EFIAPI SwDispatchHandler(efi::EFI_HANDLE DispatchHandle, const efi::VOID* Context,
                                         efi::VOID* CommBuffer, efi::UINTN* CommBufferSize);
efi::EFI_STATUS EFIAPI SxDispatchHandler(efi::EFI_HANDLE DispatchHandle, const efi::VOID* Context,
                                         efi::VOID* CommBuffer, efi::UINTN* CommBufferSize);
efi::EFI_STATUS EFIAPI PowerButtonDispatchHandler(efi::EFI_HANDLE DispatchHandle, const efi::VOID* Context,
                                                  efi::VOID* CommBuffer, efi::UINTN* CommBufferSize);

}  // namespace board_smm
