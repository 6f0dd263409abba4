/*
 * Checks sim::PeImage from parsing through placing in memory to relocating, mostly on small PE
 * files assembled here byte by byte. A PeTestImage describes the layout, PeAssemble turns it into
 * file bytes, and PePlaced copies the parsed image to its in-memory form, which has to happen
 * before relocate is called on it. ExpectMovedBy then compares memory before and after a move.
 * Malformed files come from spoiling single fields of the assembled sample, so those cases depend
 * on its exact offsets. The last suite does the same walk over the linked board images and checks
 * them against their symbol files.
 */
#include "sim/images/pe_image.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/images/image_symbols.h"

namespace {

// A small image assembled here: headers, the given sections at 0x1000 apart
// and, when there are relocation blocks, a .reloc section after them.
constexpr uint32_t kPeAt = 0x40;
// The COFF header follows the four-byte PE signature.
constexpr uint32_t kCoffAt = kPeAt + 4;
// The COFF header is 20 bytes long, so the optional header starts at 0x58.
constexpr uint32_t kOptionalAt = kCoffAt + 20;
// All headers have to fit in here. For PE32+ the section table starts at 0x58 + 240 = 0x148 and
// takes 40 bytes a section, which leaves room for four sections, .reloc included.
constexpr uint32_t kHeaderBytes = 0x200;
// Serves both as section alignment and as the distance between sections, so no section may hold
// more than 0x1000 bytes.
constexpr uint32_t kPage = 0x1000;

// The number of bytes becomes the section's size in memory; its size in the file is that number
// rounded up to 0x200.
struct PeTestSection {
  std::string name;
  std::vector<uint8_t> bytes;
  uint32_t characteristics;
};

// One base relocation block: entries hold offsets of 12 bits within its page. The number of
// entries should be even, so that the next block starts on a multiple of four bytes.
struct PeTestBlock {
  uint32_t page;
  std::vector<uint16_t> entries;  // type << 12 | offset
};

struct PeTestImage {
  bool is64 = true;
  uint64_t base = 0x140000000;
  std::vector<PeTestSection> sections;
  std::vector<PeTestBlock> relocations;
};

// Writes the value low byte first and grows the vector when the field reaches past its end.
// Writing 0x8664 in two bytes stores 64 86.
void PeWrite(std::vector<uint8_t>& bytes, size_t at, uint64_t value, int width) {
  if (bytes.size() < at + width) bytes.resize(at + width);
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}
// The reverse of PeWrite, from the highest byte down. It does not check the range, so at + width
// must lie within the bytes.
uint64_t PeRead(std::span<const uint8_t> bytes, size_t at, int width) {
  uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + i];
  return value;
}

// The fixed fields take 112 bytes in PE32+ and 96 in PE32, followed by 16 data directories of 8
// bytes each: 240 or 224 in all.
uint32_t PeOptionalSize(bool is64) { return (is64 ? 112 : 96) + 16 * 8; }
uint32_t PeSectionTableAt(bool is64) { return kOptionalAt + PeOptionalSize(is64); }

// Takes the layout by value because it appends the .reloc section to its own copy. Sections get
// their rva from their position in the list, the first one at 0x1000, so .reloc always comes last.
std::vector<uint8_t> PeAssemble(PeTestImage layout) {
  if (!layout.relocations.empty()) {
    std::vector<uint8_t> blocks;
    for (const PeTestBlock& block : layout.relocations) {
      const size_t at = blocks.size();
      PeWrite(blocks, at, block.page, 4);
      // The size of a block counts its own 8-byte header, so a block of two entries says 12.
      PeWrite(blocks, at + 4, 8 + 2 * block.entries.size(), 4);
      for (size_t i = 0; i < block.entries.size(); ++i) PeWrite(blocks, at + 8 + 2 * i, block.entries[i], 2);
    }
    layout.sections.push_back({".reloc", blocks, 0x42000040});
  }
  // Starts as zeroed headers only; the loop below appends each section's data behind them.
  std::vector<uint8_t> file(kHeaderBytes);
  file[0] = 'M';
  file[1] = 'Z';
  // The field at 0x3C of the DOS header holds the offset of the PE signature.
  PeWrite(file, 0x3C, kPeAt, 4);
  std::memcpy(&file[kPeAt], "PE\0\0", 4);
  PeWrite(file, kCoffAt, layout.is64 ? 0x8664 : 0x14C, 2);
  PeWrite(file, kCoffAt + 2, layout.sections.size(), 2);
  PeWrite(file, kCoffAt + 16, PeOptionalSize(layout.is64), 2);
  const uint32_t o = kOptionalAt;
  PeWrite(file, o, layout.is64 ? 0x20B : 0x10B, 2);
  // The entry point lies 0x10 bytes into the first section, so a layout needs at least one section
  // to parse as an image with a valid entry.
  PeWrite(file, o + 16, kPage + 0x10, 4);  // entry point
  // PE32+ has the image base as 8 bytes at offset 24. PE32 has another field there and keeps its
  // 4-byte base at 28.
  PeWrite(file, o + (layout.is64 ? 24 : 28), layout.base, layout.is64 ? 8 : 4);
  PeWrite(file, o + 32, kPage, 4);
  PeWrite(file, o + 36, 0x200, 4);
  // One page for the headers and one for each section: with .text, .data and .reloc that is
  // 0x4000.
  PeWrite(file, o + 56, kPage * (1 + layout.sections.size()), 4);  // size of image
  PeWrite(file, o + 60, kHeaderBytes, 4);
  PeWrite(file, o + 68, 11, 2);  // subsystem: boot-service driver
  const uint32_t directories = o + (layout.is64 ? 112 : 96);
  // The count of data directories is the last field before the directories themselves.
  PeWrite(file, directories - 4, 16, 4);
  uint32_t table = PeSectionTableAt(layout.is64);
  for (size_t index = 0; index < layout.sections.size(); ++index) {
    const PeTestSection& section = layout.sections[index];
    const uint32_t rva = kPage * static_cast<uint32_t>(index + 1);
    // The raw data starts where the file ends so far, which the padding below keeps at a multiple
    // of 0x200.
    const uint32_t raw = static_cast<uint32_t>(file.size());
    // Rounds up to the file alignment of 0x200: 0x40 bytes of code take 0x200 in the file, and an
    // empty section takes none.
    const uint32_t rawSize = (static_cast<uint32_t>(section.bytes.size()) + 0x1FF) & ~0x1FFu;
    const uint32_t entry = table + 40 * static_cast<uint32_t>(index);
    // The name field is 8 bytes, zero padded, with no terminator when all 8 are used; longer names
    // are cut.
    std::memcpy(&file[entry], section.name.data(), std::min<size_t>(8, section.name.size()));
    PeWrite(file, entry + 8, section.bytes.size(), 4);
    PeWrite(file, entry + 12, rva, 4);
    PeWrite(file, entry + 16, rawSize, 4);
    PeWrite(file, entry + 20, raw, 4);
    PeWrite(file, entry + 36, section.characteristics, 4);
    file.insert(file.end(), section.bytes.begin(), section.bytes.end());
    file.resize(raw + rawSize);
    // Directory 5 is the base relocation table. Its size is that of the blocks alone, without the
    // file padding, so that the zeros behind them are not read as a further block.
    if (section.name == ".reloc") {
      PeWrite(file, directories + 8 * 5, rva, 4);
      PeWrite(file, directories + 8 * 5 + 4, section.bytes.size(), 4);
    }
  }
  return file;
}

constexpr uint32_t kText = 0x60000020;  // code, executable, readable
constexpr uint32_t kData = 0xC0000040;  // initialised data, readable, writable

// .text at 0x1000, .data at 0x2000 holding pointers into the image, .reloc at 0x3000.
PeTestImage PeSample(bool is64) {
  PeTestImage layout;
  layout.is64 = is64;
  layout.base = is64 ? 0x140000000 : 0x400000;
  std::vector<uint8_t> code(0x40);
  // Each byte of code differs from the others, so code copied to a wrong offset shows up in a
  // comparison.
  for (size_t i = 0; i < code.size(); ++i) code[i] = static_cast<uint8_t>(0x90 + i);
  // The filler is not zero, so the bytes between the pointers can be told from cleared memory.
  std::vector<uint8_t> data(0x30, 0xA5);
  const int width = is64 ? 8 : 4;
  // Three pointers 0x10 apart: to the entry point, to an address near the end of the .data page
  // and to the image base itself. Each holds the address valid at the preferred base, which is
  // what relocation has to correct.
  PeWrite(data, 0x00, layout.base + 0x1010, width);
  PeWrite(data, 0x10, layout.base + 0x2FF0, width);
  PeWrite(data, 0x20, layout.base, width);
  layout.sections = {{".text", code, kText}, {".data", data, kData}};
  // The relocation types: 10 is DIR64, an 8-byte word, and 3 is HIGHLOW, a 4-byte word.
  const uint16_t type = is64 ? 10 : 3;
  // Two blocks of one page; the second padded to a multiple of four bytes by an ABSOLUTE entry.
  layout.relocations = {{0x2000, {static_cast<uint16_t>(type << 12 | 0x00), static_cast<uint16_t>(type << 12 | 0x10)}},
                      {0x2000, {static_cast<uint16_t>(type << 12 | 0x20), 0x0000}}};
  return layout;
}

std::vector<uint8_t> PePlaced(const sim::PeImage& image) {
  // Filled with 0xCC first, so that a zero found afterwards was written by placeAt and is not left
  // over from the allocation.
  std::vector<uint8_t> memory(image.sizeOfImage(), 0xCC);
  image.placeAt(memory);
  return memory;
}

// Every relocated word moved by exactly the difference of the bases; every
// other byte is as placed.
void ExpectMovedBy(const sim::PeImage& image, std::span<const uint8_t> before, std::span<const uint8_t> after,
                   uint64_t delta) {
  std::vector<bool> relocated(before.size());
  // Each word as wide as its relocation says: a PE32+ image may carry HIGHLOW entries too.
  for (const sim::PeRelocation& relocation : image.relocations()) {
    const uint32_t rva = relocation.rva;
    const int width = relocation.type == static_cast<uint8_t>(sim::PeRelocationType::Dir64) ? 8 : 4;
    // The delta is unsigned, and a move downwards wraps around. From 0x400000 to 0x10000 it is
    // 2^64 - 0x3F0000, and the mask cuts the sum back to the width of the word, giving the right
    // 32-bit address.
    const uint64_t mask = width == 8 ? ~0ull : 0xFFFFFFFFull;
    EXPECT_EQ(PeRead(after, rva, width), (PeRead(before, rva, width) + delta) & mask) << std::hex << "at 0x" << rva;
    for (int i = 0; i < width; ++i) relocated[rva + i] = true;
  }
  // Counted rather than checked byte by byte, so a wrong relocation gives one failure and not
  // thousands.
  size_t changed = 0;
  for (size_t i = 0; i < before.size(); ++i) {
    if (!relocated[i] && before[i] != after[i]) ++changed;
  }
  EXPECT_EQ(changed, 0u) << "bytes changed outside the relocated words";
}

// Run for both formats, as the header fields differ in width and position. The expected numbers
// follow from PeAssemble: the headers end at 0x200, .text fills 0x200 to 0x3FF of the file, and
// .data begins at 0x400.
TEST(PeImage, ReadsHeadersAndSections) {
  for (bool is64 : {false, true}) {
    SCOPED_TRACE(is64 ? "PE32+" : "PE32");
    const sim::PeImage image = sim::PeImage::Parse(PeAssemble(PeSample(is64)));
    EXPECT_EQ(image.is64(), is64);
    EXPECT_EQ(image.machine(), is64 ? 0x8664 : 0x14C);
    EXPECT_EQ(image.preferredBase(), is64 ? 0x140000000u : 0x400000u);
    EXPECT_EQ(image.subsystem(), 11);
    EXPECT_EQ(image.entryRva(), 0x1010u);
    EXPECT_EQ(image.sizeOfImage(), 0x4000u);
    EXPECT_EQ(image.sizeOfHeaders(), 0x200u);
    ASSERT_EQ(image.sections().size(), 3u);
    const sim::PeSection& text = image.sections()[0];
    const sim::PeSection& data = image.sections()[1];
    EXPECT_EQ(text.name, ".text");
    EXPECT_EQ(data.name, ".data");
    EXPECT_EQ(image.sections()[2].name, ".reloc");
    EXPECT_EQ(text.rva, 0x1000u);
    EXPECT_EQ(text.virtualSize, 0x40u);
    EXPECT_EQ(text.rawOffset, 0x200u);
    EXPECT_EQ(text.rawSize, 0x200u);
    EXPECT_EQ(data.rawOffset, 0x400u);
    EXPECT_TRUE(text.executable());
    EXPECT_FALSE(text.writable());
    EXPECT_FALSE(data.executable());
    EXPECT_TRUE(data.writable());
    // The fourth entry of the sample is ABSOLUTE padding and is not among the targets.
    EXPECT_EQ(image.relocationTargets(), (std::vector<uint32_t>{0x2000, 0x2010, 0x2020}));
  }
}

TEST(PeImage, PlacesHeadersAndSectionsAtTheirRvasAndZeroesTheRest) {
  const sim::PeImage image = sim::PeImage::Parse(PeAssemble(PeSample(true)));
  const std::vector<uint8_t> memory = PePlaced(image);
  const auto& file = image.file();
  // The headers stay at offset 0, while .text moves from 0x200 in the file to 0x1000 in memory and
  // .data from 0x400 to 0x2000.
  EXPECT_TRUE(std::equal(file.begin(), file.begin() + 0x200, memory.begin()));
  EXPECT_TRUE(std::equal(file.begin() + 0x200, file.begin() + 0x240, memory.begin() + 0x1000));
  EXPECT_TRUE(std::equal(file.begin() + 0x400, file.begin() + 0x430, memory.begin() + 0x2000));
  // Past each section's size in memory (its raw data is longer) and between sections.
  for (uint32_t rva : {0x200u, 0xFFFu, 0x1040u, 0x1FFFu, 0x2030u, 0x3FFFu}) {
    EXPECT_EQ(memory[rva], 0) << std::hex << rva;
  }
  // One byte too small is enough to be refused.
  std::vector<uint8_t> small(image.sizeOfImage() - 1);
  EXPECT_THROW(image.placeAt(small), std::runtime_error);
}

// One new base to move the sample to, which for PE32 must keep the image below 4 GiB.
struct PeMoveCase {
  const char* what;
  bool is64;
  uint64_t base;
};

TEST(PeImage, RelocatesEachWordByTheDifferenceOfTheBases) {
  const PeMoveCase cases[] = {
      {"HIGHLOW up", false, 0x10000000},
      {"HIGHLOW down", false, 0x10000},
      {"HIGHLOW to the top of the 4 GiB", false, 0xFFFE0100},
      {"DIR64 up, across 32 bits", true, 0x7FF712340000},
      {"DIR64 down", true, 0x200000},
      {"DIR64 at the preferred base", true, 0x140000000},
  };
  for (const PeMoveCase& test : cases) {
    SCOPED_TRACE(test.what);
    const sim::PeImage image = sim::PeImage::Parse(PeAssemble(PeSample(test.is64)));
    const std::vector<uint8_t> before = PePlaced(image);
    std::vector<uint8_t> after = before;
    // The count is of relocations applied, not of words that changed: at the preferred base the
    // delta is 0 and it is still 3.
    EXPECT_EQ(image.relocate(after, test.base), 3u);  // the ABSOLUTE padding does not count
    ExpectMovedBy(image, before, after, test.base - image.preferredBase());
    // The first pointer now points at the entry point at the new base.
    EXPECT_EQ(PeRead(after, 0x2000, test.is64 ? 8 : 4), test.base + 0x1010);
  }
}

// One more relocation added to the sample. The image ends at 0x4000, so a DIR64 at 0x3FF8 just
// fits, while one at 0x3FFC would need four bytes beyond the end.
struct PeTargetCase {
  const char* what;
  uint16_t entry;  // in the block of page 0x3000, the last page of the image
  bool throws;
};

TEST(PeImage, RefusesRelocationsOfOtherTypesOrOutsideTheImage) {
  const PeTargetCase cases[] = {
      {"DIR64 in the last 8 bytes", 10 << 12 | 0xFF8, false},
      {"DIR64 over the end", 10 << 12 | 0xFFC, true},
      {"HIGHLOW in the last 4 bytes", 3 << 12 | 0xFFC, false},
      {"HIGHLOW over the end", 3 << 12 | 0xFFE, true},
      {"HIGH, a type this loader does not apply", 1 << 12 | 0x000, true},
      {"DIR64 of the next page", 10 << 12 | 0x000, true},
  };
  for (const PeTargetCase& test : cases) {
    SCOPED_TRACE(test.what);
    PeTestImage layout = PeSample(true);
    // The page is chosen by the words "next page" in the case's description, so rewording that
    // case would put its relocation back inside the image.
    const bool nextPage = std::string(test.what).find("next page") != std::string::npos;
    // The second entry is ABSOLUTE padding that brings the block to 12 bytes.
    layout.relocations.push_back({nextPage ? 0x4000u : 0x3000u, {test.entry, 0}});
    // Parsing accepts these images: a bad target is found only when the relocations are applied or
    // listed.
    const sim::PeImage image = sim::PeImage::Parse(PeAssemble(layout));
    const std::vector<uint8_t> before = PePlaced(image);
    std::vector<uint8_t> after = before;
    if (test.throws) {
      EXPECT_THROW(image.relocate(after, 0x180000000), std::runtime_error);
      // The sample's three good relocations come before the refused one, so this holds only if all
      // of them are checked before the first word is written.
      EXPECT_EQ(after, before) << "a refused relocation changed the image";
      EXPECT_THROW(image.relocationTargets(), std::runtime_error);
    } else {
      // The three relocations of the sample and the added one.
      EXPECT_EQ(image.relocate(after, 0x180000000), 4u);
      ExpectMovedBy(image, before, after, 0x180000000 - 0x140000000);
    }
  }
}

TEST(PeImage, ARelocationOfAPe32ImageAbove4GiBIsRefused) {
  const sim::PeImage image = sim::PeImage::Parse(PeAssemble(PeSample(false)));
  std::vector<uint8_t> memory = PePlaced(image);
  // 0x100000000 is the first base that a 32-bit word can no longer hold.
  EXPECT_THROW(image.relocate(memory, 0x100000000), std::runtime_error);
}

// A fault, made by editing the bytes of a well-formed file in place, and a part of the message it
// must lead to.
struct PeFaultCase {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> spoil;
  const char* message;
};

TEST(PeImage, RefusesMalformedImagesNamingTheFault) {
  // The cases assume the PE32+ sample. In its section table, 40 bytes an entry, table + 40 is
  // .data and table + 80 is .reloc; in an entry, 12 is the offset of the rva and 20 that of the
  // file position.
  const uint32_t table = PeSectionTableAt(true);
  const uint32_t relocDirectory = kOptionalAt + 112 + 8 * 5;
  // Several values pass one check in order to fail the next. A relocation directory at 0x2100 is
  // inside the image but behind the 0x30 bytes of .data, and one at 0x3FF0 runs 8 bytes past the
  // end at 0x4000. The block size is found through the file position of .reloc, 4 bytes into the
  // block: 6 is less than the block's header and 0x100 more than the directory's 24 bytes.
  const PeFaultCase cases[] = {
      {"no MZ", [](auto& f) { f[1] = 'X'; }, "no MZ"},
      {"shorter than a DOS header", [](auto& f) { f.resize(0x3F); }, "no MZ"},
      {"no PE signature", [](auto& f) { f[kPeAt + 2] = 1; }, "no PE signature"},
      {"PE header past the end", [](auto& f) { PeWrite(f, 0x3C, 0xFFFFFFFE, 4); }, "no PE signature"},
      {"unknown machine", [](auto& f) { PeWrite(f, kCoffAt, 0xAA64, 2); }, "unknown machine 0xAA64"},
      {"unknown magic", [](auto& f) { PeWrite(f, kOptionalAt, 0x107, 2); }, "magic 0x107"},
      {"PE32 magic on an x64 image", [](auto& f) { PeWrite(f, kOptionalAt, 0x10B, 2); }, "does not suit"},
      {"optional header too short", [](auto& f) { PeWrite(f, kCoffAt + 16, 100, 2); }, "truncated optional header"},
      {"headers cut off", [](auto& f) { f.resize(0x180); }, "truncated headers"},
      {"section table past the end", [](auto& f) { PeWrite(f, kCoffAt + 2, 0xFFFF, 2); }, "truncated section table"},
      {"section raw data past the end", [table](auto& f) { PeWrite(f, table + 40 + 20, 0xFFFFFF00, 4); },
       "section .data outside the file"},
      {"section beyond the image", [table](auto& f) { PeWrite(f, table + 40 + 12, 0x3FF0, 4); },
       "section .data outside the image"},
      {"entry point beyond the image", [](auto& f) { PeWrite(f, kOptionalAt + 16, 0x4000, 4); }, "entry point"},
      {"relocation directory beyond the image", [=](auto& f) { PeWrite(f, relocDirectory, 0x3FF0, 4); },
       "relocation directory outside the image"},
      {"relocation directory in no section's data", [=](auto& f) { PeWrite(f, relocDirectory, 0x2100, 4); },
       "relocation directory outside the file"},
      {"relocation block shorter than its header",
       [table](auto& f) { PeWrite(f, PeRead(f, table + 80 + 20, 4) + 4, 6, 4); }, "bad size"},
      {"relocation block longer than the directory",
       [table](auto& f) { PeWrite(f, PeRead(f, table + 80 + 20, 4) + 4, 0x100, 4); }, "bad size"},
  };
  // The sample itself parses: each fault below is what breaks it.
  ASSERT_NO_THROW(sim::PeImage::Parse(PeAssemble(PeSample(true))));
  for (const PeFaultCase& test : cases) {
    SCOPED_TRACE(test.what);
    // Assembled anew for each case, so that faults do not add up.
    std::vector<uint8_t> file = PeAssemble(PeSample(true));
    test.spoil(file);
    try {
      sim::PeImage::Parse(file);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos) << error.what();
    }
  }
}

TEST(PeImage, LoadNamesAMissingFile) {
  try {
    sim::PeImage::Load("/nonexistent/Board.efi");
    ADD_FAILURE() << "loaded";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent/Board.efi"), std::string::npos) << error.what();
  }
}

// The images the build links, when it builds them.
struct PeRealImage {
  const char* path;  // under the build's efi folder
  uint16_t machine;
  const char* entry;
  uint64_t base;  // where the test runs it
};

// GoogleTest finds this overload by the type of its argument, so it must stay in the same
// namespace as PeRealImage. Failures then show the path instead of the bytes of the struct.
void PrintTo(const PeRealImage& real, std::ostream* out) { *out << real.path; }

class RealImage : public testing::TestWithParam<PeRealImage> {};

TEST_P(RealImage, ParsesRelocatesAndIsNamedByItsSymbols) {
  const std::string folder = BOARD_EFI_DIR;
  // An empty folder means there is nothing to load, and the case is reported as skipped, not as
  // passed.
  if (folder.empty()) GTEST_SKIP() << "the build makes no target images";
  const PeRealImage& real = GetParam();
  const sim::PeImage image = sim::PeImage::Load(folder + "/" + real.path);
  EXPECT_EQ(image.machine(), real.machine);
  EXPECT_EQ(image.is64(), real.machine == sim::PeImage::kMachineX64);
  EXPECT_EQ(image.subsystem(), 11);

  const std::vector<uint8_t> before = PePlaced(image);
  std::vector<uint8_t> after = before;
  const size_t applied = image.relocate(after, real.base);
  EXPECT_GT(applied, 0u);
  // What relocate applied and what relocationTargets lists must agree, so neither may count
  // padding or leave out a type the other handles.
  EXPECT_EQ(applied, image.relocationTargets().size());
  ExpectMovedBy(image, before, after, real.base - image.preferredBase());

  // The symbol file lies beside the image, under the image's name with .symbols.json added.
  const sim::ImageSymbols symbols = sim::ImageSymbols::Load(folder + "/" + real.path + ".symbols.json");
  EXPECT_EQ(symbols.is64(), image.is64());
  EXPECT_EQ(symbols.preferredBase(), image.preferredBase());
  // Ties the two files together: the entry address from the PE header must fall in a function of
  // the symbol file, and the checks below require it to be that function's first byte and the
  // first root.
  const sim::ImageFunction* entry = symbols.functionAt(image.entryRva());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->name, real.entry);
  EXPECT_EQ(entry->rva, image.entryRva());
  ASSERT_FALSE(symbols.roots().empty());
  EXPECT_EQ(symbols.roots()[0].name, real.entry);
  EXPECT_EQ(symbols.roots()[0].rva, image.entryRva());
  // Every function lies in an executable section.
  for (const sim::ImageFunction& function : symbols.functions()) {
    // The end of a function is exclusive, so it may equal the end of its section.
    const bool inCode = std::any_of(image.sections().begin(), image.sections().end(), [&](const sim::PeSection& s) {
      return s.executable() && function.rva >= s.rva && function.end <= s.rva + s.virtualSize;
    });
    EXPECT_TRUE(inCode) << function.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Board, RealImage,
                         testing::Values(PeRealImage{"x64/BoardDxe.efi", 0x8664, "BoardDxeEntryPoint", 0x7FFE0000},
                                         PeRealImage{"x64/BoardSmm.efi", 0x8664, "BoardSmmModuleEntry", 0x7B000000},
                                         PeRealImage{"ia32/BoardPei.efi", 0x14C, "BoardPeiEntry", 0xFFFE0100}),
                         [](const testing::TestParamInfo<PeRealImage>& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // folder and the extension are cut off: "x64/BoardDxe.efi" becomes
                           // "BoardDxe". With the folder gone, the file names themselves have to
                           // differ from one another.
                           std::string name = info.param.path;
                           name = name.substr(name.find('/') + 1);
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
