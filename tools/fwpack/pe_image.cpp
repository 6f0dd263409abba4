/*
 * Reads a PE image held in memory and moves it to a new base address by patching its bytes. The
 * constructor decodes the headers and section table into fields, and the later methods combine
 * those fields with the raw bytes. Relocation entries are decoded afresh from the bytes on each
 * call, and every address they name goes through the section lookup to become a file offset.
 * Rebasing changes the buffer in place and keeps the cached image base in step with the header.
 */
#include "tools/fwpack/pe_image.h"

#include <fmt/format.h>

namespace fwpack {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// Index into the data directories, whose entries are 8 bytes each: a 4-byte address, then a 4-byte
// size.
constexpr size_t kBaseRelocationDirectory = 5;
constexpr size_t kSectionHeaderSize = 40;

}  // namespace

PeImage::PeImage(Bytes bytes) : bytes_(std::move(bytes)) {
  if (GetLe(bytes_, 0, 2, "DOS header") != 0x5A4D) throw PackError("not a PE image: no MZ header");
  const size_t pe = GetLe(bytes_, 0x3C, 4, "PE header offset");
  if (GetLe(bytes_, pe, 4, "PE signature") != 0x00004550) throw PackError("not a PE image: no PE signature");
  machine_ = static_cast<uint16_t>(GetLe(bytes_, pe + 4, 2, "machine"));
  const size_t sectionCount = GetLe(bytes_, pe + 6, 2, "section count");
  const size_t optionalSize = GetLe(bytes_, pe + 20, 2, "optional header size");
  // The optional header follows the 4-byte signature and the 20-byte COFF header; with pe at 0x80
  // it starts at 0x98.
  const size_t optional = pe + 24;

  const uint64_t magic = GetLe(bytes_, optional, 2, "optional header");
  if (magic != kPe32Magic && magic != kPe32PlusMagic) {
    throw PackError(fmt::format("unknown optional-header magic {:#x}", magic));
  }
  pe32Plus_ = magic == kPe32PlusMagic;
  // PE32 has a 4-byte BaseOfData field before a 4-byte image base; PE32+ drops it and widens the
  // base to 8. Both end at offset 32, so the three fields read next share their offsets.
  imageBaseOffset_ = optional + (pe32Plus_ ? 24 : 28);
  imageBase_ = GetLe(bytes_, imageBaseOffset_, pe32Plus_ ? 8 : 4, "image base");
  sectionAlignment_ = static_cast<uint32_t>(GetLe(bytes_, optional + 32, 4, "section alignment"));
  sizeOfImage_ = static_cast<uint32_t>(GetLe(bytes_, optional + 56, 4, "image size"));
  sizeOfHeaders_ = static_cast<uint32_t>(GetLe(bytes_, optional + 60, 4, "header size"));
  // Four stack and heap sizes are 8 bytes wide in PE32+ instead of 4, which moves the directories
  // 16 bytes on. The directory count is the 4 bytes just before them.
  const size_t directories = optional + (pe32Plus_ ? 112 : 96);
  const size_t directoryCount = GetLe(bytes_, directories - 4, 4, "directory count");
  // An image with fewer directories leaves relocSize_ at 0, which relocations() treats as an empty
  // table and rebase() refuses.
  if (directoryCount > kBaseRelocationDirectory) {
    const size_t entry = directories + 8 * kBaseRelocationDirectory;
    relocRva_ = static_cast<uint32_t>(GetLe(bytes_, entry, 4, "relocation directory"));
    relocSize_ = static_cast<uint32_t>(GetLe(bytes_, entry + 4, 4, "relocation directory"));
  }

  for (size_t i = 0; i < sectionCount; ++i) {
    // The section table is found by the declared optional header size, not by the directory count.
    const size_t header = optional + optionalSize + i * kSectionHeaderSize;
    RequireBytes(bytes_, header, kSectionHeaderSize, "section header");
    PeSection section;
    const auto* name = reinterpret_cast<const char*>(&bytes_[header]);
    // An eight-character name fills its field without a terminator, hence the bounded length.
    section.name.assign(name, strnlen(name, 8));
    section.virtualSize = static_cast<uint32_t>(GetLe(bytes_, header + 8, 4, "section"));
    section.virtualAddress = static_cast<uint32_t>(GetLe(bytes_, header + 12, 4, "section"));
    section.rawSize = static_cast<uint32_t>(GetLe(bytes_, header + 16, 4, "section"));
    section.rawOffset = static_cast<uint32_t>(GetLe(bytes_, header + 20, 4, "section"));
    // The sum is taken in 64 bits so that two large 32-bit values cannot wrap past the check.
    if (section.rawOffset + uint64_t{section.rawSize} > bytes_.size()) {
      throw PackError(fmt::format("section {} runs past the end of the file", section.name));
    }
    sections_.push_back(section);
  }
}

size_t PeImage::fileOffset(uint32_t rva, size_t width) const {
  // Headers load at their own file offsets, so no translation is needed.
  if (rva + uint64_t{width} <= sizeOfHeaders_) return rva;
  for (const PeSection& section : sections_) {
    // The whole width must fit in the section's file data. With address 0x1000, raw offset 0x400
    // and raw size 0x200, four bytes at 0x1010 map to 0x410, but four at 0x11FE are refused.
    if (rva >= section.virtualAddress && rva - uint64_t{section.virtualAddress} + width <= section.rawSize) {
      return section.rawOffset + (rva - section.virtualAddress);
    }
  }
  throw PackError(fmt::format("address {:#x} lies in no section's file data", rva));
}

std::vector<BaseRelocation> PeImage::relocations() const {
  std::vector<BaseRelocation> relocations;
  if (relocSize_ == 0) return relocations;
  const size_t table = fileOffset(relocRva_, relocSize_);
  size_t block = 0;
  while (block + 8 <= relocSize_) {
    const auto page = static_cast<uint32_t>(GetLe(bytes_, table + block, 4, "relocation block"));
    const size_t blockSize = GetLe(bytes_, table + block + 4, 4, "relocation block");
    // A block includes its 8-byte header, so the minimum size also guarantees that the loop
    // advances.
    if (blockSize < 8 || block + blockSize > relocSize_) {
      throw PackError(fmt::format("relocation block at {:#x} has a bad size {}", relocRva_ + block, blockSize));
    }
    for (size_t entry = 8; entry + 2 <= blockSize; entry += 2) {
      const auto word = static_cast<uint16_t>(GetLe(bytes_, table + block + entry, 2, "relocation"));
      const auto type = static_cast<uint8_t>(word >> 12);
      if (type == static_cast<uint8_t>(RelocationType::Absolute)) continue;
      // The top 4 bits are the type and the low 12 the offset in the page: 0x3A10 in page 0x2000
      // is a HighLow entry at 0x2A10.
      relocations.push_back({page + (word & 0xFFFu), type});
    }
    block += blockSize;
  }
  return relocations;
}

bool PeImage::fileIsMemoryImage() const {
  for (const PeSection& section : sections_) {
    if (section.rawOffset != section.virtualAddress) return false;
  }
  return true;
}

void PeImage::rebase(uint64_t newBase) {
  if (!fileIsMemoryImage()) {
    throw PackError("the image's sections do not lie at file offsets equal to their addresses: it cannot run in place");
  }
  if (relocSize_ == 0) throw PackError("the image has no base relocations: it cannot be moved");
  if (newBase % sectionAlignment_ != 0) {
    throw PackError(fmt::format("base {:#x} is not aligned on the image's {} bytes", newBase, sectionAlignment_));
  }
  // The end may equal 4 GiB exactly: an image of 0x10000 bytes fits at 0xFFFF0000.
  if (!pe32Plus_ && newBase + sizeOfImage_ > (uint64_t{1} << 32)) {
    throw PackError(fmt::format("a 32-bit image cannot lie at {:#x}", newBase));
  }
  // Unsigned wraparound makes downward moves work: from 0x400000 to 0x10000, a stored 0x401000
  // becomes 0x11000.
  const uint64_t delta = newBase - imageBase_;
  for (const BaseRelocation& relocation : relocations()) {
    size_t width = 0;
    if (relocation.type == static_cast<uint8_t>(RelocationType::HighLow)) {
      width = 4;
    } else if (relocation.type == static_cast<uint8_t>(RelocationType::Dir64)) {
      width = 8;
    } else {
      throw PackError(fmt::format("relocation type {} at {:#x} is not supported", relocation.type, relocation.rva));
    }
    const size_t offset = fileOffset(relocation.rva, width);
    SetLe(bytes_, offset, GetLe(bytes_, offset, width, "relocated word") + delta, width);
  }
  // The field and the header change together, so a second rebase computes its delta from the
  // current base.
  imageBase_ = newBase;
  SetLe(bytes_, imageBaseOffset_, newBase, pe32Plus_ ? 8 : 4);
}

}  // namespace fwpack
