/*
 * Builds firmware files in memory. A FileBody collects sections, padding between them as needed,
 * and BuildFile puts the 24-byte header with its checksums and state in front of the finished
 * body. Pad files take the same path with an erased body.
 */
#include "tools/fwpack/ffs_file.h"

#include <fmt/format.h>

namespace fwpack {

namespace {

constexpr uint8_t kDataAlignmentShift = 3;
// Statable alignments, by the value of attribute bits 3-5.
constexpr uint32_t kStatableAlignments[] = {1, 16, 128, 512, 1024, 4 * 1024, 32 * 1024, 64 * 1024};

void PadTo(Bytes& bytes, size_t alignment) {
  bytes.resize(AlignUp(bytes.size(), alignment), 0x00);
}

}  // namespace

uint32_t StatableDataAlignment(uint32_t minimum) {
  // The table ascends, so the first match is the smallest: a minimum of 100 gives 128.
  for (uint32_t alignment : kStatableAlignments) {
    if (alignment >= minimum) return alignment;
  }
  throw PackError(fmt::format("a file data alignment of {} bytes cannot be stated", minimum));
}

uint8_t DataAlignmentAttribute(uint32_t alignment) {
  for (uint8_t code = 0; code < 8; ++code) {
    // Needs an exact table entry, such as a StatableDataAlignment result: 4096 is entry 5 and
    // gives 0x28.
    if (kStatableAlignments[code] == alignment) return static_cast<uint8_t>(code << kDataAlignmentShift);
  }
  throw PackError(fmt::format("a file data alignment of {} bytes cannot be stated", alignment));
}

void FileBody::add(SectionType type, std::span<const uint8_t> payload) {
  PadTo(bytes_, kSectionAlignment);
  // The stated size covers header and payload but not the padding before them.
  const size_t size = kSectionHeaderSize + payload.size();
  if (size > kMaxFileSize) throw PackError(fmt::format("a section of {} bytes is too large", size));
  PutLe(bytes_, size, 3);
  bytes_.push_back(static_cast<uint8_t>(type));
  lastPayload_ = bytes_.size();
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
}

void FileBody::addAligned(SectionType type, std::span<const uint8_t> payload, uint32_t alignment) {
  if (alignment % kSectionAlignment != 0) {
    throw PackError(fmt::format("section payload alignment {} is not a multiple of 4", alignment));
  }
  PadTo(bytes_, kSectionAlignment);
  // Example: with 40 bytes present and alignment 32, the payload would start at 44, 12 past a
  // multiple. The room is 20, filled by a raw section of 4 + 16 bytes, so the next header lies at
  // 60 and the payload at 64.
  const size_t misalignment = (bytes_.size() + kSectionHeaderSize) % alignment;
  if (misalignment != 0) {
    // A raw section's header alone is four bytes, so every multiple of four can be filled.
    const size_t room = alignment - misalignment;
    add(SectionType::Raw, Bytes(room - kSectionHeaderSize, 0x00));
  }
  add(type, payload);
}

Bytes UserInterfacePayload(std::string_view name) {
  Bytes payload;
  for (char c : name) PutLe(payload, static_cast<uint8_t>(c), 2);
  PutLe(payload, 0, 2);
  return payload;
}

Bytes BuildFile(const FileIdentity& entry, std::span<const uint8_t> body) {
  const size_t size = kFileHeaderSize + body.size();
  if (size > kMaxFileSize) throw PackError(fmt::format("a file of {} bytes needs the large-file header", size));
  Bytes file;
  PutGuid(file, entry.name);
  file.push_back(0);  // header checksum, below
  file.push_back(0);  // file checksum, below
  file.push_back(static_cast<uint8_t>(entry.type));
  file.push_back(entry.attributes);
  PutLe(file, size, 3);
  file.push_back(0);  // state, last: both checksums are computed with it zero
  // The header sums to zero with the file checksum and the state taken as zero.
  file[16] = static_cast<uint8_t>(-Sum8(file));
  file[17] = (entry.attributes & kAttribChecksum) ? static_cast<uint8_t>(-Sum8(body)) : kUncheckedFileChecksum;
  // With erase polarity 1 the stored state is 0xF8, the complement of 0x07.
  file[23] = StoredState(kStateWritten, entry.erasePolarity);
  file.insert(file.end(), body.begin(), body.end());
  return file;
}

Bytes BuildPadFile(size_t size, bool erasePolarity) {
  if (size < kFileHeaderSize) throw PackError(fmt::format("a pad file of {} bytes has no room for its header", size));
  const efi::EFI_GUID unnamed = {0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  // The size includes the header, so a 24-byte pad file has an empty body.
  const Bytes erased(size - kFileHeaderSize, erasePolarity ? 0xFF : 0x00);
  return BuildFile({unnamed, FileType::Pad, 0, erasePolarity}, erased);
}

}  // namespace fwpack
