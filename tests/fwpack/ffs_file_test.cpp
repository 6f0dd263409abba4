// Firmware files and sections as fwpack builds them: checksums, state,
// size, section alignment and the stated data alignment.
#include <gtest/gtest.h>

#include "tools/fwpack/depex.h"
#include "tools/fwpack/ffs_file.h"

namespace {

using namespace fwpack;

// Builds firmware files, pad files, section bodies, user interface names and dependency
// expressions, then checks the resulting bytes at fixed offsets. Header fields are read straight
// from the output, and section bodies are walked again from their own size fields, so the offsets
// a FileBody reports are compared with what a reader would find. The tests share constants and
// helpers but no mutable state, so their order does not matter.
constexpr efi::EFI_GUID kName = {0x11223344, 0x5566, 0x7788, {0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01}};

// Files keep this three-byte little-endian size at offset 20 and sections at offset 0. Both sizes
// include their own header.
uint32_t Size24(const Bytes& bytes, size_t offset) { return static_cast<uint32_t>(GetLe(bytes, offset, 3, "size")); }

// With erasePolarity true, flash erases to ones and a state bit is set by clearing it, so the
// expected state byte is the complement: 0xF8 instead of 0x07.
struct FileCase {
  const char* what;
  FileType type;
  uint8_t attributes;
  size_t bodySize;
  bool erasePolarity;
};

class FileHeaderTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileHeaderTest, HeaderSumsToZeroAndChecksumStateAndSizeAreSet) {
  const FileCase& c = GetParam();
  Bytes body(c.bodySize);
  // The step of 7 is odd, so 256 consecutive bytes all differ, and a shifted or truncated body
  // shows up in the final comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7 + 3);
  const Bytes file = BuildFile({kName, c.type, c.attributes, c.erasePolarity}, body);

  ASSERT_EQ(file.size(), kFileHeaderSize + c.bodySize);
  EXPECT_EQ(Size24(file, 20), file.size());
  EXPECT_EQ(GetGuid(file, 0).Data1, kName.Data1);
  // GetGuid could undo a byte order mistake made when writing. The raw byte settles it: the low
  // byte of 0x11223344 comes first.
  EXPECT_EQ(file[0], 0x44) << "GUID in memory order";
  EXPECT_EQ(file[18], static_cast<uint8_t>(c.type));
  EXPECT_EQ(file[19], c.attributes);
  // With the state and the file checksum taken as zero, the header sums to zero.
  Bytes header(file.begin(), file.begin() + kFileHeaderSize);
  // Cleared in a copy, because the checks below still need the real bytes 17 and 23 of the file.
  header[17] = 0;
  header[23] = 0;
  EXPECT_EQ(Sum8(header), 0);
  if (c.attributes & kAttribChecksum) {
    // The sum covers the body without the header: a body summing to 0x30 needs 0xD0 here.
    EXPECT_EQ(static_cast<uint8_t>(file[17] + Sum8(body)), 0) << "file checksum makes the data sum to zero";
  } else {
    EXPECT_EQ(file[17], kUncheckedFileChecksum);
  }
  // Construction, header valid and data valid programmed, nothing else.
  EXPECT_EQ(file[23], c.erasePolarity ? 0xF8 : 0x07);
  EXPECT_TRUE(std::equal(body.begin(), body.end(), file.begin() + kFileHeaderSize));
}

// Mm has no body, so its file is a bare header. Checked takes the checksum branch with an odd
// length, and PolarityZero expects the uncomplemented state.
INSTANTIATE_TEST_SUITE_P(Files, FileHeaderTest,
                         ::testing::Values(FileCase{"Peim", FileType::Peim, 0x14, 37, true},
                                           FileCase{"Driver", FileType::Driver, 0, 4096, true},
                                           FileCase{"Mm", FileType::Mm, 0, 0, true},
                                           FileCase{"Checked", FileType::Driver, kAttribChecksum, 301, true},
                                           FileCase{"PolarityZero", FileType::Peim, 0, 8, false}),
                         [](const auto& info) { return info.param.what; });

// The limit counts the header. A body one byte over it is refused, while a file of exactly the
// limit still fits its size in three bytes.
TEST(FileHeader, SizeNeedingTheLargeHeaderIsRefused) {
  const Bytes body(kMaxFileSize - kFileHeaderSize + 1);
  EXPECT_THROW(BuildFile({kName, FileType::Driver, 0, true}, body), PackError);
  const Bytes largest(kMaxFileSize - kFileHeaderSize);
  EXPECT_EQ(Size24(BuildFile({kName, FileType::Driver, 0, true}, largest), 20), kMaxFileSize);
}

TEST(PadFile, HeaderIsValidAndBodyErased) {
  const Bytes pad = BuildPadFile(40, true);
  ASSERT_EQ(pad.size(), 40u);
  EXPECT_EQ(pad[18], 0xF0);
  EXPECT_EQ(Size24(pad, 20), 40u);
  // Subtracting bytes 17 and 23 gives the sum as if both were zero, with no copy needed. The cast
  // brings a negative result back to modulo 256.
  EXPECT_EQ(static_cast<uint8_t>(Sum8(std::span(pad).first(kFileHeaderSize)) - pad[17] - pad[23]), 0);
  for (size_t i = kFileHeaderSize; i < pad.size(); ++i) EXPECT_EQ(pad[i], 0xFF) << i;
  // The requested size includes the header, so a bare header is the smallest pad file and anything
  // shorter is refused.
  EXPECT_EQ(BuildPadFile(kFileHeaderSize, true).size(), kFileHeaderSize);
  EXPECT_THROW(BuildPadFile(kFileHeaderSize - 8, true), PackError);
}

// Walks the sections by their size fields, as a core does.
std::vector<std::pair<SectionType, size_t>> WalkSections(const Bytes& body) {
  std::vector<std::pair<SectionType, size_t>> sections;  // type, payload offset
  size_t offset = 0;
  while (offset < body.size()) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(offset % kSectionAlignment, 0u);
    const uint32_t size = Size24(body, offset);
    EXPECT_GE(size, kSectionHeaderSize);
    sections.emplace_back(static_cast<SectionType>(body[offset + 3]), offset + kSectionHeaderSize);
    // The stored size leaves out the padding, so it is rounded here: a section of 6 bytes at 0
    // puts the next header at 8.
    offset = AlignUp(offset + size, kSectionAlignment);
  }
  // A last section whose size ran past the body would leave the offset beyond this rounded end.
  EXPECT_EQ(offset, AlignUp(body.size(), kSectionAlignment)) << "the last section ends the body";
  return sections;
}

// The first section takes 4 + 2 = 6 bytes and is padded to 8, so the second payload is at 12. That
// section takes 4 + 5 = 9 bytes, ends at 17 and is padded to 20, which puts the third payload at
// 24.
TEST(FileBody, SectionsStartOnFourBytesAndCarryTheirSizes) {
  FileBody body;
  body.add(SectionType::PeiDepex, Bytes{0x06, 0x08});
  body.add(SectionType::Pe32, Bytes(5, 0xCC));
  body.add(SectionType::UserInterface, UserInterfacePayload("X"));
  const auto sections = WalkSections(body.bytes());
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0], std::make_pair(SectionType::PeiDepex, size_t{4}));
  EXPECT_EQ(sections[1], std::make_pair(SectionType::Pe32, size_t{12}));
  EXPECT_EQ(sections[2], std::make_pair(SectionType::UserInterface, size_t{24}));
  EXPECT_EQ(Size24(body.bytes(), 8), 9u) << "the size counts header and payload, not the padding";
}

struct AlignedCase {
  size_t before;  // payload bytes of the section before
  uint32_t alignment;
};

class AlignedSectionTest : public ::testing::TestWithParam<AlignedCase> {};

TEST_P(AlignedSectionTest, PayloadLandsOnTheAlignmentAfterARawSection) {
  const AlignedCase& c = GetParam();
  FileBody body;
  body.add(SectionType::MmDepex, Bytes(c.before, 0x02));
  body.addAligned(SectionType::Pe32, Bytes(10, 0xAB), c.alignment);
  EXPECT_EQ(body.lastPayloadOffset() % c.alignment, 0u);
  // The right side is the earliest payload offset without filler, plus one alignment. Together
  // with the check above this leaves a single possible offset.
  EXPECT_LT(body.lastPayloadOffset(), AlignUp(c.before + 4, 4) + 4 + c.alignment) << "no more room than needed";
  const auto sections = WalkSections(body.bytes());
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(sections.back(), std::make_pair(SectionType::Pe32, body.lastPayloadOffset()));
  // Whatever lies between the first and last section must be Raw filler. Writing i + 1 < size
  // avoids subtracting from an unsigned count.
  for (size_t i = 1; i + 1 < sections.size(); ++i) EXPECT_EQ(sections[i].first, SectionType::Raw);
}

// With 120 bytes before, the next header is at 124 and the payload falls on 128 without filler.
// With 124 it would fall on 132, so it moves to 256. With 2 bytes and alignment 16 the gap is 4
// bytes, just a bare Raw header.
INSTANTIATE_TEST_SUITE_P(Alignments, AlignedSectionTest,
                         ::testing::Values(AlignedCase{2, 128}, AlignedCase{90, 128}, AlignedCase{120, 128},
                                           AlignedCase{124, 128}, AlignedCase{2, 16}, AlignedCase{8, 16},
                                           AlignedCase{2, 4}, AlignedCase{2, 4096}));

// StatableDataAlignment rounds up to a value the attribute can express, so 32 becomes 128.
// DataAlignmentAttribute does not round and refuses 32, so a caller has to round first. The code
// sits from bit 3 upwards: 128 is 2 << 3 = 0x10 and 65536 is 7 << 3 = 0x38.
TEST(DataAlignment, SmallestStatableAlignmentAndItsBits) {
  EXPECT_EQ(StatableDataAlignment(1), 1u);
  EXPECT_EQ(StatableDataAlignment(16), 16u);
  EXPECT_EQ(StatableDataAlignment(32), 128u);
  EXPECT_EQ(StatableDataAlignment(4096), 4096u);
  EXPECT_EQ(StatableDataAlignment(65536), 65536u);
  EXPECT_THROW(StatableDataAlignment(65537), PackError);
  EXPECT_EQ(DataAlignmentAttribute(1), 0x00);
  EXPECT_EQ(DataAlignmentAttribute(128), 0x10);
  EXPECT_EQ(DataAlignmentAttribute(4096), 0x28);
  EXPECT_EQ(DataAlignmentAttribute(65536), 0x38);
  EXPECT_THROW(DataAlignmentAttribute(32), PackError);
}

// Two bytes per character, low byte first, so three characters and the terminator take 8 bytes. An
// empty name still has its terminator.
TEST(UserInterface, NameInUcs2WithTerminator) {
  EXPECT_EQ(UserInterfacePayload("Pei"), (Bytes{'P', 0, 'e', 0, 'i', 0, 0, 0}));
  EXPECT_EQ(UserInterfacePayload(""), (Bytes{0, 0}));
}

TEST(Depex, TrueWhenNothingIsRequired) { EXPECT_EQ(DepexAllOf({}), (Bytes{0x06, 0x08})); }

// The expression is postfix: an AND follows each operand but the first, giving a, b AND, a AND.
// The repeated GUID is pushed again, not merged. Each push takes 1 + 16 bytes, so the total is 3 *
// 17 + 2 + 1 = 54.
TEST(Depex, EveryProtocolPushedAndJoinedByAnd) {
  const efi::EFI_GUID a = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  const efi::EFI_GUID b = {0xA0A1A2A3, 0xB0B1, 0xC0C1, {0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}};
  const efi::EFI_GUID list[] = {a, b, a};
  const Bytes expression = DepexAllOf(list);
  Bytes expected;
  for (const auto& [guid, joined] : {std::pair{a, false}, std::pair{b, true}, std::pair{a, true}}) {
    expected.push_back(0x02);
    PutGuid(expected, guid);
    if (joined) expected.push_back(0x03);
  }
  expected.push_back(0x08);
  EXPECT_EQ(expression, expected);
  EXPECT_EQ(expression.size(), 3 * 17 + 2 + 1u);
}

}  // namespace
