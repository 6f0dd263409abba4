// Firmware files: the file header, its sections, and pad files.
#pragma once

#include <cstdint>
#include <span>

#include "tools/fwpack/bytes.h"

namespace fwpack {

enum class FileType : uint8_t {
  Peim = 0x06,
  Driver = 0x07,
  Mm = 0x0A,
  Pad = 0xF0,
};

enum class SectionType : uint8_t {
  Pe32 = 0x10,
  DxeDepex = 0x13,
  UserInterface = 0x15,
  Raw = 0x19,
  PeiDepex = 0x1B,
  MmDepex = 0x1C,
};

inline constexpr size_t kFileHeaderSize = 24;
inline constexpr size_t kSectionHeaderSize = 4;
inline constexpr size_t kSectionAlignment = 4;  // of every section header, from the file's start
inline constexpr size_t kFileAlignment = 8;     // of every file, from the volume's start
inline constexpr uint32_t kMaxFileSize = 0xFFFFFF;

// File attributes.
inline constexpr uint8_t kAttribFixed = 0x04;     // the file must not move: it was rebased where it is
inline constexpr uint8_t kAttribChecksum = 0x40;  // the file checksum covers the data
// Without kAttribChecksum the file checksum byte holds this value.
inline constexpr uint8_t kUncheckedFileChecksum = 0xAA;

// Header-construction, header-valid and data-valid: a file written to the end.
inline constexpr uint8_t kStateWritten = 0x07;
// The state byte as stored: state bits are set by programming them away from the erased value.
constexpr uint8_t StoredState(uint8_t state, bool erasePolarity) {
  return erasePolarity ? static_cast<uint8_t>(~state) : state;
}

// The data alignments a file header can state (bits 3-5 of the attributes).
// Returns the smallest one of at least `minimum`; a PackError above 64 KiB.
uint32_t StatableDataAlignment(uint32_t minimum);
// The attribute bits that state `alignment`, which must be statable.
uint8_t DataAlignmentAttribute(uint32_t alignment);

// The sections of one file, each header 4-byte aligned from the file's start.
class FileBody {
 public:
  void add(SectionType type, std::span<const uint8_t> payload);
  // Adds the section so that its payload starts at a multiple of `alignment`
  // from the body's start, with a raw section before it to make the room.
  void addAligned(SectionType type, std::span<const uint8_t> payload, uint32_t alignment);
  // Offset of the last added section's payload from the body's start.
  size_t lastPayloadOffset() const { return lastPayload_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  size_t lastPayload_ = 0;
};

// The module's name as a user-interface section payload: UCS-2, NUL-terminated.
Bytes UserInterfacePayload(std::string_view name);

struct FileIdentity {
  efi::EFI_GUID name;
  FileType type;
  uint8_t attributes;
  bool erasePolarity;
};

// A complete file: header (checksums and state filled in) and body.
Bytes BuildFile(const FileIdentity& entry, std::span<const uint8_t> body);
// A pad file of `size` bytes in all (at least a header), its body erased.
Bytes BuildPadFile(size_t size, bool erasePolarity);

}  // namespace fwpack
