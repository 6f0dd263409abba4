// EFI_STATUS values. The status is as wide as the phase's natural word: 64 bits
// in the x64 modules (namespace efi), 32 bits in the IA-32 PEI module
// (namespace efi::pei). An error has the top bit set.
#pragma once

#include "platform/efi/efi_types.h"

namespace efi {

// Builds status codes for two word widths from one list of error numbers. StatusCodes derives the
// error bit from the size of its Status parameter, and the namespaces efi and efi::pei republish
// its constants as plain names in 64 and 32 bits. Width-independent code can take
// StatusCodes<Status> directly, while other code uses the names of its own namespace.
template <typename Status>
struct StatusCodes {
  // The 1 is converted to Status before the shift, since a plain int could not be shifted by 63. A
  // 4-byte Status gives 1 << 31 = 0x80000000.
  static constexpr Status kErrorBit = Status(1) << (sizeof(Status) * 8 - 1);
  static constexpr Status Error(unsigned number) { return kErrorBit | Status(number); }

  static constexpr Status EFI_SUCCESS = 0;
  static constexpr Status EFI_INVALID_PARAMETER = Error(2);
  static constexpr Status EFI_UNSUPPORTED = Error(3);
  static constexpr Status EFI_NOT_READY = Error(6);
  static constexpr Status EFI_DEVICE_ERROR = Error(7);
  static constexpr Status EFI_OUT_OF_RESOURCES = Error(9);
  static constexpr Status EFI_BUFFER_TOO_SMALL = Error(5);
  static constexpr Status EFI_NOT_FOUND = Error(14);
  static constexpr Status EFI_ACCESS_DENIED = Error(15);
  static constexpr Status EFI_TIMEOUT = Error(18);
  static constexpr Status EFI_ABORTED = Error(21);

  // Tests the top bit alone, so a nonzero value without it, such as a warning, does not count as
  // an error.
  static constexpr bool IsError(Status status) { return (status & kErrorBit) != 0; }
};

using EFI_STATUS = UINT64;
using Status64 = StatusCodes<EFI_STATUS>;
inline constexpr EFI_STATUS EFI_SUCCESS = Status64::EFI_SUCCESS;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = Status64::EFI_INVALID_PARAMETER;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = Status64::EFI_UNSUPPORTED;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = Status64::EFI_BUFFER_TOO_SMALL;
inline constexpr EFI_STATUS EFI_NOT_READY = Status64::EFI_NOT_READY;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = Status64::EFI_DEVICE_ERROR;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = Status64::EFI_OUT_OF_RESOURCES;
inline constexpr EFI_STATUS EFI_NOT_FOUND = Status64::EFI_NOT_FOUND;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = Status64::EFI_ACCESS_DENIED;
inline constexpr EFI_STATUS EFI_TIMEOUT = Status64::EFI_TIMEOUT;
inline constexpr EFI_STATUS EFI_ABORTED = Status64::EFI_ABORTED;
// Meant for 64-bit statuses: a 32-bit error such as 0x80000002 would be zero-extended here,
// leaving bit 63 clear, and would not register as an error.
constexpr bool EFI_ERROR(EFI_STATUS status) { return Status64::IsError(status); }

static_assert(EFI_INVALID_PARAMETER == 0x8000000000000002ULL);
static_assert(EFI_TIMEOUT == 0x8000000000000012ULL);

namespace pei {
using EFI_STATUS = UINT32;
using Status32 = StatusCodes<EFI_STATUS>;
// These hide the 64-bit constants of the enclosing namespace. A name not redefined here, such as
// EFI_NOT_READY, still resolves to the 64-bit one, and narrowing that to 32 bits loses the error
// bit and leaves 6.
inline constexpr EFI_STATUS EFI_SUCCESS = Status32::EFI_SUCCESS;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = Status32::EFI_INVALID_PARAMETER;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = Status32::EFI_UNSUPPORTED;
inline constexpr EFI_STATUS EFI_NOT_FOUND = Status32::EFI_NOT_FOUND;
inline constexpr EFI_STATUS EFI_TIMEOUT = Status32::EFI_TIMEOUT;
constexpr bool EFI_ERROR(EFI_STATUS status) { return Status32::IsError(status); }

static_assert(EFI_INVALID_PARAMETER == 0x80000002U);
}  // namespace pei

}  // namespace efi
