// SPI flash parts: JEDEC id bytes and the SFDP space built from a part's
// facts, decoded here from the SFDP layout alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/devices/spi_flash_part.h"

namespace {

using sim::SpiFlashPart;
using sim::SpiFlashPartConfig;

// The buffer gets its full size before the call because readSfdp writes through a raw pointer. A
// range may start or end beyond the space the part holds; the tests below count on those bytes
// arriving as 0xFF, not on a shorter result.
std::vector<uint8_t> Sfdp(const SpiFlashPart& part, uint32_t address, uint32_t count) {
  std::vector<uint8_t> bytes(count);
  part.readSfdp(address, count, bytes.data());
  return bytes;
}

// Least significant byte first: 53 46 44 50 becomes 0x50444653. Each byte is widened to 32 bits
// before its shift, so a byte of 0x80 or more cannot reach the sign bit of an int. The caller must
// supply four bytes from offset on; nothing here checks.
uint32_t Dword(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
         uint32_t(bytes[offset + 3]) << 24;
}

// The basic flash parameter table as a reader finds it: header, first
// parameter header, then the table at its pointer.
struct BasicTable {
  uint8_t headerMinor, headerMajor, headerCount, accessProtocol;
  uint8_t idLow, idHigh, tableMinor, tableMajor, lengthWords;
  uint32_t pointer;
  std::vector<uint32_t> words;  // words[0] is the first dword
};

// Reads in two steps: the first 16 bytes hold the SFDP header and the first parameter header, and
// the pointer and length found there decide the second read. A wrong signature is reported but
// does not stop the parse, so callers check words.size() before they index.
BasicTable ReadBasicTable(const SpiFlashPart& part) {
  const std::vector<uint8_t> head = Sfdp(part, 0, 16);
  EXPECT_EQ(Dword(head, 0), 0x50444653u);  // "SFDP"
  // The values follow the field order of BasicTable, not the order of the bytes: the id's high
  // byte sits at 15, far from its low byte at 8, and each minor revision comes before its major.
  // Nearly all fields are uint8_t, so reordering the struct would still compile and mix them up.
  BasicTable t{head[4], head[5], head[6], head[7], head[8], head[15], head[9], head[10], head[11],
               uint32_t(head[12]) | uint32_t(head[13]) << 8 | uint32_t(head[14]) << 16, {}};
  // The length counts dwords, so 9 words ask for 36 bytes.
  const std::vector<uint8_t> table = Sfdp(part, t.pointer, t.lengthWords * 4u);
  for (size_t i = 0; i < t.lengthWords; ++i) t.words.push_back(Dword(table, i * 4));
  return t;
}

struct PartCase {
  const char* name;
  SpiFlashPartConfig config;
  // 1 where the part has a 4 KiB erase, 3 where it has none.
  uint32_t eraseSizes;     // dword 1 bits 1:0
  // Set in the cases that program 256 or 512 bytes at a time, clear in the one that programs
  // single bytes.
  bool largeWrites;        // bit 2
  bool volatileBits;       // bit 3
  // 0xFF when the part has no 4 KiB erase.
  uint8_t erase4k;         // bits 15:8
  uint32_t addressBytes;   // bits 18:17
  // Up to 2 Gbit this is the size in bits minus one: 16 MiB is 0x8000000 bits, stated as
  // 0x07FFFFFF. Above that, bit 31 is set and the rest is the power of two: 4 Gbit is 2^32 bits,
  // stated as 0x80000020.
  uint32_t density;        // dword 2
  // The exponent is the low byte and the instruction the high one: 0x200C is instruction 0x20
  // erasing 2^12 bytes, 0xD810 is 0xD8 erasing 2^16.
  uint32_t eraseType1;     // dword 8 bits 15:0: size exponent, instruction
};

// Fields not named here keep their defaults, among them the SFDP layout, so a part made this way
// has the nine-word table until a test changes the revision.
SpiFlashPartConfig Part(const char* name, std::vector<uint8_t> id, uint64_t size, std::optional<uint8_t> erase4k,
                        uint32_t granularity, bool nonVolatile) {
  SpiFlashPartConfig c;
  c.name = name;
  c.jedecId = std::move(id);
  c.size = size;
  c.erase4kOpcode = erase4k;
  c.programGranularity = granularity;
  c.nonVolatileProtection = nonVolatile;
  return c;
}

class SpiFlashSfdpTest : public ::testing::TestWithParam<PartCase> {};

TEST_P(SpiFlashSfdpTest, TheBasicTableStatesThePartsFacts) {
  const PartCase& c = GetParam();
  const SpiFlashPart part(c.config);
  const BasicTable t = ReadBasicTable(part);
  EXPECT_EQ(t.headerMajor, 1);
  EXPECT_EQ(t.headerMinor, 0);  // by default the first edition's layout: a basic table of 9 words
  EXPECT_EQ(t.headerCount, 0);  // one parameter header
  EXPECT_EQ(t.accessProtocol, 0xFF);
  EXPECT_EQ(t.idLow, 0x00);
  EXPECT_EQ(t.idHigh, 0xFF);
  EXPECT_EQ(t.tableMajor, 1);
  EXPECT_EQ(t.lengthWords, 9);
  // The SFDP header and one parameter header take 8 bytes each, so a table below 16 would overlap
  // them.
  EXPECT_GE(t.pointer, 16u);
  EXPECT_EQ(t.pointer % 4, 0u);
  // An assertion, not an expectation: the lines below index up to words[8], which would be
  // undefined on a shorter table.
  ASSERT_EQ(t.words.size(), 9u);

  const uint32_t first = t.words[0];
  EXPECT_EQ(first & 3, c.eraseSizes);
  EXPECT_EQ((first >> 2 & 1) != 0, c.largeWrites);
  EXPECT_EQ((first >> 3 & 1) != 0, c.volatileBits);
  EXPECT_EQ(first >> 8 & 0xFF, c.erase4k);
  EXPECT_EQ(first >> 17 & 3, c.addressBytes);
  // The shift leaves nine bits, so 0x1FF means that bits 31 to 23 are all ones.
  EXPECT_EQ(first >> 23, 0x1FFu);  // unused bits stay set
  EXPECT_EQ(t.words[1], c.density);
  EXPECT_EQ(t.words[7] & 0xFFFF, c.eraseType1);

  // Every erase type listed has a size of 4 KiB or more and an instruction;
  // the 4 KiB erase is listed exactly when the first dword offers it.
  bool lists4k = false;
  // These two words hold four erase types, two per word with the lower half first.
  for (uint32_t word : {t.words[7], t.words[8]}) {
    for (uint32_t half : {word & 0xFFFF, word >> 16}) {
      // A size exponent of zero marks an unused slot, whatever its instruction byte holds.
      if ((half & 0xFF) == 0) continue;
      EXPECT_GE(half & 0xFF, 12u);
      if ((half & 0xFF) == 12) {
        lists4k = true;
        EXPECT_EQ(half >> 8, c.erase4k);
      }
    }
  }
  // Ties the two statements of the same fact together: a part with erase sizes 3, such as
  // Sectors64kOnly, must not list an exponent of 12 anywhere.
  EXPECT_EQ(lists4k, c.eraseSizes == 1);
}

// The sizes sit on both sides of each change in encoding: 0x1000000 and 0x2000000 bytes for the
// address field, 0x10000000 and 0x20000000 for the density word. The first case takes the default
// configuration, so changed defaults show up here. The names become part of the test names, so
// they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Parts, SpiFlashSfdpTest,
    ::testing::Values(
        PartCase{"W25Q128JV", SpiFlashPartConfig{}, 1, true, false, 0x20, 0, 0x07FFFFFF, 0x200C},
        PartCase{"Sectors64kOnly", Part("M25P64", {0x20, 0x20, 0x17}, 0x800000, std::nullopt, 256, true), 3, true,
                 false, 0xFF, 0, 0x03FFFFFF, 0xD810},
        PartCase{"BytesAndVolatileBits", Part("SST26VF016", {0xBF, 0x26, 0x41}, 0x200000, 0x20, 1, false), 1, false,
                 true, 0x20, 0, 0x00FFFFFF, 0x200C},
        PartCase{"OtherSectorErase", Part("S25FL", {0x01, 0x40, 0x17}, 0x800000, 0xD7, 512, true), 1, true, false,
                 0xD7, 0, 0x03FFFFFF, 0xD70C},
        PartCase{"Above16MiB", Part("W25Q256JV", {0xEF, 0x40, 0x19}, 0x2000000, 0x20, 256, true), 1, true, false,
                 0x20, 1, 0x0FFFFFFF, 0x200C},
        PartCase{"TwoGbit", Part("2Gbit", {0x20, 0xBA, 0x22}, 0x10000000, 0x20, 256, true), 1, true, false, 0x20, 1,
                 0x7FFFFFFF, 0x200C},
        PartCase{"FourGbit", Part("4Gbit", {0x20, 0xBA, 0x23}, 0x20000000, 0x20, 256, true), 1, true, false, 0x20, 1,
                 0x80000020, 0x200C},
        PartCase{"EightGbit", Part("8Gbit", {0x20, 0xBA, 0x24}, 0x40000000, 0x20, 256, true), 1, true, false, 0x20, 1,
                 0x80000021, 0x200C}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiFlashPart, JedecIdComesOutInOrderAndThenRepeats) {
  const SpiFlashPart part(SpiFlashPartConfig{});
  uint8_t id[7] = {};
  // Seven bytes from a three-byte id wrap twice, at index 3 and again at index 6.
  part.readJedecId(7, id);
  const uint8_t expected[7] = {0xEF, 0x40, 0x18, 0xEF, 0x40, 0x18, 0xEF};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(id[i], expected[i]) << i;

  SpiFlashPartConfig longer;
  longer.jedecId = {0xC2, 0x20, 0x18, 0xC2, 0x20};
  uint8_t two[2] = {};
  // A read shorter than the id returns its beginning; the other three bytes stay unread.
  SpiFlashPart(longer).readJedecId(2, two);
  EXPECT_EQ(two[0], 0xC2);
  EXPECT_EQ(two[1], 0x20);

  SpiFlashPartConfig silent;
  silent.jedecId.clear();
  // Starts as zeros, so the 0xFF expected below can only come from the call. An empty id has
  // nothing to repeat and reads as an undriven bus.
  uint8_t none[3] = {};
  SpiFlashPart(silent).readJedecId(3, none);
  for (uint8_t b : none) EXPECT_EQ(b, 0xFF);
}

TEST(SpiFlashPart, WithoutSfdpEveryByteFloatsHigh) {
  SpiFlashPartConfig config;
  config.sfdp = false;
  config.rawSfdp = std::vector<uint8_t>{0x53, 0x46, 0x44, 0x50};  // ignored: the part ignores the command
  const SpiFlashPart part(config);
  EXPECT_TRUE(part.sfdp().empty());
  for (uint32_t address : {0u, 4u, 0x30u, 0x80u}) {
    for (uint8_t b : Sfdp(part, address, 16)) EXPECT_EQ(b, 0xFF) << address;
  }
}

TEST(SpiFlashPart, RawSfdpReplacesTheBuiltSpaceByteForByte) {
  SpiFlashPartConfig config;
  // Neither the length nor the pointer would fit a built space: there are 17 bytes, not a multiple
  // of four, and the header points to 0x30, past the end. The part must keep them as they are,
  // without padding or checks.
  const std::vector<uint8_t> raw = {0x53, 0x46, 0x44, 0x50, 0x06, 0x01, 0x00, 0xFF,
                                    0x00, 0x06, 0x01, 0x10, 0x30, 0x00, 0x00, 0xFF, 0x12};
  config.rawSfdp = raw;
  const SpiFlashPart part(config);
  EXPECT_EQ(part.sfdp(), raw);
  EXPECT_EQ(Sfdp(part, 0, static_cast<uint32_t>(raw.size())), raw);
  // Address 16 is the last raw byte, so one byte is real and three lie past the end.
  const std::vector<uint8_t> tail = Sfdp(part, 16, 4);
  EXPECT_EQ(tail, (std::vector<uint8_t>{0x12, 0xFF, 0xFF, 0xFF}));
}

TEST(SpiFlashPart, BytesPastTheSpaceReadAllOnes) {
  const SpiFlashPart part(SpiFlashPartConfig{});
  const size_t size = part.sfdp().size();
  // Guards the subtraction below, which would wrap around on an empty space.
  ASSERT_GT(size, 16u);
  // Starts two bytes before the end, so a single read covers both sides of the boundary.
  const std::vector<uint8_t> straddle = Sfdp(part, static_cast<uint32_t>(size - 2), 4);
  EXPECT_EQ(straddle[0], part.sfdp()[size - 2]);
  EXPECT_EQ(straddle[1], part.sfdp()[size - 1]);
  EXPECT_EQ(straddle[2], 0xFF);
  EXPECT_EQ(straddle[3], 0xFF);
  for (uint8_t b : Sfdp(part, 0xFFFFF0, 16)) EXPECT_EQ(b, 0xFF);
}

TEST(SpiFlashPart, SizesWithoutADensityWordAreRefused) {
  SpiFlashPartConfig config;
  config.size = 0;
  EXPECT_THROW(sim::BuildSfdp(config), std::invalid_argument);
  // 0x30000000 bytes are 0x180000000 bits: too many for the bits-minus-one form, and not a power
  // of two for the other.
  config.size = 0x30000000;  // 6 Gbit: above 2 Gbit only powers of two can be stated
  EXPECT_THROW(sim::BuildSfdp(config), std::invalid_argument);
  // The refused size is still set. It no longer matters, since with SFDP off there is no density
  // word to state.
  config.sfdp = false;
  EXPECT_TRUE(sim::BuildSfdp(config).empty());
}

// Every parameter header as a reader finds it, from the SFDP header's count.
struct ParameterHeader {
  // The two bytes lie apart in the header, the low one at offset 0 and the high one at offset 7.
  uint16_t id;
  uint8_t major, minor, words;
  uint32_t pointer;
};
std::vector<ParameterHeader> ParameterHeaders(const SpiFlashPart& part) {
  const std::vector<uint8_t> head = Sfdp(part, 0, 8);
  std::vector<ParameterHeader> headers;
  // The count byte is the number of headers minus one, hence the <=: a zero still yields one
  // header.
  for (uint32_t i = 0; i <= head[6]; ++i) {
    const std::vector<uint8_t> h = Sfdp(part, 8 + 8 * i, 8);
    // As in ReadBasicTable, the major revision at offset 2 is passed before the minor at offset 1.
    // The cast is needed because the id is computed as an int, which braces will not narrow.
    headers.push_back({static_cast<uint16_t>(h[0] | h[7] << 8), h[2], h[1], h[3],
                       uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16});
  }
  return headers;
}

TEST(SpiFlashPart, TheSfdpLayoutFollowsTheRevisionPointerAndFurtherTables) {
  using sim::SfdpRevision;
  using sim::SfdpTable;
  struct Case {
    const char* name;
    SfdpRevision revision;
    uint32_t pointer;
    std::vector<SfdpTable> more;
    uint8_t headerMinor;
    std::vector<ParameterHeader> headers;
  };
  // Tables follow each other without a gap, which gives the expected pointers: 16 words at 0x100
  // end at 0x140, and two more words end at 0x148. In the last case 9 words are 36 bytes, so
  // 0x12340 leads to 0x12364.
  const Case cases[] = {
      {"first edition", SfdpRevision::V1_0, 0x30, {}, 0, {{0xFF00, 1, 0, 9, 0x30}}},
      {"revision 1.6", SfdpRevision::V1_6, 0x30, {}, 6, {{0xFF00, 1, 6, 16, 0x30}}},
      {"table above 0xFF, three headers", SfdpRevision::V1_6, 0x100,
       {SfdpTable::FourByteInstructions, SfdpTable::SectorMap}, 6,
       {{0xFF00, 1, 6, 16, 0x100}, {0xFF84, 1, 0, 2, 0x140}, {0xFF81, 1, 0, 2, 0x148}}},
      {"right after the headers", SfdpRevision::V1_0, 0x10, {}, 0, {{0xFF00, 1, 0, 9, 0x10}}},
      {"far up", SfdpRevision::V1_0, 0x12340, {SfdpTable::SectorMap}, 0,
       {{0xFF00, 1, 0, 9, 0x12340}, {0xFF81, 1, 0, 2, 0x12364}}},
  };
  for (const Case& c : cases) {
    SpiFlashPartConfig config;  // 16 MiB, 4 KiB erase 0x20, 256-byte pages, non-volatile bits
    config.sfdpLayout = {c.revision, c.pointer, c.more};
    const SpiFlashPart part(config);
    const std::vector<uint8_t> head = Sfdp(part, 0, 8);
    EXPECT_EQ(Dword(head, 0), 0x50444653u) << c.name;
    EXPECT_EQ(head[4], c.headerMinor) << c.name;
    EXPECT_EQ(head[5], 1) << c.name;
    const auto headers = ParameterHeaders(part);
    ASSERT_EQ(headers.size(), c.headers.size()) << c.name;
    for (size_t i = 0; i < headers.size(); ++i) {
      EXPECT_EQ(headers[i].id, c.headers[i].id) << c.name << " header " << i;
      EXPECT_EQ(headers[i].major, c.headers[i].major) << c.name << " header " << i;
      EXPECT_EQ(headers[i].minor, c.headers[i].minor) << c.name << " header " << i;
      EXPECT_EQ(headers[i].words, c.headers[i].words) << c.name << " header " << i;
      EXPECT_EQ(headers[i].pointer, c.headers[i].pointer) << c.name << " header " << i;
    }
    // Between the headers and the first table the space is erased.
    const uint32_t headersEnd = 8 + 8 * static_cast<uint32_t>(headers.size());
    // With the table at 0x10 and one header the gap is empty and the loop checks nothing; with
    // three headers and 0x100 it runs from 0x20.
    for (uint8_t b : Sfdp(part, headersEnd, c.pointer - headersEnd)) EXPECT_EQ(b, 0xFF) << c.name;

    const std::vector<uint8_t> basic = Sfdp(part, c.pointer, 4u * headers[0].words);
    EXPECT_EQ(Dword(basic, 0) & 0xFF03, 0x2001u) << c.name;  // 4 KiB erase, instruction 0x20
    EXPECT_EQ(Dword(basic, 4), 0x07FFFFFFu) << c.name;      // 128 Mbit
    // Offsets 40 to 60 exist only in the 16-word table; in the nine-word one they would index past
    // the buffer.
    if (headers[0].words == 16) {
      EXPECT_EQ(Dword(basic, 40) >> 4 & 0xF, 8u) << c.name;  // 256-byte page
      EXPECT_EQ(Dword(basic, 44) >> 31, 0u) << c.name;       // suspend and resume offered
      EXPECT_EQ(Dword(basic, 56) >> 20 & 7, 4u) << c.name;   // quad enable in status register 2 bit 1
      EXPECT_EQ(Dword(basic, 60) & 0x7F, 0x01u) << c.name;   // non-volatile status register 1
      EXPECT_EQ(Dword(basic, 60) >> 24, 0u) << c.name;       // 16 MiB: no 4-byte addressing
    }
    for (size_t i = 1; i < headers.size(); ++i) {
      const std::vector<uint8_t> table = Sfdp(part, headers[i].pointer, 8);
      if (headers[i].id == 0xFF84) {
        EXPECT_EQ(Dword(table, 0) >> 9 & 0xF, 0b0111u) << c.name;  // erase types 1 to 3 with 4-byte addresses
        EXPECT_EQ(Dword(table, 4) & 0xFF, 0x21u) << c.name;       // the 4 KiB erase's 4-byte instruction
      } else {
        EXPECT_EQ(Dword(table, 0) & 3, 3u) << c.name;                   // a map descriptor, the last one
        // The region size is stored in units of 256 bytes, minus one: 16 MiB is 0x10000 units,
        // stored as 0xFFFF.
        EXPECT_EQ((Dword(table, 4) >> 8) + 1, 0x1000000u / 256) << c.name;  // one region: the whole part
        EXPECT_EQ(Dword(table, 4) & 0xF, 0b0111u) << c.name;
      }
    }
    // The space stops where the last table does: with 16 words at 0x30 it is 0x70 bytes long.
    EXPECT_EQ(part.sfdp().size(), headers.back().pointer + 4u * headers.back().words) << c.name;
  }
}

TEST(SpiFlashPart, LaterBasicTableWordsStateThePartsFacts) {
  SpiFlashPartConfig big = Part("W25Q256JV", {0xEF, 0x40, 0x19}, 0x2000000, 0x20, 256, true);
  SpiFlashPartConfig bytewise = Part("SST26VF016", {0xBF, 0x26, 0x41}, 0x200000, 0x20, 1, false);
  SpiFlashPartConfig sectors = Part("M25P64", {0x20, 0x20, 0x17}, 0x800000, std::nullopt, 64, true);
  struct Case {
    SpiFlashPartConfig config;
    // The page exponent is the base-two logarithm of the program granularity: 256 gives 8, 64
    // gives 6 and 1 gives 0.
    uint32_t pageExponent, statusRegister, enter4Byte;
    uint32_t eraseTimeTypes;  // erase types with a typical time
  };
  const Case cases[] = {{big, 8, 0x01, 0x01, 3}, {bytewise, 0, 0x02, 0, 3}, {sectors, 6, 0x01, 0, 1}};
  for (const Case& c : cases) {
    SpiFlashPartConfig config = c.config;
    config.sfdpLayout.revision = sim::SfdpRevision::V1_6;
    const BasicTable t = ReadBasicTable(SpiFlashPart(config));
    ASSERT_EQ(t.words.size(), 16u) << config.name;
    EXPECT_EQ(t.tableMinor, 6) << config.name;
    EXPECT_EQ(t.words[10] >> 4 & 0xF, c.pageExponent) << config.name;
    EXPECT_EQ(t.words[15] & 0x7F, c.statusRegister) << config.name;
    EXPECT_EQ(t.words[15] >> 24, c.enter4Byte) << config.name;
    uint32_t timed = 0;
    // Four 7-bit fields start at bits 4, 11, 18 and 25; one that is not zero counts as a stated
    // time.
    for (unsigned type = 0; type < 4; ++type) timed += (t.words[9] >> (4 + 7 * type) & 0x7F) != 0;
    EXPECT_EQ(timed, c.eraseTimeTypes) << config.name;
    // The first nine words do not change with the revision.
    SpiFlashPartConfig first = c.config;
    // Built from the untouched config, so it has the default revision and nine words. The vector
    // comparison checks that length as well as the values.
    const BasicTable t10 = ReadBasicTable(SpiFlashPart(first));
    EXPECT_EQ(std::vector<uint32_t>(t.words.begin(), t.words.begin() + 9), t10.words) << config.name;
  }
}

TEST(SpiFlashPart, LayoutsNoReaderCouldFollowAreRefused) {
  // 0 and 0xC fall inside the headers, 0x31 is not a multiple of four, and 0x1000000 does not fit
  // the 24-bit pointer field.
  for (uint32_t pointer : {0x0u, 0xCu, 0x31u, 0x1000000u}) {
    SpiFlashPartConfig config;
    config.sfdpLayout.basicTablePointer = pointer;
    EXPECT_THROW(sim::BuildSfdp(config), std::invalid_argument) << pointer;
  }
  SpiFlashPartConfig crowded;
  // The headers end at 0x10 with one table and at 0x18 with two, so 0x14 is valid until a second
  // table is added.
  crowded.sfdpLayout.basicTablePointer = 0x14;  // room for one parameter header, not for a second
  EXPECT_NO_THROW(sim::BuildSfdp(crowded));
  crowded.sfdpLayout.moreTables = {sim::SfdpTable::SectorMap};
  EXPECT_THROW(sim::BuildSfdp(crowded), std::invalid_argument);
  SpiFlashPartConfig past;
  // The pointer itself fits and is aligned; only the end fails, as 36 bytes from here reach
  // 0x1000014.
  past.sfdpLayout.basicTablePointer = 0xFFFFF0;  // the table would run past 24 bits
  EXPECT_THROW(sim::BuildSfdp(past), std::invalid_argument);
}

TEST(SpiFlashPart, TheBoardFitsAndReplacesItsPart) {
  sim::Board board;
  ASSERT_NE(board.spiFlash(), nullptr);
  EXPECT_EQ(board.spiFlash()->config().name, "W25Q128JV");
  board.fitSpiFlash(Part("MX25L12835F", {0xC2, 0x20, 0x18}, 0x1000000, 0x20, 256, true));
  uint8_t id[1] = {};
  // The part is fetched from the board again after the fit, since the earlier one has been
  // replaced.
  board.spiFlash()->readJedecId(1, id);
  EXPECT_EQ(id[0], 0xC2);
  // Fitting must change the board's stored configuration along with the part, and fitting nothing
  // must clear both.
  EXPECT_EQ(board.config().spiFlash->name, "MX25L12835F");
  board.fitSpiFlash(std::nullopt);
  EXPECT_EQ(board.spiFlash(), nullptr);
  EXPECT_FALSE(board.config().spiFlash.has_value());

  sim::BoardConfig none;
  none.spiFlash.reset();
  EXPECT_EQ(sim::Board(none).spiFlash(), nullptr);
}

}  // namespace
