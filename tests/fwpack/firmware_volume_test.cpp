// The volume header, and where files may go in a volume.
#include <gtest/gtest.h>

#include "tests/fwpack/test_image.h"
#include "tools/fwpack/ffs_file.h"
#include "tools/fwpack/firmware_volume.h"

namespace {

using namespace fwpack;
using fwpack_test::Le;

// Checks the bytes of a fresh volume's header, then which offsets accept a file and what fills the
// space around it. Placement builds on the header: files start after it, on 8-byte boundaries, and
// a gap before a file has to be large enough for a pad file. Each test makes its own volume, and
// within a test the order of place calls matters, because each one moves the next free offset.
TEST(VolumeHeader, FieldsAndChecksum) {
  const FirmwareVolume volume(0x1000, 3, 128);
  const Bytes& fv = volume.bytes();
  ASSERT_EQ(fv.size(), 0x3000u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(fv[i], 0) << "zero vector byte " << i;
  EXPECT_EQ(FormatGuid(GetGuid(fv, 16)), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_EQ(Le(fv, 32, 8), 0x3000u);
  EXPECT_EQ(std::string(fv.begin() + 40, fv.begin() + 44), "_FVH");
  const uint64_t attributes = Le(fv, 44, 4);
  EXPECT_EQ(attributes & 0x800, 0x800u) << "erase polarity 1";
  EXPECT_EQ(attributes & 0x7, 0x7u) << "read capabilities and status";
  EXPECT_EQ(attributes & 0x38, 0x38u) << "write capabilities and status";
  // The alignment is stored as its base-2 logarithm, so the 128 passed in appears as 7.
  EXPECT_EQ((attributes >> 16) & 0x1F, 7u) << "aligned on 2^7";
  // The size covers the block map too: 56 bytes of fields, one 8-byte entry and the 8-byte
  // terminator make 72.
  EXPECT_EQ(Le(fv, 48, 2), FirmwareVolume::kHeaderSize);
  EXPECT_EQ(Le(fv, 52, 2), 0u) << "no extended header";
  EXPECT_EQ(fv[55], 2) << "revision";
  EXPECT_EQ(Le(fv, 56, 4), 3u) << "block count";
  EXPECT_EQ(Le(fv, 60, 4), 0x1000u) << "block size";
  EXPECT_EQ(Le(fv, 64, 8), 0u) << "block map terminator";
  uint16_t sum = 0;
  // The sum includes the checksum field at offset 50 and wraps at 16 bits, which is why it comes
  // out as zero.
  for (size_t i = 0; i < FirmwareVolume::kHeaderSize; i += 2) sum = static_cast<uint16_t>(sum + Le(fv, i, 2));
  EXPECT_EQ(sum, 0) << "the header's 16-bit words sum to zero";
  for (size_t i = FirmwareVolume::kHeaderSize; i < fv.size(); ++i) ASSERT_EQ(fv[i], 0xFF) << "erased at " << i;
}

TEST(VolumeHeader, ChecksumFollowsTheContent) {
  const Bytes a = FirmwareVolume(0x1000, 1, 8).bytes();
  const Bytes b = FirmwareVolume(0x1000, 2, 8).bytes();
  // From one block to two the length grows by 0x1000 and the block count by 1, so the checksum has
  // to move by 0x1001.
  EXPECT_NE(Le(a, 50, 2), Le(b, 50, 2));
}

// No blocks at all, an alignment that is not a power of two, and one below 8.
TEST(VolumeHeader, BadGeometryIsRefused) {
  EXPECT_THROW(FirmwareVolume(0x1000, 0, 8), PackError);
  EXPECT_THROW(FirmwareVolume(0x1000, 1, 48), PackError);
  EXPECT_THROW(FirmwareVolume(0x1000, 1, 4), PackError);
}

struct PlacementCase {
  uint64_t offset;  // from the first free 8-byte boundary
  bool allowed;
};

class FilePlacementTest : public ::testing::TestWithParam<PlacementCase> {};

// Between two files there is either nothing or a whole pad file.
TEST_P(FilePlacementTest, RightAfterOrWithRoomForAPadFile) {
  FirmwareVolume volume(0x1000, 1, 8);
  // The file is 24 + 3 = 27 bytes and ends 3 past a boundary, so the next offset has to be rounded
  // up by 5.
  volume.place(volume.nextFileOffset(), BuildPadFile(kFileHeaderSize + 3, true));  // ends off an 8-byte boundary
  const uint64_t next = volume.nextFileOffset();
  EXPECT_EQ(next % kFileAlignment, 0u);
  EXPECT_EQ(volume.canPlaceAt(next + GetParam().offset), GetParam().allowed);
}

// Offset 4 is off the boundary. Gaps of 8 and 16 cannot hold a 24-byte pad header, while 24 holds
// exactly a bare one.
INSTANTIATE_TEST_SUITE_P(Gaps, FilePlacementTest,
                         ::testing::Values(PlacementCase{0, true}, PlacementCase{4, false}, PlacementCase{8, false},
                                           PlacementCase{16, false}, PlacementCase{24, true},
                                           PlacementCase{32, true}));

TEST(FilePlacement, GapBecomesAPadFileAndTheRestStaysErased) {
  FirmwareVolume volume(0x1000, 1, 8);
  const efi::EFI_GUID name = {7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  const Bytes file = BuildFile({name, FileType::Driver, 0, true}, Bytes(13, 0x5A));
  volume.place(0x100, file);
  const Bytes& fv = volume.bytes();
  const size_t padStart = FirmwareVolume::kHeaderSize;
  EXPECT_EQ(fv[padStart + 18], 0xF0);
  // The pad file must span the whole gap, 256 - 72 = 184 bytes, so that a walk by sizes arrives at
  // the placed file.
  EXPECT_EQ(GetLe(fv, padStart + 20, 3, "size"), 0x100 - padStart);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), fv.begin() + 0x100));
  for (size_t i = 0x100 + file.size(); i < fv.size(); ++i) ASSERT_EQ(fv[i], 0xFF) << i;
}

TEST(FilePlacement, OverlapAndOverrunAreRefused) {
  FirmwareVolume volume(0x1000, 1, 8);
  const efi::EFI_GUID name = {7, 7, 7, {7, 7, 7, 7, 7, 7, 7, 7}};
  const Bytes file = BuildFile({name, FileType::Driver, 0, true}, Bytes(100, 0));
  volume.place(volume.nextFileOffset(), file);
  // The file takes 124 bytes from 72 to 196, and the next offset is 200. Offset 192 is aligned but
  // still inside the file.
  EXPECT_THROW(volume.place(volume.nextFileOffset() - 8, file), PackError);
  EXPECT_THROW(volume.place(0x1000 - 64, file), PackError);
  // 4096 - 124 - 4 = 3968 is a multiple of 8. The refused calls before it must not have used up
  // this space.
  EXPECT_NO_THROW(volume.place(0x1000 - file.size() - 4, file));
}

}  // namespace
