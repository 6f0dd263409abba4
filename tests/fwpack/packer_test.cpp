// Rebasing an image that executes in place, and laying modules out in the volume.
#include <gtest/gtest.h>

#include "tests/fwpack/test_image.h"
#include "tools/fwpack/ffs_file.h"
#include "tools/fwpack/firmware_volume.h"
#include "tools/fwpack/packer.h"

namespace {

using namespace fwpack;
using fwpack_test::BuildTestImage;
using fwpack_test::Le;
using fwpack_test::TestImage;
using fwpack_test::TestImageShape;

// Rebases small synthetic images and packs three modules into a volume, checking both against
// values worked out in the tests. The rebase tests compare words and untouched bytes before and
// after. The pack tests pair the board's module list with test images by index: the first runs in
// place and is rebased to its flash address, and the other two are stored as linked. The
// parameterized suites give inputs that must be refused with PackError.
TEST(Rebase, EveryRelocatedWordMovesByTheDeltaAndNothingElse) {
  const TestImage original = BuildTestImage({});
  sim::PeImage image = ReadImage(original.bytes);
  ASSERT_TRUE(image.fileIsMemoryImage());
  ASSERT_EQ(image.relocations().size(), original.relocatedRvas.size());
  const uint64_t newBase = 0xFFF80040;
  Rebase(image, newBase);
  EXPECT_EQ(image.preferredBase(), newBase);
  // Parses the bytes afresh, so a base changed in the object but not written to the header would
  // fail here.
  EXPECT_EQ(ReadImage(image.file()).preferredBase(), newBase) << "the header says so too";

  // 0x00400000 is the base the default test image is linked at. The delta is 0xFFB80040, so a word
  // 0x00401000 becomes 0xFFF81040.
  const uint32_t delta = static_cast<uint32_t>(newBase - 0x00400000);
  std::vector<bool> relocated(original.bytes.size(), false);
  for (uint32_t rva : original.relocatedRvas) {
    EXPECT_EQ(static_cast<uint32_t>(Le(image.file(), rva, 4)),
              static_cast<uint32_t>(Le(original.bytes, rva, 4) + delta));
    EXPECT_GE(Le(image.file(), rva, 4), newBase);
    EXPECT_LT(Le(image.file(), rva, 4), newBase + image.sizeOfImage());
    // Marks all four bytes of the word, even those the addition leaves unchanged. The final loop
    // looks at unmarked bytes alone.
    for (int i = 0; i < 4; ++i) relocated[rva + i] = true;
  }
  // The test image has its PE signature at 0x40. Then come 4 + 20 bytes of signature and file
  // header, and the base field 28 bytes into the optional header.
  const size_t imageBaseField = 0x40 + 24 + 28;
  for (int i = 0; i < 4; ++i) relocated[imageBaseField + i] = true;
  for (size_t i = 0; i < relocated.size(); ++i) {
    if (!relocated[i]) {
      ASSERT_EQ(image.file()[i], original.bytes[i]) << "byte " << i << " changed";
    }
  }
}

TEST(Rebase, WrapsAroundTheThirtyTwoBitSpaceLikeTheProcessor) {
  const TestImage original = BuildTestImage({.imageBase = 0xFFFF0000});
  sim::PeImage image = ReadImage(original.bytes);
  Rebase(image, 0x1000);
  // The delta from 0xFFFF0000 down to 0x1000 is 0x11000 in 32 bits. Adding it carries out of the
  // word, and the dropped carry leaves the new base plus the code's RVA.
  EXPECT_EQ(Le(image.file(), original.relocatedRvas[0], 4), 0x1000u + original.codeRva);
}

struct RebaseErrorCase {
  const char* what;
  TestImageShape entry;
  uint64_t newBase;
};

class RebaseErrorTest : public ::testing::TestWithParam<RebaseErrorCase> {};

TEST_P(RebaseErrorTest, IsRefused) {
  sim::PeImage image = ReadImage(BuildTestImage(GetParam().entry).bytes);
  EXPECT_THROW(Rebase(image, GetParam().newBase), PackError);
}

// Each entry departs from a working rebase in one respect. 0x1010 is off the image's alignment,
// while 0xFFFFFF00 is aligned but leaves 256 bytes below 4 GiB, fewer than the image needs.
INSTANTIATE_TEST_SUITE_P(Images, RebaseErrorTest,
                         ::testing::Values(RebaseErrorCase{"FileNotMemoryImage", {.fileIsMemoryImage = false}, 0x1000},
                                           RebaseErrorCase{"NoRelocations", {.withRelocations = false}, 0x1000},
                                           RebaseErrorCase{"UnknownRelocationType", {.relocationType = 1}, 0x1000},
                                           RebaseErrorCase{"BaseOffItsAlignment", {}, 0x1010},
                                           RebaseErrorCase{"PastFourGiB", {}, 0xFFFFFF00}),
                         [](const auto& info) { return info.param.what; });

TEST(PeImageHeaders, MalformedImagesAreRefused) {
  Bytes image = BuildTestImage({}).bytes;
  Bytes noMz = image;
  noMz[0] = 'X';
  EXPECT_THROW(ReadImage(noMz), PackError);
  Bytes truncated(image.begin(), image.begin() + 0x100);
  EXPECT_THROW(ReadImage(truncated), PackError);
  Bytes badMagic = image;
  // First byte of the optional header's magic, which tells the header formats apart.
  badMagic[0x40 + 24] = 0x07;
  EXPECT_THROW(ReadImage(badMagic), PackError);
}

// Three modules as the board has them, built from the small test image.
std::vector<ModuleEntry> TestModules() {
  // The real board list, so its order matters: entry 0 must be BoardPei, the module that runs in
  // place, to match the first test image.
  std::vector<ModuleEntry> entries = BoardModules();
  return entries;
}

// Matched to the modules by index. The second and third differ in alignment or base from the
// first, so a mix-up shows when the volume is compared with them.
std::vector<Bytes> TestImages() {
  return {BuildTestImage({}).bytes, BuildTestImage({.alignment = 4096}).bytes,
          BuildTestImage({.imageBase = 0x10000, .alignment = 64}).bytes};
}

TEST(Pack, InPlaceImageLiesAtItsAddressRebasedAndPinned) {
  const auto entries = TestModules();
  const auto images = TestImages();
  const PackedVolume packed = Pack(entries, images, {.base = 0xFFFF0000, .inPlaceImageAddress = 0xFFFF0400});
  const PackedModule& pei = packed.modules[0];
  ASSERT_EQ(pei.name, "BoardPei");
  EXPECT_EQ(pei.imageAddress, 0xFFFF0400u);
  // The requested address less the volume base: 0xFFFF0400 - 0xFFFF0000.
  const size_t imageOffset = 0x400;
  const Bytes inVolume(packed.volume.begin() + imageOffset, packed.volume.begin() + imageOffset + images[0].size());
  EXPECT_EQ(ReadImage(inVolume).preferredBase(), 0xFFFF0400u);
  EXPECT_EQ(inVolume[0], 'M');
  // Fixed, its data aligned as stated, and the image at a multiple of that from the data.
  const uint8_t attributes = pei.file[19];
  EXPECT_EQ(attributes, kAttribFixed | DataAlignmentAttribute(128));
  EXPECT_EQ((pei.fileOffset + kFileHeaderSize) % 128, 0u);
  // With the file's data on a 128-byte boundary and the image a multiple of 128 further on, the
  // image is aligned too.
  EXPECT_EQ((imageOffset - pei.fileOffset - kFileHeaderSize) % 128, 0u);
  EXPECT_EQ(pei.file[18], static_cast<uint8_t>(FileType::Peim));
  // Byte 3 of a section header is its type, so this shows that the dependency section comes ahead
  // of the image.
  EXPECT_EQ(pei.file[kFileHeaderSize + 3], static_cast<uint8_t>(SectionType::PeiDepex));
  EXPECT_TRUE(std::equal(pei.file.begin(), pei.file.end(), packed.volume.begin() + pei.fileOffset));
}

TEST(Pack, LoadedModulesFollowUnpinnedAndUnmoved) {
  const auto images = TestImages();
  const PackedVolume packed = Pack(TestModules(), images, {.base = 0xFFFF0000});
  ASSERT_EQ(packed.modules.size(), 3u);
  uint64_t end = 0;
  // Starts at 1 because module 0 is the rebased one.
  for (size_t i = 1; i < 3; ++i) {
    const PackedModule& module = packed.modules[i];
    EXPECT_EQ(module.file[19], 0) << module.name << " has no attributes";
    EXPECT_EQ(module.fileOffset % kFileAlignment, 0u);
    // The next file begins at the first 8-byte boundary after the previous one, with no pad file
    // between them.
    EXPECT_EQ(module.fileOffset, AlignUp(packed.modules[i - 1].fileOffset + packed.modules[i - 1].file.size(), 8));
    const size_t image = module.imageAddress - 0xFFFF0000;
    EXPECT_TRUE(std::equal(images[i].begin(), images[i].end(), packed.volume.begin() + image)) << "not rebased";
    end = module.fileOffset + module.file.size();
  }
  // After the loop, end is the end of the last file. With no block count given, the volume is
  // rounded up from there to whole 0x1000 blocks.
  EXPECT_EQ(packed.volume.size(), AlignUp(end, 0x1000)) << "as few blocks as hold the files";
  EXPECT_EQ(packed.modules[1].file[18], static_cast<uint8_t>(FileType::Mm));
  EXPECT_EQ(packed.modules[2].file[18], static_cast<uint8_t>(FileType::Driver));
}

TEST(Pack, WithoutAnAddressTheInPlaceImageTakesTheFirstPlaceThatSuits) {
  const PackedVolume packed = Pack(TestModules(), TestImages(), {.base = 0xFFFF0000});
  const PackedModule& pei = packed.modules[0];
  EXPECT_EQ(pei.imageAddress % 128, 0u);
  // The header ends at 72; the first file start whose data is 128-aligned and leaves room for a pad file is 104.
  EXPECT_EQ(pei.fileOffset, 104u);
  // The slice runs on to the end of the volume, so the reader must accept bytes after the image.
  EXPECT_EQ(
      ReadImage(Bytes(packed.volume.begin() + (pei.imageAddress - 0xFFFF0000), packed.volume.end())).preferredBase(),
      pei.imageAddress);
}

struct LayoutErrorCase {
  const char* what;
  VolumeLayout layout;
};

class LayoutErrorTest : public ::testing::TestWithParam<LayoutErrorCase> {};

TEST_P(LayoutErrorTest, IsRefused) { EXPECT_THROW(Pack(TestModules(), TestImages(), GetParam().layout), PackError); }

// 0x420 is a multiple of 32 but not of 128. At 0x80 the image is aligned, but no room is left
// between the 72-byte volume header and the image for the file and section headers. One block
// cannot hold the three files. 0xFFFF0040 is just 64-byte aligned. Two blocks from 0xFFFFF000
// would end at 0x100001000, past 4 GiB.
INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutErrorTest,
    ::testing::Values(LayoutErrorCase{"ImageOffItsAlignment", {.base = 0xFFFF0000, .inPlaceImageAddress = 0xFFFF0420}},
                      LayoutErrorCase{"ImageInTheHeader", {.base = 0xFFFF0000, .inPlaceImageAddress = 0xFFFF0080}},
                      LayoutErrorCase{"ImageBeforeTheVolume", {.base = 0xFFFF0000, .inPlaceImageAddress = 0xFFFE0000}},
                      LayoutErrorCase{"VolumeTooSmall", {.base = 0xFFFF0000, .blockCount = 1}},
                      LayoutErrorCase{"VolumeBaseOffAlignment", {.base = 0xFFFF0040}},
                      LayoutErrorCase{"VolumePastFourGiB", {.base = 0xFFFFF000, .blockCount = 2}}),
    [](const auto& info) { return info.param.what; });

}  // namespace
