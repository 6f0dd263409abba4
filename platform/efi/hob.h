// Hand-off blocks (PI specification, volume 3): the generic header every HOB
// starts with and the GUID-extension HOB.
#pragma once

#include "platform/efi/efi_types.h"

namespace efi {

inline constexpr UINT16 EFI_HOB_TYPE_HANDOFF = 0x0001;
inline constexpr UINT16 EFI_HOB_TYPE_GUID_EXTENSION = 0x0004;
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

static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

}  // namespace efi
