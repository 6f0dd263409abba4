// DXE services table (PI specification, volume 2): the GCD memory-space calls.
#pragma once

#include "platform/efi/system_table.h"

namespace efi {

// Lays out the DXE services table in memory order so that two memory-space calls can be reached
// through typed pointers: one fills a descriptor for the region containing an address, the other
// sets the attributes of a range. The other services are placeholders that hold their slots.
// Nothing executes here; on x86-64, compile-time checks pin the offsets.
enum EFI_GCD_MEMORY_TYPE : UINT32 {
  EfiGcdMemoryTypeNonExistent,
  EfiGcdMemoryTypeReserved,
  EfiGcdMemoryTypeSystemMemory,
  EfiGcdMemoryTypeMemoryMappedIo,
};

// The caller provides this buffer. On x86-64, 4 bytes of padding follow the 4-byte GcdMemoryType
// to align the handles: 32 + 4 + 4 + 16 = 56.
struct EFI_GCD_MEMORY_SPACE_DESCRIPTOR {
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT64 Capabilities;
  UINT64 Attributes;
  EFI_GCD_MEMORY_TYPE GcdMemoryType;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE DeviceHandle;
};

using EFI_GET_MEMORY_SPACE_DESCRIPTOR = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS BaseAddress,
                                                            EFI_GCD_MEMORY_SPACE_DESCRIPTOR* Descriptor);
using EFI_SET_MEMORY_SPACE_ATTRIBUTES = EFI_STATUS(EFIAPI*)(EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                            UINT64 Attributes);

inline constexpr UINT64 DXE_SERVICES_SIGNATURE = 0x565245535F455844ULL;  // "DXE_SERV"
// Major revision in the upper 16 bits, minor in the lower: 0x00010046.
inline constexpr UINT32 DXE_SERVICES_REVISION = (1 << 16) | 70;

// Inserting, removing or reordering a member shifts the later slots, and calls would then go
// through the wrong pointer.
struct EFI_DXE_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE AddMemorySpace;
  EFI_UNUSED_SERVICE AllocateMemorySpace;
  EFI_UNUSED_SERVICE FreeMemorySpace;
  EFI_UNUSED_SERVICE RemoveMemorySpace;
  EFI_GET_MEMORY_SPACE_DESCRIPTOR GetMemorySpaceDescriptor;
  EFI_SET_MEMORY_SPACE_ATTRIBUTES SetMemorySpaceAttributes;
  EFI_UNUSED_SERVICE GetMemorySpaceMap;
  EFI_UNUSED_SERVICE AddIoSpace;
  EFI_UNUSED_SERVICE AllocateIoSpace;
  EFI_UNUSED_SERVICE FreeIoSpace;
  EFI_UNUSED_SERVICE RemoveIoSpace;
  EFI_UNUSED_SERVICE GetIoSpaceDescriptor;
  EFI_UNUSED_SERVICE GetIoSpaceMap;
  EFI_UNUSED_SERVICE Dispatch;
  EFI_UNUSED_SERVICE Schedule;
  EFI_UNUSED_SERVICE Trust;
  EFI_UNUSED_SERVICE ProcessFirmwareVolume;
  EFI_UNUSED_SERVICE SetMemorySpaceCapabilities;
};

#if defined(__x86_64__)
static_assert(offsetof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR, Attributes) == 24);
static_assert(sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR) == 56);
// The 24-byte header and four 8-byte slots come first: 24 + 32 = 56.
static_assert(offsetof(EFI_DXE_SERVICES, GetMemorySpaceDescriptor) == 56);
static_assert(offsetof(EFI_DXE_SERVICES, SetMemorySpaceAttributes) == 64);
#endif

}  // namespace efi
