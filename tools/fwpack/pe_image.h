// The parts of a PE/COFF image that packing needs: headers, sections, base
// relocations, and rebasing an image whose file is its memory image.
#pragma once

#include <string>
#include <vector>

#include "tools/fwpack/bytes.h"

namespace fwpack {

struct PeSection {
  std::string name;
  uint32_t virtualAddress;
  uint32_t virtualSize;
  uint32_t rawOffset;
  uint32_t rawSize;
};

enum class RelocationType : uint8_t {
  Absolute = 0,  // padding in a relocation block
  HighLow = 3,   // a 32-bit address
  Dir64 = 10,    // a 64-bit address
};

struct BaseRelocation {
  uint32_t rva;
  uint8_t type;
};

class PeImage {
 public:
  // Checks the headers; a PackError says what is wrong.
  explicit PeImage(Bytes bytes);

  const Bytes& bytes() const { return bytes_; }
  bool isPe32Plus() const { return pe32Plus_; }
  uint16_t machine() const { return machine_; }
  uint64_t imageBase() const { return imageBase_; }
  uint32_t sectionAlignment() const { return sectionAlignment_; }
  uint32_t sizeOfImage() const { return sizeOfImage_; }
  const std::vector<PeSection>& sections() const { return sections_; }

  // Every entry of the base-relocation table except padding.
  std::vector<BaseRelocation> relocations() const;
  // True when every section lies at the file offset equal to its address.
  bool fileIsMemoryImage() const;
  // File offset of the bytes at `rva`; a PackError when no section holds them in the file.
  size_t fileOffset(uint32_t rva, size_t width) const;

  // Moves the image to `newBase`: applies every base relocation and updates
  // the image base. Only for an image whose file is its memory image.
  void rebase(uint64_t newBase);

 private:
  Bytes bytes_;
  bool pe32Plus_ = false;
  uint16_t machine_ = 0;
  size_t imageBaseOffset_ = 0;
  uint64_t imageBase_ = 0;
  uint32_t sectionAlignment_ = 0;
  uint32_t sizeOfImage_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t relocRva_ = 0;
  uint32_t relocSize_ = 0;
  std::vector<PeSection> sections_;
};

}  // namespace fwpack
