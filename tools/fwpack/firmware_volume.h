// A firmware volume of the firmware file system: header, block map, files
// at 8-byte boundaries, gaps turned into pad files, the rest erased.
#pragma once

#include <cstdint>

#include "tools/fwpack/bytes.h"

namespace fwpack {

// {8C8CE578-8A3D-4F1C-9935-896185C32DD3}
inline constexpr efi::EFI_GUID kFileSystem2Guid = {
    0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr uint32_t kVolumeSignature = 0x4856465F;  // "_FVH"
inline constexpr uint8_t kVolumeRevision = 2;

// Volume attributes: read, write, lock, read-lock and write-lock
// capabilities and status, sticky write, memory mapped, erase polarity 1.
inline constexpr uint32_t kVolumeCapabilities = 0x0000FEFF;
inline constexpr uint32_t kErasePolarityAttribute = 0x00000800;
inline constexpr uint32_t kAlignmentShift = 16;  // bits 16-20: the volume's alignment as a power of two

class FirmwareVolume {
 public:
  // A volume of `blockCount` blocks of `blockSize` bytes, erase polarity 1,
  // that must lie on a multiple of `alignment` (a power of two).
  FirmwareVolume(uint32_t blockSize, uint32_t blockCount, uint32_t alignment);

  static constexpr size_t kHeaderSize = 72;  // with a one-entry block map and its terminator
  uint64_t size() const { return bytes_.size(); }
  // Where the next file may start: past the last one, on an 8-byte boundary.
  uint64_t nextFileOffset() const;
  // True when a file may start at `offset`: right there, or after room for a pad file.
  bool canPlaceAt(uint64_t offset) const;
  // Writes `file` at `offset`, with a pad file before it where there is a gap.
  void place(uint64_t offset, const Bytes& file);
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  uint64_t end_ = kHeaderSize;  // end of the last file
};

}  // namespace fwpack
