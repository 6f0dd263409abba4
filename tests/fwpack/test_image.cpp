/*
 * Builds a tiny PE image in memory from a shape description and reports where its relocated words
 * lie. The layout is worked out first, with headers, code and relocations each starting on an
 * alignment boundary. The relocation block is made before the image because its length helps fix
 * the image size. Headers and section contents are then written in place: address fields hold
 * RVAs, and `shift` is added wherever a file offset is meant.
 */
#include "tests/fwpack/test_image.h"

namespace fwpack_test {

namespace {

using fwpack::AlignUp;
using fwpack::Bytes;
using fwpack::PutLe;
using fwpack::SetLe;

constexpr uint32_t kPeOffset = 0x40;
constexpr uint32_t kOptionalOffset = kPeOffset + 24;
constexpr uint32_t kOptionalSize = 224;  // 32-bit optional header with 16 directories
constexpr uint32_t kCodeSize = 64;

// A name may have at most eight characters, since the size field follows at header + 8. Shorter
// names end up zero-padded because the image starts out zeroed.
void PutSection(Bytes& image, uint32_t header, const char* name, uint32_t rva, uint32_t size, uint32_t rawOffset,
                uint32_t rawSize) {
  for (int i = 0; name[i] != 0; ++i) image[header + i] = static_cast<uint8_t>(name[i]);
  SetLe(image, header + 8, size, 4);
  SetLe(image, header + 12, rva, 4);
  SetLe(image, header + 16, rawSize, 4);
  SetLe(image, header + 20, rawOffset, 4);
}

}  // namespace

TestImage BuildTestImage(const TestImageShape& entry) {
  const uint32_t sectionCount = entry.withRelocations ? 2 : 1;
  const uint32_t sectionTable = kOptionalOffset + kOptionalSize;
  // With the defaults the section table ends at 312 + 80 = 392, so the headers take 416 bytes, the
  // code starts at RVA 416 and the relocations at 480.
  const auto headers = static_cast<uint32_t>(AlignUp(sectionTable + 40 * sectionCount, entry.alignment));
  const uint32_t codeRva = headers;
  const auto relocRva = static_cast<uint32_t>(AlignUp(codeRva + kCodeSize, entry.alignment));
  const uint32_t shift = entry.fileIsMemoryImage ? 0 : entry.alignment;

  // One block, padded to a multiple of four bytes with a padding entry.
  Bytes relocations;
  PutLe(relocations, 0, 4);
  PutLe(relocations, 0, 4);
  // The block's page address is 0, so an entry's low 12 bits hold the whole RVA and codeRva + word
  // must stay below 0x1000. Word 8 with type 3 gives 0x31A8.
  for (uint32_t word : entry.addressWords) PutLe(relocations, (uint32_t{entry.relocationType} << 12) | (codeRva + word), 2);
  if (relocations.size() % 4 != 0) PutLe(relocations, 0, 2);
  SetLe(relocations, 4, relocations.size(), 4);
  const auto relocSize = static_cast<uint32_t>(relocations.size());
  // Room for the relocations is counted even when withRelocations is false.
  const auto imageSize = static_cast<uint32_t>(AlignUp(relocRva + relocSize, entry.alignment));

  Bytes image(imageSize + shift, 0x00);
  image[0] = 'M';
  image[1] = 'Z';
  SetLe(image, 0x3C, kPeOffset, 4);
  SetLe(image, kPeOffset, 0x00004550, 4);
  SetLe(image, kPeOffset + 4, 0x14C, 2);  // IA-32
  SetLe(image, kPeOffset + 6, sectionCount, 2);
  SetLe(image, kPeOffset + 20, kOptionalSize, 2);
  SetLe(image, kPeOffset + 22, 0x0102, 2);
  SetLe(image, kOptionalOffset, 0x10B, 2);
  SetLe(image, kOptionalOffset + 16, codeRva, 4);  // entry point
  SetLe(image, kOptionalOffset + 28, entry.imageBase, 4);
  SetLe(image, kOptionalOffset + 32, entry.alignment, 4);
  SetLe(image, kOptionalOffset + 36, entry.alignment, 4);
  SetLe(image, kOptionalOffset + 56, imageSize, 4);
  SetLe(image, kOptionalOffset + 60, headers, 4);
  SetLe(image, kOptionalOffset + 68, 11, 2);  // EFI boot-service driver
  SetLe(image, kOptionalOffset + 92, 16, 4);
  if (entry.withRelocations) {
    SetLe(image, kOptionalOffset + 96 + 8 * 5, relocRva, 4);
    SetLe(image, kOptionalOffset + 96 + 8 * 5 + 4, relocSize, 4);
  }

  PutSection(image, sectionTable, ".text", codeRva, kCodeSize, codeRva + shift, kCodeSize);
  TestImage result{Bytes(), codeRva, {}};
  for (uint32_t i = 0; i < kCodeSize; ++i) image[codeRva + shift + i] = static_cast<uint8_t>(0x90 + i);
  // Runs after the filler, which would otherwise overwrite the addresses. By default the second
  // word, at RVA 0x1A8, holds 0x00400000 + 0x1A0 + 4 = 0x004001A4.
  for (size_t i = 0; i < entry.addressWords.size(); ++i) {
    // Each word names a different place in the image.
    SetLe(image, codeRva + shift + entry.addressWords[i], entry.imageBase + codeRva + 4 * i, 4);
    result.relocatedRvas.push_back(codeRva + entry.addressWords[i]);
  }
  if (entry.withRelocations) {
    PutSection(image, sectionTable + 40, ".reloc", relocRva, relocSize, relocRva + shift,
               static_cast<uint32_t>(AlignUp(relocSize, entry.alignment)));
    std::copy(relocations.begin(), relocations.end(), image.begin() + relocRva + shift);
  }
  result.bytes = std::move(image);
  return result;
}

}  // namespace fwpack_test
