// SMM Base2 and SMM Access2 protocols (PI specification, volume 4).
#pragma once

#include "platform/efi/mm_system_table.h"

namespace efi {

struct EFI_SMM_BASE2_PROTOCOL;
using EFI_SMM_INSIDE_OUT2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
using EFI_SMM_GET_SMST_LOCATION2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_BASE2_PROTOCOL* This, EFI_MM_SYSTEM_TABLE** Smst);
// Both members take the protocol instance first and answer through an out pointer; the returned
// status only tells whether that answer is usable.
struct EFI_SMM_BASE2_PROTOCOL {
  EFI_SMM_INSIDE_OUT2 InSmm;
  EFI_SMM_GET_SMST_LOCATION2 GetSmstLocation;
};

// One region of the SMRAM map that GetCapabilities fills in.
struct EFI_SMRAM_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
};
// The map is an array whose size is given in bytes, so this stride turns size into count: 96 bytes
// are 3 regions.
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32);

struct EFI_SMM_ACCESS2_PROTOCOL;
using EFI_SMM_CAPABILITIES2 = EFI_STATUS(EFIAPI*)(const EFI_SMM_ACCESS2_PROTOCOL* This, UINTN* SmramMapSize,
                                                  EFI_SMRAM_DESCRIPTOR* SmramMap);
struct EFI_SMM_ACCESS2_PROTOCOL {
  EFI_UNUSED_SERVICE Open;
  EFI_UNUSED_SERVICE Close;
  EFI_UNUSED_SERVICE Lock;
  // SmramMapSize goes in as the buffer size and comes out as the map size, both in bytes.
  EFI_SMM_CAPABILITIES2 GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_SMM_BASE2_PROTOCOL, GetSmstLocation) == 8);
static_assert(offsetof(EFI_SMM_ACCESS2_PROTOCOL, GetCapabilities) == 24);
#endif

}  // namespace efi
