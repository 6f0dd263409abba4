/*
 * Writes and reads little-endian numbers and GUIDs in byte buffers, independent of the host's byte
 * order. The Put functions append, SetLe patches bytes already there, and reads go through GetLe,
 * whose range check turns truncated input into a PackError.
 */
#include "tools/fwpack/bytes.h"

#include <fmt/format.h>

namespace fwpack {

void PutLe(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void SetLe(std::span<uint8_t> bytes, size_t offset, uint64_t value, size_t width) {
  // Offset is compared first so that the subtraction cannot wrap; offset + width could overflow
  // and pass.
  if (offset > bytes.size() || bytes.size() - offset < width) throw PackError("write past the end of a buffer");
  for (size_t i = 0; i < width; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void RequireBytes(std::span<const uint8_t> bytes, size_t offset, size_t width, const char* what) {
  if (offset > bytes.size() || bytes.size() - offset < width) {
    throw PackError(fmt::format("{} at offset {:#x} lies past the end ({} bytes)", what, offset, bytes.size()));
  }
}

uint64_t GetLe(std::span<const uint8_t> bytes, size_t offset, size_t width, const char* what) {
  // Checked before the loop, since shifting a 64-bit value by 64 or more is undefined.
  if (width > sizeof(uint64_t)) throw PackError(fmt::format("{}: {} bytes do not fit one number", what, width));
  RequireBytes(bytes, offset, width, what);
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t{bytes[offset + i]} << (8 * i);
  return value;
}

// The first three fields are little-endian and Data4 is copied as it stands: Data1 0x8C8CE578
// becomes 78 E5 8C 8C.
void PutGuid(Bytes& out, const efi::EFI_GUID& guid) {
  PutLe(out, guid.Data1, 4);
  PutLe(out, guid.Data2, 2);
  PutLe(out, guid.Data3, 2);
  out.insert(out.end(), guid.Data4, guid.Data4 + 8);
}

efi::EFI_GUID GetGuid(std::span<const uint8_t> bytes, size_t offset) {
  efi::EFI_GUID guid{};
  guid.Data1 = static_cast<uint32_t>(GetLe(bytes, offset, 4, "GUID"));
  guid.Data2 = static_cast<uint16_t>(GetLe(bytes, offset + 4, 2, "GUID"));
  guid.Data3 = static_cast<uint16_t>(GetLe(bytes, offset + 6, 2, "GUID"));
  for (size_t i = 0; i < 8; ++i) guid.Data4[i] = static_cast<uint8_t>(GetLe(bytes, offset + 8 + i, 1, "GUID"));
  return guid;
}

std::string FormatGuid(const efi::EFI_GUID& guid) {
  const uint8_t* d = guid.Data4;
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", guid.Data1, guid.Data2,
                     guid.Data3, d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7]);
}

uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  // Wraps modulo 256, so appending the negated sum brings the total to zero.
  for (uint8_t byte : bytes) sum = static_cast<uint8_t>(sum + byte);
  return sum;
}

}  // namespace fwpack
