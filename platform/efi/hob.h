// Hand-off blocks (PI specification, volume 3): the generic header every HOB
// starts with and the GUID-extension HOB.
#pragma once

#include "platform/efi/efi_types.h"

namespace efi {

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_MEMORY_ALLOCATION = 0x0002;
inline constexpr UINT16 EFI_HOB_TYPE_RESOURCE_DESCRIPTOR = 0x0003;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
inline constexpr UINT16 EFI_HOB_TYPE_CPU = 0x0006;
inline constexpr UINT16 EFI_HOB_TYPE_END_OF_HOB_LIST = 0xFFFF;

struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;  // of the whole HOB, header included
  UINT32 Reserved;
};

// The GUID's data follows the header.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Name;
};

// The first HOB of every list: the memory the earlier phase handed over.
inline constexpr UINT32 EFI_HOB_HANDOFF_TABLE_VERSION = 0x0009;
struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  UINT32 BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;  // address of the end HOB
};

inline constexpr UINT32 EFI_RESOURCE_SYSTEM_MEMORY = 0x00000000;
inline constexpr UINT32 EFI_RESOURCE_MEMORY_MAPPED_IO = 0x00000001;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_PRESENT = 0x00000001;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_INITIALIZED = 0x00000002;
inline constexpr UINT32 EFI_RESOURCE_ATTRIBUTE_TESTED = 0x00000004;
struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  UINT32 ResourceType;
  UINT32 ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  UINT8 SizeOfMemorySpace;  // address bits
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);
static_assert(offsetof(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48);
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);
static_assert(sizeof(EFI_HOB_CPU) == 16);

}  // namespace efi
