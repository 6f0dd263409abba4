// Protocols of platform components outside the board modules. Their GUIDs are
// in efi_guids.h; only the member positions the board code calls are fixed,
// the other members are untyped slots.
#pragma once

#include "platform/efi/system_table.h"

namespace efi {

// Pointer-conversion protocol: member 3 registers a pointer variable for
// conversion at the switch to virtual addressing, member 4 withdraws it.
// Neither takes the protocol instance.
using POINTER_CONVERSION_FN = EFI_STATUS(EFIAPI*)(VOID** PointerVariable);
struct POINTER_CONVERSION_PROTOCOL {
  EFI_UNUSED_SERVICE Member1;
  EFI_UNUSED_SERVICE Member2;
  POINTER_CONVERSION_FN RegisterPointer;
  POINTER_CONVERSION_FN UnregisterPointer;
};

// Token-number PCD protocol: 32-bit get is member 4, 32-bit set member 18.
struct TOKEN_PCD_PROTOCOL {
  EFI_UNUSED_SERVICE SetSku;
  EFI_UNUSED_SERVICE Get8;
  EFI_UNUSED_SERVICE Get16;
  UINT32(EFIAPI* Get32)(UINTN TokenNumber);
  EFI_UNUSED_SERVICE Get64;
  EFI_UNUSED_SERVICE GetPtr;
  EFI_UNUSED_SERVICE GetBool;
  EFI_UNUSED_SERVICE GetSize;
  EFI_UNUSED_SERVICE Get8Ex;
  EFI_UNUSED_SERVICE Get16Ex;
  EFI_UNUSED_SERVICE Get32Ex;
  EFI_UNUSED_SERVICE Get64Ex;
  EFI_UNUSED_SERVICE GetPtrEx;
  EFI_UNUSED_SERVICE GetBoolEx;
  EFI_UNUSED_SERVICE GetSizeEx;
  EFI_UNUSED_SERVICE Set8;
  EFI_UNUSED_SERVICE Set16;
  EFI_STATUS(EFIAPI* Set32)(UINTN TokenNumber, UINT32 Value);
};

// EFI_PCD_PROTOCOL (PI): GetPtr is member 6, GetSize member 8, GetNextToken member 17.
struct EFI_PCD_PROTOCOL {
  EFI_UNUSED_SERVICE SetSku;
  EFI_UNUSED_SERVICE Get8;
  EFI_UNUSED_SERVICE Get16;
  EFI_UNUSED_SERVICE Get32;
  EFI_UNUSED_SERVICE Get64;
  VOID*(EFIAPI* GetPtr)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_UNUSED_SERVICE GetBool;
  UINTN(EFIAPI* GetSize)(const EFI_GUID* Guid, UINTN TokenNumber);
  EFI_UNUSED_SERVICE Set8;
  EFI_UNUSED_SERVICE Set16;
  EFI_UNUSED_SERVICE Set32;
  EFI_UNUSED_SERVICE Set64;
  EFI_UNUSED_SERVICE SetPtr;
  EFI_UNUSED_SERVICE SetBool;
  EFI_UNUSED_SERVICE CallbackOnSet;
  EFI_UNUSED_SERVICE CancelCallback;
  EFI_STATUS(EFIAPI* GetNextToken)(const EFI_GUID* Guid, UINTN* TokenNumber);
};

// SPI flash access protocol: SFDP read is member 5, JEDEC identifier read member 6.
struct SPI_FLASH_ACCESS_PROTOCOL;
using SPI_FLASH_READ_SFDP = EFI_STATUS(EFIAPI*)(SPI_FLASH_ACCESS_PROTOCOL* This, UINT8 Component, UINT32 Address,
                                                UINT32 ByteCount, UINT8* Buffer);
using SPI_FLASH_READ_JEDEC_ID = EFI_STATUS(EFIAPI*)(SPI_FLASH_ACCESS_PROTOCOL* This, UINT8 Component, UINT32 ByteCount,
                                                    UINT8* Buffer);
struct SPI_FLASH_ACCESS_PROTOCOL {
  EFI_UNUSED_SERVICE Member1;
  EFI_UNUSED_SERVICE Member2;
  EFI_UNUSED_SERVICE Member3;
  EFI_UNUSED_SERVICE Member4;
  SPI_FLASH_READ_SFDP ReadSfdp;
  SPI_FLASH_READ_JEDEC_ID ReadJedecId;
};

#if defined(__x86_64__)
static_assert(offsetof(POINTER_CONVERSION_PROTOCOL, RegisterPointer) == 2 * 8);
static_assert(offsetof(POINTER_CONVERSION_PROTOCOL, UnregisterPointer) == 3 * 8);
static_assert(offsetof(TOKEN_PCD_PROTOCOL, Get32) == 3 * 8);
static_assert(offsetof(TOKEN_PCD_PROTOCOL, Set32) == 17 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetPtr) == 5 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetSize) == 7 * 8);
static_assert(offsetof(EFI_PCD_PROTOCOL, GetNextToken) == 16 * 8);
static_assert(offsetof(SPI_FLASH_ACCESS_PROTOCOL, ReadSfdp) == 4 * 8);
static_assert(offsetof(SPI_FLASH_ACCESS_PROTOCOL, ReadJedecId) == 5 * 8);
#endif

}  // namespace efi
