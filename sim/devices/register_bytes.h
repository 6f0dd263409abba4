// Little-endian access of 1 to 8 bytes in a byte array: the storage of the
// register-file device models.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

inline uint64_t LoadLittleEndian(const uint8_t* bytes, unsigned width) {
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

inline void StoreLittleEndian(uint8_t* bytes, unsigned width, uint64_t value) {
  for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace sim
