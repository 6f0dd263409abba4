// The board's volume as the build packed it: BoardPei lies at its flash
// address, rebased there. Reads the packed copy's own relocations and
// compares it with the image the linker wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tools/fwpack/packer.h"

namespace {

using namespace fwpack;

// Checks a finished build: the volume and the linked image are read from paths the build defines,
// so both must exist before the tests run. SetUp cuts the image out of the volume at the distance
// between the two base addresses. The tests then parse that slice, follow its relocations and
// compare it byte by byte with the linked image.
Bytes ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

class PackedBoardPei : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes volume = ReadFile(BOARD_FV_PATH);
    original_ = ReadFile(BOARD_PEI_IMAGE);
    const uint64_t offset = BOARD_PEI_BASE - BOARD_FV_BASE;
    // Has to come before the slice, whose iterators would otherwise run past the volume. A fatal
    // failure in SetUp also keeps the test body from running.
    ASSERT_LE(offset + original_.size(), volume.size());
    packed_.assign(volume.begin() + offset, volume.begin() + offset + original_.size());
  }

  // Both have the same length, so one file offset names the same byte in each.
  Bytes original_;
  Bytes packed_;
};

TEST_F(PackedBoardPei, ImageStartsAtItsFlashAddressBasedThere) {
  ASSERT_EQ(packed_[0], 'M');
  ASSERT_EQ(packed_[1], 'Z');
  const sim::PeImage image = ReadImage(packed_);
  EXPECT_EQ(image.preferredBase(), BOARD_PEI_BASE);
  // The image runs from flash without being loaded, so file offsets and memory offsets have to
  // agree.
  EXPECT_TRUE(image.fileIsMemoryImage());
  EXPECT_EQ(image.sectionAlignment(), 32u);
}

TEST_F(PackedBoardPei, EveryRelocatedAddressPointsIntoTheImageAtItsFlashAddress) {
  const sim::PeImage image = ReadImage(packed_);
  const auto relocations = image.relocations();
  // With no relocations the loop would pass without checking anything.
  ASSERT_FALSE(relocations.empty());
  for (const sim::PeRelocation& relocation : relocations) {
    // Checked before the read below, which takes four bytes and suits just this type.
    ASSERT_EQ(relocation.type, static_cast<uint8_t>(sim::PeRelocationType::HighLow)) << std::hex << relocation.rva;
    const uint64_t address = GetLe(packed_, image.fileOffset(relocation.rva, 4), 4, "address");
    EXPECT_GE(address, BOARD_PEI_BASE) << std::hex << "at rva " << relocation.rva;
    EXPECT_LT(address, BOARD_PEI_BASE + image.sizeOfImage()) << std::hex << "at rva " << relocation.rva;
  }
}

TEST_F(PackedBoardPei, DiffersFromTheLinkedImageExactlyAtTheRelocatedWordsByTheDelta) {
  const sim::PeImage linked = ReadImage(original_);
  const sim::PeImage packed = ReadImage(packed_);
  const auto relocations = packed.relocations();
  ASSERT_EQ(relocations.size(), linked.relocations().size());
  const auto delta = static_cast<uint32_t>(BOARD_PEI_BASE - linked.preferredBase());
  // A zero delta would make the comparison below prove nothing about rebasing.
  ASSERT_NE(delta, 0u);

  std::vector<bool> expectedToChange(original_.size(), false);
  for (const sim::PeRelocation& relocation : relocations) {
    const size_t offset = packed.fileOffset(relocation.rva, 4);
    EXPECT_EQ(static_cast<uint32_t>(GetLe(packed_, offset, 4, "word")),
              static_cast<uint32_t>(GetLe(original_, offset, 4, "word") + delta))
        << std::hex << "at rva " << relocation.rva;
    for (size_t i = 0; i < 4; ++i) expectedToChange[offset + i] = true;
  }
  // The image base field of the 32-bit optional header.
  const size_t imageBaseField = GetLe(original_, 0x3C, 4, "PE offset") + 24 + 28;
  // The field lies 28 bytes into the optional header, which follows the 4-byte signature and the
  // 20-byte file header. Rebasing rewrites it although no relocation names it.
  for (size_t i = 0; i < 4; ++i) expectedToChange[imageBaseField + i] = true;
  for (size_t i = 0; i < original_.size(); ++i) {
    if (!expectedToChange[i]) {
      ASSERT_EQ(packed_[i], original_[i]) << "byte " << i << " changed";
    }
  }
}

}  // namespace
