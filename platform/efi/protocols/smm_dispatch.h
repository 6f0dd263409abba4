// SMM dispatch2 protocols (GPI, Sx, SW, power button) and the SMM CPU protocol
// (PI specification, volume 4).
#pragma once

#include "platform/efi/mm_system_table.h"

namespace efi {

struct EFI_SMM_GPI_REGISTER_CONTEXT {
  UINT64 GpiNum;
};

enum EFI_SLEEP_TYPE : UINT32 { SxS0, SxS1, SxS2, SxS3, SxS4, SxS5, EfiMaximumSleepType };
enum EFI_SLEEP_PHASE : UINT32 { SxEntry, SxExit, EfiMaximumPhase };
struct EFI_SMM_SX_REGISTER_CONTEXT {
  EFI_SLEEP_TYPE Type;
  EFI_SLEEP_PHASE Phase;
};

struct EFI_SMM_SW_REGISTER_CONTEXT {
  UINTN SwSmiInputValue;
};

enum EFI_POWER_BUTTON_PHASE : UINT32 { EfiPowerButtonEntry, EfiPowerButtonExit, EfiPowerButtonMax };
struct EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT {
  EFI_POWER_BUTTON_PHASE Phase;
};

// The four dispatch2 protocols share one shape: Register, UnRegister, then
// for some a capacity word. Register keeps the context pointer it is given and
// hands it back to the handler on every SMI of the source.
template <typename Protocol, typename RegisterContext>
using SmmDispatchRegister = EFI_STATUS(EFIAPI*)(const Protocol* This, EFI_MM_HANDLER_ENTRY_POINT DispatchFunction,
                                                const RegisterContext* RegisterContextPtr, EFI_HANDLE* DispatchHandle);
template <typename Protocol>
using SmmDispatchUnRegister = EFI_STATUS(EFIAPI*)(const Protocol* This, EFI_HANDLE DispatchHandle);

struct EFI_SMM_GPI_DISPATCH2_PROTOCOL {
  SmmDispatchRegister<EFI_SMM_GPI_DISPATCH2_PROTOCOL, EFI_SMM_GPI_REGISTER_CONTEXT> Register;
  SmmDispatchUnRegister<EFI_SMM_GPI_DISPATCH2_PROTOCOL> UnRegister;
  UINTN NumSupportedGpis;
};
struct EFI_SMM_SX_DISPATCH2_PROTOCOL {
  SmmDispatchRegister<EFI_SMM_SX_DISPATCH2_PROTOCOL, EFI_SMM_SX_REGISTER_CONTEXT> Register;
  SmmDispatchUnRegister<EFI_SMM_SX_DISPATCH2_PROTOCOL> UnRegister;
};
struct EFI_SMM_SW_DISPATCH2_PROTOCOL {
  SmmDispatchRegister<EFI_SMM_SW_DISPATCH2_PROTOCOL, EFI_SMM_SW_REGISTER_CONTEXT> Register;
  SmmDispatchUnRegister<EFI_SMM_SW_DISPATCH2_PROTOCOL> UnRegister;
  UINTN MaximumSwiValue;
};
struct EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL {
  SmmDispatchRegister<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL, EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT> Register;
  SmmDispatchUnRegister<EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL> UnRegister;
};

enum EFI_SMM_SAVE_STATE_REGISTER : UINT32 {
  EFI_SMM_SAVE_STATE_REGISTER_RAX = 38,
  EFI_SMM_SAVE_STATE_REGISTER_RDX = 41,
};

struct EFI_SMM_CPU_PROTOCOL;
using EFI_SMM_READ_SAVE_STATE = EFI_STATUS(EFIAPI*)(const EFI_SMM_CPU_PROTOCOL* This, UINTN Width,
                                                    EFI_SMM_SAVE_STATE_REGISTER Register, UINTN CpuIndex, VOID* Buffer);
struct EFI_SMM_CPU_PROTOCOL {
  EFI_SMM_READ_SAVE_STATE ReadSaveState;
  EFI_UNUSED_SERVICE WriteSaveState;
};

#if defined(__x86_64__)
static_assert(sizeof(EFI_SMM_SX_REGISTER_CONTEXT) == 8);
static_assert(offsetof(EFI_SMM_GPI_DISPATCH2_PROTOCOL, NumSupportedGpis) == 16);
static_assert(offsetof(EFI_SMM_SW_DISPATCH2_PROTOCOL, MaximumSwiValue) == 16);
#endif

}  // namespace efi
