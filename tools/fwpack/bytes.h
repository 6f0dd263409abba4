// Little-endian byte buffers: what every firmware structure is built from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/efi/efi_types.h"

namespace fwpack {

using Bytes = std::vector<uint8_t>;

// Bad input or a layout that cannot be built; the message says which.
class PackError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Appends `width` bytes of `value`, least significant first.
void PutLe(Bytes& out, uint64_t value, size_t width);
// Overwrites `width` bytes at `offset`; the range must exist.
void SetLe(std::span<uint8_t> bytes, size_t offset, uint64_t value, size_t width);
// A range past the end is a PackError naming `what`.
void RequireBytes(std::span<const uint8_t> bytes, size_t offset, size_t width, const char* what);
// Reads `width` bytes (at most 8) at `offset`; a range past the end is a PackError naming `what`.
uint64_t GetLe(std::span<const uint8_t> bytes, size_t offset, size_t width, const char* what);

// A GUID in its 16-byte memory order.
void PutGuid(Bytes& out, const efi::EFI_GUID& guid);
efi::EFI_GUID GetGuid(std::span<const uint8_t> bytes, size_t offset);
// The registry form, upper case: 8C8CE578-8A3D-4F1C-9935-896185C32DD3.
std::string FormatGuid(const efi::EFI_GUID& guid);

// The 8-bit sum of the bytes.
uint8_t Sum8(std::span<const uint8_t> bytes);

constexpr uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

}  // namespace fwpack
