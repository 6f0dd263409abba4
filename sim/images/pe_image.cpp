/*
 * Parses a PE file into its header fields, sections and base relocations, and can then lay the
 * image out in memory, relocate that copy, or move the file itself to a new base. Parsing checks
 * the header, section and directory bounds against the file and the image size, and the later
 * copies rely on those checks without repeating them. Relocation entries are merely collected at
 * that stage; their types and targets are checked before they are applied. A loader calls
 * placeAt() and then relocate(), whereas rebase() edits the file's own bytes and its recorded
 * base.
 */
#include "sim/images/pe_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {
namespace {

constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kScnMemExecute = 0x20000000;
constexpr uint32_t kScnMemWrite = 0x80000000;
// Index of the base relocation table among the data directories.
constexpr uint32_t kRelocationDirectory = 5;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kSectionHeaderSize = 40;

constexpr auto kRelAbsolute = static_cast<uint8_t>(PeRelocationType::Absolute);
constexpr auto kRelHighLow = static_cast<uint8_t>(PeRelocationType::HighLow);
constexpr auto kRelDir64 = static_cast<uint8_t>(PeRelocationType::Dir64);

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("PE image: " + what); }

// Assembles the value byte by byte, so neither the host's byte order nor alignment matters. The
// bounds are the caller's to check, here and in the other read and write helpers.
uint16_t Read16(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}
uint32_t Read32(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint32_t>(Read16(bytes, offset)) | static_cast<uint32_t>(Read16(bytes, offset + 2)) << 16;
}
uint64_t Read64(std::span<const uint8_t> bytes, size_t offset) {
  return static_cast<uint64_t>(Read32(bytes, offset)) | static_cast<uint64_t>(Read32(bytes, offset + 4)) << 32;
}
void Write32(std::span<uint8_t> bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}
void Write64(std::span<uint8_t> bytes, size_t offset, uint64_t value) {
  for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// 64-bit sums: none of these can wrap, so a huge field cannot pass a check.
bool Inside(uint64_t offset, uint64_t size, uint64_t limit) { return offset <= limit && size <= limit - offset; }

// The bytes a loader copies from the file: the raw data, cut to the section's
// size in memory when that is given (the raw size is rounded to the file alignment).
uint32_t CopiedSize(const PeSection& section) {
  // Raw size 0x200 with virtual size 0x123 copies 0x123 bytes; with virtual size 0x3000 it copies
  // 0x200 and the rest of the section stays zero.
  return section.virtualSize == 0 ? section.rawSize : std::min(section.rawSize, section.virtualSize);
}

// Meaningful for HighLow and Dir64 alone; callers filter out the other types first.
uint32_t WordSize(uint8_t type) { return type == kRelDir64 ? 8 : 4; }

}  // namespace

bool PeSection::executable() const { return (characteristics & kScnMemExecute) != 0; }
bool PeSection::writable() const { return (characteristics & kScnMemWrite) != 0; }

// Works from the front of the file to the back, checking each range before reading it. The image
// takes over the bytes, since placing, relocating in place and offset lookups all need them later.
PeImage PeImage::Parse(std::vector<uint8_t> file) {
  PeImage image;
  image.file_ = std::move(file);
  const std::span<const uint8_t> bytes(image.file_);
  const uint64_t size = bytes.size();
  // The DOS header takes 0x40 bytes, and its last field, at 0x3C, gives the offset of the PE
  // signature.
  if (size < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') Fail("no MZ header");
  const uint32_t peOffset = Read32(bytes, 0x3C);
  if (!Inside(peOffset, 4, size) || std::memcmp(&bytes[peOffset], "PE\0\0", 4) != 0) Fail("no PE signature");
  // The 64-bit constant widens the sum, so an offset near 4 GiB cannot wrap.
  const uint64_t coff = peOffset + 4ull;
  if (!Inside(coff, kCoffHeaderSize, size)) Fail("truncated COFF header");
  image.machine_ = Read16(bytes, coff);
  const uint16_t sectionCount = Read16(bytes, coff + 2);
  const uint16_t optionalSize = Read16(bytes, coff + 16);
  if (image.machine_ != kMachineIa32 && image.machine_ != kMachineX64) {
    Fail(fmt::format("unknown machine 0x{:X}", image.machine_));
  }
  const uint64_t optional = coff + kCoffHeaderSize;
  // At least two bytes are needed to read the magic; the full minimum size depends on the layout
  // that the magic selects.
  if (!Inside(optional, optionalSize, size) || optionalSize < 2) Fail("truncated optional header");
  const uint16_t magic = Read16(bytes, optional);
  if (magic != kMagicPe32 && magic != kMagicPe32Plus) Fail(fmt::format("unknown optional-header magic 0x{:X}", magic));
  image.is64_ = magic == kMagicPe32Plus;
  if (image.is64_ != (image.machine_ == kMachineX64)) {
    Fail(fmt::format("optional-header magic 0x{:X} does not suit machine 0x{:X}", magic, image.machine_));
  }
  // Where the two layouts differ: the width of the image base and of the
  // stack and heap sizes, which moves the data directories.
  const uint64_t directoriesAt = image.is64_ ? 112 : 96;
  if (optionalSize < directoriesAt) Fail("truncated optional header");
  image.entryRva_ = Read32(bytes, optional + 16);
  // The position of the base field is kept because rebase() writes the new base there.
  image.imageBaseAt_ = optional + (image.is64_ ? 24 : 28);
  image.preferredBase_ = image.is64_ ? Read64(bytes, image.imageBaseAt_) : Read32(bytes, image.imageBaseAt_);
  image.sectionAlignment_ = Read32(bytes, optional + 32);
  image.sizeOfImage_ = Read32(bytes, optional + 56);
  image.sizeOfHeaders_ = Read32(bytes, optional + 60);
  image.subsystem_ = Read16(bytes, optional + 68);
  // The directory count is the field just before the directories, at 108 in the 64-bit layout and
  // 92 in the 32-bit one.
  const uint32_t directoryCount = Read32(bytes, optional + directoriesAt - 4);
  // Together with the next check this lets placeAt() copy the headers without testing either the
  // file or the memory again.
  if (image.sizeOfHeaders_ > size) Fail("truncated headers: they end past the file");
  if (image.sizeOfHeaders_ > image.sizeOfImage_) Fail("the headers end past the image");
  if (image.entryRva_ >= image.sizeOfImage_) Fail(fmt::format("entry point 0x{:X} outside the image", image.entryRva_));

  // The section table starts where the optional header's stated size ends, not after the
  // directories that are actually used.
  const uint64_t table = optional + optionalSize;
  if (!Inside(table, uint64_t{sectionCount} * kSectionHeaderSize, size)) Fail("truncated section table");
  for (uint16_t index = 0; index < sectionCount; ++index) {
    const uint64_t entry = table + uint64_t{index} * kSectionHeaderSize;
    PeSection section;
    const auto name = bytes.subspan(entry, 8);
    // A name that fills all eight bytes has no terminating zero, so the search stops at the end of
    // the field.
    section.name.assign(name.begin(), std::find(name.begin(), name.end(), uint8_t{0}));
    section.virtualSize = Read32(bytes, entry + 8);
    section.rva = Read32(bytes, entry + 12);
    section.rawSize = Read32(bytes, entry + 16);
    section.rawOffset = Read32(bytes, entry + 20);
    section.characteristics = Read32(bytes, entry + 36);
    // A section without raw data has nothing in the file, so its offset is not checked.
    if (section.rawSize != 0 && !Inside(section.rawOffset, section.rawSize, size)) {
      Fail(fmt::format("section {} outside the file", section.name));
    }
    // The maximum matters when the virtual size is 0: the copied size is then the raw size, and
    // that has to fit in the image.
    if (!Inside(section.rva, std::max(section.virtualSize, CopiedSize(section)), image.sizeOfImage_)) {
      Fail(fmt::format("section {} outside the image", section.name));
    }
    image.sections_.push_back(std::move(section));
  }

  // Directory 5 exists when the count is at least 6; an image without it simply has no
  // relocations.
  if (directoryCount <= kRelocationDirectory) return image;
  // Entries are 8 bytes each, which puts this one at optional-header offset 152 for 64-bit images
  // and 136 for 32-bit ones.
  const uint64_t directory = optional + directoriesAt + 8 * kRelocationDirectory;
  // The entry must lie within the optional header; past it, section headers would be read as a
  // directory.
  if (directory + 8 > table) Fail("truncated data directories");
  const uint32_t relocRva = Read32(bytes, directory);
  const uint32_t relocSize = Read32(bytes, directory + 4);
  if (relocSize == 0) return image;
  if (!Inside(relocRva, relocSize, image.sizeOfImage_)) Fail("relocation directory outside the image");
  // The blocks are read from the file, through the section that holds them.
  const PeSection* holder = image.sectionHolding(relocRva, relocSize);
  // The lookup covers just the bytes a section takes from the file, so a table reaching into a
  // zero-filled tail is refused.
  if (holder == nullptr) Fail("relocation directory outside the file");
  // Converts the RVA to a file offset: RVA 0x5010 in a section at RVA 0x5000 with raw offset
  // 0x1200 is read at 0x1210.
  const auto blocks = bytes.subspan(holder->rawOffset + (relocRva - holder->rva), relocSize);
  for (size_t at = 0; at < blocks.size();) {
    if (blocks.size() - at < 8) Fail(fmt::format("truncated relocation block at +0x{:X}", at));
    const uint32_t page = Read32(blocks, at);
    const uint32_t blockSize = Read32(blocks, at + 4);
    // The minimum of 8 covers the block's own header and ensures that the loop advances; the size
    // must be even because entries are two bytes each. A block of exactly 8 bytes is valid and
    // empty.
    if (blockSize < 8 || blockSize % 2 != 0 || blockSize > blocks.size() - at) {
      Fail(fmt::format("relocation block at +0x{:X} has a bad size 0x{:X}", at, blockSize));
    }
    for (size_t entry = at + 8; entry < at + blockSize; entry += 2) {
      // The top four bits are the type and the low twelve the offset in the page: 0xA008 on page
      // 0x2000 gives type 10 at RVA 0x2008.
      const uint16_t value = Read16(blocks, entry);
      // Padding and unsupported types are stored too, so an image with an unknown type still
      // parses and is refused once its relocations are used.
      image.relocations_.push_back({page + (value & 0xFFFu), static_cast<uint8_t>(value >> 12)});
    }
    at += blockSize;
  }
  return image;
}

PeImage PeImage::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(fmt::format("PE image: cannot open {}", path.string()));
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error(fmt::format("PE image: cannot read {}", path.string()));
  try {
    return Parse(std::move(file));
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(fmt::format("{}: {}", path.string(), error.what()));
  }
}

void PeImage::placeAt(std::span<uint8_t> memory) const {
  if (memory.size() < sizeOfImage_) {
    Fail(fmt::format("0x{:X} bytes cannot hold an image of 0x{:X}", memory.size(), sizeOfImage_));
  }
  // Clears the gaps between sections and the parts that have no file data; bytes of `memory`
  // beyond the image are left alone.
  std::fill_n(memory.begin(), sizeOfImage_, uint8_t{0});
  std::copy_n(file_.begin(), sizeOfHeaders_, memory.begin());
  for (const PeSection& section : sections_) {
    std::copy_n(file_.begin() + section.rawOffset, CopiedSize(section), memory.begin() + section.rva);
  }
}

// Checks the whole list before any word changes, so a bad entry leaves the memory or file as it
// was.
void PeImage::checkRelocations() const {
  for (const PeRelocation& relocation : relocations_) {
    // Absolute entries pad a block and change nothing, so their address does not matter.
    if (relocation.type == kRelAbsolute) continue;
    if (relocation.type != kRelHighLow && relocation.type != kRelDir64) {
      Fail(fmt::format("relocation of unsupported type {} at 0x{:X}", relocation.type, relocation.rva));
    }
    // The whole word must fit: in an image of 0x1000 bytes, a 4-byte word at 0xFFC passes and an
    // 8-byte one does not.
    if (!Inside(relocation.rva, WordSize(relocation.type), sizeOfImage_)) {
      Fail(fmt::format("relocation at 0x{:X} outside the image", relocation.rva));
    }
  }
}

// `memory` must hold the image as linked for its preferred base, fresh from placeAt(). The object
// does not record the move, so a second call on the same memory would add the difference again.
// Returns the number of words adjusted.
size_t PeImage::relocate(std::span<uint8_t> memory, uint64_t base) const {
  if (memory.size() < sizeOfImage_) {
    Fail(fmt::format("0x{:X} bytes cannot hold an image of 0x{:X}", memory.size(), sizeOfImage_));
  }
  if (!is64_ && base > UINT32_MAX) Fail(fmt::format("a 32-bit image cannot run at 0x{:X}", base));
  checkRelocations();
  return applyRelocations(memory, base);
}

// Both the loader's copy in memory and a file that is its memory image move here.
size_t PeImage::applyRelocations(std::span<uint8_t> memory, uint64_t base) const {
  // Unsigned arithmetic wraps, so a move down adds the two's complement.
  const uint64_t delta = base - preferredBase_;
  // Moving from 0x180000000 to 0x170000000 gives a delta of 0xFFFFFFFFF0000000, which turns a
  // stored 0x180001000 into 0x170001000. A zero delta leaves the values alone, but the words are
  // still counted.
  size_t applied = 0;
  for (const PeRelocation& relocation : relocations_) {
    if (relocation.type == kRelHighLow) {
      Write32(memory, relocation.rva, Read32(memory, relocation.rva) + static_cast<uint32_t>(delta));
    } else if (relocation.type == kRelDir64) {
      Write64(memory, relocation.rva, Read64(memory, relocation.rva) + delta);
    } else {
      continue;
    }
    ++applied;
  }
  return applied;
}

// Lists the RVAs of the words that relocation would change, in table order with duplicates kept,
// and throws on an entry that relocate() would refuse.
std::vector<uint32_t> PeImage::relocationTargets() const {
  checkRelocations();
  std::vector<uint32_t> targets;
  for (const PeRelocation& relocation : relocations()) targets.push_back(relocation.rva);
  return targets;
}

std::vector<PeRelocation> PeImage::relocations() const {
  std::vector<PeRelocation> entries;
  for (const PeRelocation& relocation : relocations_) {
    if (relocation.type != kRelAbsolute) entries.push_back(relocation);
  }
  return entries;
}

const PeSection* PeImage::sectionHolding(uint32_t rva, uint64_t width) const {
  for (const PeSection& section : sections_) {
    // Testing the start first keeps the unsigned subtraction from wrapping for an address below
    // the section.
    if (rva >= section.rva && Inside(rva - section.rva, width, CopiedSize(section))) return &section;
  }
  return nullptr;
}

bool PeImage::fileIsMemoryImage() const {
  // Also true for an image without sections.
  return std::all_of(sections_.begin(), sections_.end(),
                     [](const PeSection& section) { return section.rawOffset == section.rva; });
}

size_t PeImage::fileOffset(uint32_t rva, size_t width) const {
  // Headers are copied to the start of the image, so there an RVA is its own file offset.
  if (Inside(rva, width, sizeOfHeaders_)) return rva;
  const PeSection* holder = sectionHolding(rva, width);
  if (holder == nullptr) Fail(fmt::format("0x{:X} bytes at 0x{:X} lie in no section's file data", width, rva));
  return holder->rawOffset + (rva - holder->rva);
}

// Moves the image within its own file bytes. Every check comes before the first write, so a
// refused move leaves the file and the preferred base unchanged.
void PeImage::rebase(uint64_t base) {
  if (!fileIsMemoryImage()) {
    Fail("the sections do not lie at file offsets equal to their RVAs: the image cannot run in place");
  }
  if (relocations_.empty()) Fail("no base relocations: the image cannot be moved");
  // Zero is tested first because it would otherwise be the divisor.
  if (sectionAlignment_ == 0 || base % sectionAlignment_ != 0) {
    Fail(fmt::format("base 0x{:X} is not aligned on the image's {} bytes", base, sectionAlignment_));
  }
  // The image may end exactly at 4 GiB: 0x10000 bytes at 0xFFFF0000 are accepted.
  if (!is64_ && base + sizeOfImage_ > (uint64_t{1} << 32)) {
    Fail(fmt::format("a 32-bit image cannot lie at 0x{:X}", base));
  }
  checkRelocations();
  // In a memory-image file an RVA is its own offset, once its word is in the file.
  for (const PeRelocation& relocation : relocations()) fileOffset(relocation.rva, WordSize(relocation.type));
  // Must run before the preferred base is updated, since the delta is taken from the old one; in
  // the other order it would be zero and no word would move.
  applyRelocations(file_, base);
  preferredBase_ = base;
  // The header field has to follow the move, so that parsing these bytes again yields the new base
  // and a later delta starts from the right place.
  if (is64_) {
    Write64(file_, imageBaseAt_, base);
  } else {
    Write32(file_, imageBaseAt_, static_cast<uint32_t>(base));
  }
}

}  // namespace sim
