#include "tools/fwpack/packer.h"

#include <algorithm>

#include <fmt/format.h>

#include "tools/fwpack/depex.h"
#include "tools/fwpack/ffs_file.h"
#include "tools/fwpack/firmware_volume.h"

namespace fwpack {

namespace {

// Runs `read`, turning the reader's std::runtime_error into a PackError.
template <typename Read>
auto AsPackError(Read read) {
  try {
    return read();
  } catch (const std::runtime_error& error) {
    throw PackError(error.what());
  }
}

// A module's file before it is placed.
struct PendingFile {
  const ModuleEntry* entry;
  sim::PeImage image;
  uint32_t dataAlignment;  // of the file data and of the image, from the volume's start
  size_t imageOffset;      // of the PE32 payload, from the file's start
};

// Dependency expression, image, name. The image payload starts at a multiple
// of `dataAlignment` from the body's start, so that it keeps the alignment
// the file data has.
FileBody BuildBody(const ModuleEntry& entry, const Bytes& image, uint32_t dataAlignment, size_t* imageOffset) {
  FileBody body;
  body.add(entry.depexSection, DepexAllOf(entry.requiredProtocols));
  body.addAligned(SectionType::Pe32, image, std::max<uint32_t>(dataAlignment, kSectionAlignment));
  *imageOffset = kFileHeaderSize + body.lastPayloadOffset();
  body.add(SectionType::UserInterface, UserInterfacePayload(entry.name));
  return body;
}

// Volume offset of the in-place file: its image at the requested address, or
// at the first place that suits it.
uint64_t InPlaceFileOffset(const FirmwareVolume& volume, const PendingFile& file, const VolumeLayout& layout) {
  if (!layout.inPlaceImageAddress) {
    uint64_t offset = volume.nextFileOffset();
    while (!volume.canPlaceAt(offset) || (offset + kFileHeaderSize) % file.dataAlignment != 0) offset += kFileAlignment;
    return offset;
  }
  const uint64_t address = *layout.inPlaceImageAddress;
  if (address < layout.base + volume.nextFileOffset() + file.imageOffset ||
      (address - layout.base) % file.dataAlignment != 0) {
    throw PackError(fmt::format("{} cannot lie at {:#x}: it needs a multiple of {} bytes from the volume base, past "
                                "volume offset {:#x}",
                                file.entry->name, address, file.dataAlignment,
                                volume.nextFileOffset() + file.imageOffset));
  }
  const uint64_t offset = address - layout.base - file.imageOffset;
  if (!volume.canPlaceAt(offset)) {
    throw PackError(fmt::format("{} cannot lie at {:#x}: no room for a pad file before it", file.entry->name, address));
  }
  return offset;
}

}  // namespace

sim::PeImage ReadImage(Bytes bytes) {
  return AsPackError([&] { return sim::PeImage::Parse(std::move(bytes)); });
}

void Rebase(sim::PeImage& image, uint64_t base) {
  AsPackError([&] { image.rebase(base); });
}

PackedVolume Pack(std::span<const ModuleEntry> entries, std::span<const Bytes> images, const VolumeLayout& layout) {
  if (entries.size() != images.size()) throw PackError("one image per module");
  if (layout.blockSize == 0) throw PackError("the block size is zero");

  std::vector<PendingFile> pending;
  uint32_t volumeAlignment = kFileAlignment;
  uint64_t worstCase = FirmwareVolume::kHeaderSize;
  for (size_t i = 0; i < entries.size(); ++i) {
    sim::PeImage image = ReadImage(images[i]);
    // A loaded module is copied out by its core and needs nothing of its
    // place; one that runs in place needs its sections' alignment where it lies.
    const uint32_t alignment = entries[i].executesInPlace ? StatableDataAlignment(image.sectionAlignment()) : 1;
    size_t imageOffset = 0;
    const FileBody body = BuildBody(entries[i], image.file(), alignment, &imageOffset);
    worstCase += kFileHeaderSize + body.bytes().size() + alignment + kFileHeaderSize + kFileAlignment;
    pending.push_back({&entries[i], std::move(image), alignment, imageOffset});
    volumeAlignment = std::max(volumeAlignment, alignment);
  }
  if (layout.base % volumeAlignment != 0) {
    throw PackError(fmt::format("volume base {:#x} is not aligned on {} bytes", layout.base, volumeAlignment));
  }
  if (layout.inPlaceImageAddress && *layout.inPlaceImageAddress > layout.base) {
    worstCase += *layout.inPlaceImageAddress - layout.base;
  }

  // Lay the files out in a volume large enough for any layout, then build the real one.
  const uint64_t draftBlocks =
      std::max<uint64_t>(layout.blockCount, (worstCase + layout.blockSize - 1) / layout.blockSize);
  if (draftBlocks > 0xFFFFFFFF) throw PackError("the volume would be too large");
  FirmwareVolume draft(layout.blockSize, static_cast<uint32_t>(draftBlocks), volumeAlignment);

  PackedVolume packed;
  for (PendingFile& file : pending) {
    const ModuleEntry& entry = *file.entry;
    uint64_t offset = draft.nextFileOffset();
    uint8_t attributes = 0;
    if (entry.executesInPlace) {
      offset = InPlaceFileOffset(draft, file, layout);
      Rebase(file.image, layout.base + offset + file.imageOffset);
      attributes = kAttribFixed | DataAlignmentAttribute(file.dataAlignment);
    }
    size_t imageOffset = 0;
    const FileBody body = BuildBody(entry, file.image.file(), file.dataAlignment, &imageOffset);
    Bytes ffs = BuildFile({entry.fileGuid, entry.fileType, attributes, true}, body.bytes());
    draft.place(offset, ffs);
    packed.modules.push_back({std::string(entry.name), std::move(ffs), offset, layout.base + offset + imageOffset});
  }

  const uint64_t used = draft.nextFileOffset();
  const uint64_t blocks = layout.blockCount != 0 ? layout.blockCount : (used + layout.blockSize - 1) / layout.blockSize;
  if (used > blocks * layout.blockSize) {
    throw PackError(
        fmt::format("the files need {} bytes, more than the volume's {}", used, blocks * layout.blockSize));
  }
  if (layout.base + blocks * layout.blockSize > (uint64_t{1} << 32)) {
    throw PackError(fmt::format("a volume of {} bytes at {:#x} runs past 4 GiB", blocks * layout.blockSize,
                                layout.base));
  }
  FirmwareVolume volume(layout.blockSize, static_cast<uint32_t>(blocks), volumeAlignment);
  for (const PackedModule& module : packed.modules) volume.place(module.fileOffset, module.file);
  packed.volume = volume.bytes();
  return packed;
}

}  // namespace fwpack
