/*
 * Lays out a firmware volume as one buffer of fixed size. The constructor writes the header and
 * leaves the rest erased; place then adds files in ascending order, tracking the end of the last
 * one in end_ and filling gaps with pad files.
 */
#include "tools/fwpack/firmware_volume.h"

#include <bit>

#include <fmt/format.h>

#include "tools/fwpack/ffs_file.h"

namespace fwpack {

namespace {

constexpr uint8_t kErased = 0xFF;

}  // namespace

FirmwareVolume::FirmwareVolume(uint32_t blockSize, uint32_t blockCount, uint32_t alignment) {
  if (blockSize == 0 || blockCount == 0) throw PackError("a volume needs at least one block");
  if (!std::has_single_bit(alignment) || alignment < kFileAlignment) {
    throw PackError(fmt::format("volume alignment {} is not a power of two of at least 8", alignment));
  }
  Bytes header(16, 0x00);  // zero vector
  PutGuid(header, kFileSystem2Guid);
  PutLe(header, uint64_t{blockSize} * blockCount, 8);
  PutLe(header, kVolumeSignature, 4);
  // The alignment is stored as its exponent: 4096 gives 12, shifted to 0xC0000.
  PutLe(header, kVolumeCapabilities | kErasePolarityAttribute | (std::countr_zero(alignment) << kAlignmentShift), 4);
  PutLe(header, kHeaderSize, 2);
  PutLe(header, 0, 2);  // checksum, below
  PutLe(header, 0, 2);  // no extended header
  PutLe(header, 0, 1);  // reserved
  PutLe(header, kVolumeRevision, 1);
  PutLe(header, blockCount, 4);
  PutLe(header, blockSize, 4);
  PutLe(header, 0, 8);  // block map terminator
  // The header's 16-bit words sum to zero.
  uint16_t sum = 0;
  for (size_t i = 0; i < header.size(); i += 2) sum = static_cast<uint16_t>(sum + GetLe(header, i, 2, "header"));
  // Offset 50 is the checksum field, summed as zero above.
  SetLe(header, 50, static_cast<uint16_t>(-sum), 2);

  bytes_.assign(uint64_t{blockSize} * blockCount, kErased);
  std::copy(header.begin(), header.end(), bytes_.begin());
}

uint64_t FirmwareVolume::nextFileOffset() const { return AlignUp(end_, kFileAlignment); }

bool FirmwareVolume::canPlaceAt(uint64_t offset) const {
  const uint64_t next = nextFileOffset();
  // A gap under 24 bytes cannot hold a pad file's header. After the 72-byte header, 72 and 96 are
  // allowed but 80 is not.
  return offset % kFileAlignment == 0 && (offset == next || offset >= next + kFileHeaderSize);
}

void FirmwareVolume::place(uint64_t offset, const Bytes& file) {
  if (!canPlaceAt(offset)) {
    throw PackError(fmt::format("a file cannot start at volume offset {:#x}: the previous file ends at {:#x}", offset,
                                end_));
  }
  // Both checks precede any write, so a refused file leaves the volume unchanged.
  if (offset + file.size() > bytes_.size()) {
    throw PackError(fmt::format("a file of {} bytes at offset {:#x} does not fit a volume of {} bytes", file.size(),
                                offset, bytes_.size()));
  }
  const uint64_t next = nextFileOffset();
  if (offset > next) {
    const Bytes pad = BuildPadFile(offset - next, true);
    std::copy(pad.begin(), pad.end(), bytes_.begin() + static_cast<ptrdiff_t>(next));
  }
  std::copy(file.begin(), file.end(), bytes_.begin() + static_cast<ptrdiff_t>(offset));
  // Kept unaligned: a file ending at 102 puts the next at 104, and the bytes between stay erased.
  end_ = offset + file.size();
}

}  // namespace fwpack
