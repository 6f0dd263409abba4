// PCH sideband register access, generic over the I/O policy and the width of
// the status the module reports.
#pragma once

#include "platform/hw/hw_access.h"

// One bit of a 32-bit sideband register; a zero mask names none.
struct SidebandBit {
  uint8_t port = 0;
  uint16_t offset = 0;
  uint32_t mask = 0;
};

template <typename Io, typename Status>
struct SidebandAccess {
  using Codes = efi::StatusCodes<Status>;

  static bool ValidAccess(uint16_t offset, uint8_t width) {
    // Only 1, 2 and 4 byte registers exist; other widths are refused like a
    // misaligned offset.
    if (width != 1 && width != 2 && width != 4) return false;
    return (offset & (width - 1)) == 0;
  }

  static Status Read(uint8_t port, uint16_t offset, uint8_t width, void* value) {
    if (!ValidAccess(offset, width)) return Codes::EFI_INVALID_PARAMETER;
    const uint64_t address = SidebandAddress(port, offset);
    switch (width) {
      case 1: *static_cast<uint8_t*>(value) = Io::Load8(address); break;
      case 2: *static_cast<uint16_t*>(value) = Io::Load16(address); break;
      default: *static_cast<uint32_t*>(value) = Io::Load32(address); break;
    }
    return Codes::EFI_SUCCESS;
  }

  static Status Write(uint8_t port, uint16_t offset, uint8_t width, uint32_t value) {
    if (!ValidAccess(offset, width)) return Codes::EFI_INVALID_PARAMETER;
    const uint64_t address = SidebandAddress(port, offset);
    switch (width) {
      case 1: Io::Store8(address, static_cast<uint8_t>(value)); break;
      case 2: Io::Store16(address, static_cast<uint16_t>(value)); break;
      default: Io::Store32(address, value); break;
    }
    // Posted writes reach the register before anything that follows this read.
    (void)Io::Load32(SIDEBAND_FLUSH_ADDRESS);
    return Codes::EFI_SUCCESS;
  }

  static Status Read32(uint8_t port, uint16_t offset, uint32_t* value) { return Read(port, offset, 4, value); }

  static Status AndOr32(uint8_t port, uint16_t offset, uint32_t andMask, uint32_t orMask) {
    uint32_t value = 0;
    const Status status = Read(port, offset, 4, &value);
    if (Codes::IsError(status)) return status;
    return Write(port, offset, 4, (value & andMask) | orMask);
  }
};
