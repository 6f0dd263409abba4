// Packs module images into firmware files and lays them out in one volume.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/images/pe_image.h"
#include "tools/fwpack/board_modules.h"
#include "tools/fwpack/bytes.h"

namespace fwpack {

struct VolumeLayout {
  uint64_t base = 0;  // flash address of the volume's first byte
  uint32_t blockSize = 0x1000;
  uint32_t blockCount = 0;  // 0: as few blocks as hold the files
  // Flash address of the in-place module's image (its first byte); none: the first place that suits it.
  std::optional<uint64_t> inPlaceImageAddress = std::nullopt;
};

struct PackedModule {
  std::string name;
  Bytes file;             // the firmware file as it lies in the volume
  uint64_t fileOffset;    // from the volume's start
  uint64_t imageAddress;  // flash address of the PE32 section's data
};

struct PackedVolume {
  std::vector<PackedModule> modules;
  Bytes volume;
};

// The image reader's faults as PackErrors, which fwpack's callers expect.
sim::PeImage ReadImage(Bytes bytes);
void Rebase(sim::PeImage& image, uint64_t base);

// One image per entry, in the same order. An in-place module is rebased to
// where its image lies; a PackError says what does not fit.
PackedVolume Pack(std::span<const ModuleEntry> entries, std::span<const Bytes> images, const VolumeLayout& layout);

}  // namespace fwpack
