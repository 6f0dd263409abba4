// A small IA-32 PE image built byte by byte, for the packing tests: a code
// section holding absolute addresses, and a relocation section naming them.
#pragma once

#include <vector>

#include "tools/fwpack/bytes.h"

namespace fwpack_test {

struct TestImageShape {
  uint32_t imageBase = 0x00400000;
  uint32_t alignment = 32;  // of sections in memory and in the file
  // Offsets in the code section of 32-bit words holding addresses inside the image.
  std::vector<uint32_t> addressWords = {0, 8, 20, 36};
  bool fileIsMemoryImage = true;  // false: file offsets run one alignment unit behind the addresses
  bool withRelocations = true;
  uint8_t relocationType = 3;  // of every entry
};

struct TestImage {
  fwpack::Bytes bytes;
  uint32_t codeRva;
  std::vector<uint32_t> relocatedRvas;
};

TestImage BuildTestImage(const TestImageShape& entry);

// A little-endian field of the given width read from packed bytes.
inline uint64_t Le(const fwpack::Bytes& bytes, size_t offset, size_t width) {
  return fwpack::GetLe(bytes, offset, width, "test");
}

}  // namespace fwpack_test
