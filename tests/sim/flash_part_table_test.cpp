// The flash part table: the byte layout of each entry kind, the raw
// overrides for malformed parts, the four token spaces, and what the default
// table promises (unique tokens, the generic entry last, the fitted part present).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "platform/efi/efi_guids.h"
#include "sim/cores/flash_part_table.h"
#include "sim/devices/spi_flash_part.h"

namespace {

using sim::FlashPartEntry;
using sim::FlashPartKind;
using Bytes = std::vector<uint8_t>;

// Gives an empty vector when the range runs past the end, so a short encoding shows up as a failed
// comparison and not as a read out of bounds. A range that ends exactly at the size is still
// allowed.
Bytes At(const Bytes& bytes, size_t offset, size_t count) {
  if (offset + count > bytes.size()) return {};
  return Bytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

// Puts the byte at the lowest offset into the lowest bits, so 08 09 0A 0B reads as 0x0B0A0908. The
// width can be at most 8, because byte i is shifted by 8 * i in a 64-bit value. The at() call
// throws when the entry is too short.
uint64_t Le(const Bytes& bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= uint64_t(bytes.at(offset + i)) << (8 * i);
  return value;
}

// The values are chosen so that a swapped field or a reversed byte order changes the encoded
// bytes. Tests that need another token or want some entry left out change the copy they get back.
FlashPartEntry Distinctive(FlashPartKind kind) {
  FlashPartEntry part;
  part.token = 0x321;
  part.kind = kind;
  part.partId = 0x11223344;
  part.partWord = 0xA1B2C3D4;
  part.blockSize256 = 0x0102;
  part.blockCount = 0x0304;
  part.idAddress = 0x8877665544332211;
  part.commandAddress1 = 0x0F0E0D0C0B0A0908;
  part.commandAddress2 = 0x1F1E1D1C1B1A1918;
  for (uint8_t i = 0; i < part.commandBytes.size(); ++i) part.commandBytes[i] = 0x40 + i;
  for (uint8_t i = 0; i < part.flagBytes.size(); ++i) part.flagBytes[i] = 0x60 + i;
  part.extraBytes = {0x71, 0x72, 0x73, 0x74};
  part.eraseBlockSize = 0x00012000;
  part.extraWord = 0xCAFEF00D;
  return part;
}

// ---- Encoding ----

TEST(FlashPartTable, TheHeaderOfEveryKindPutsEachFieldAtItsOffset) {
  for (FlashPartKind kind : {FlashPartKind::ParallelThreeCycleId, FlashPartKind::ParallelOneCycleId,
                             FlashPartKind::ParallelNeverProbed, FlashPartKind::Spi}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Bytes header = sim::FlashPartHeaderBytes(Distinctive(kind));
    // The size is asserted first because header[0] below is read without a bounds check.
    ASSERT_EQ(header.size(), 16u);
    EXPECT_EQ(header[0], static_cast<uint8_t>(kind));
    // The kind takes one byte; three zero bytes after it bring the 32-bit part id to offset 4.
    EXPECT_EQ(At(header, 1, 3), (Bytes{0, 0, 0}));
    EXPECT_EQ(At(header, 4, 4), (Bytes{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(At(header, 8, 4), (Bytes{0xD4, 0xC3, 0xB2, 0xA1}));
    // Two 16-bit fields, block size before block count: 0x0102 is stored as 02 01 and 0x0304 as 04
    // 03.
    EXPECT_EQ(At(header, 12, 4), (Bytes{0x02, 0x01, 0x04, 0x03}));
  }
}

// Four zero bytes and three 8-byte addresses make 28 bytes. The addresses are packed at offsets 4,
// 12 and 20, so they are not aligned to 8 and have to be put together byte by byte.
TEST(FlashPartTable, ParallelParametersHoldTheIdAndCommandAddresses) {
  for (FlashPartKind kind :
       {FlashPartKind::ParallelThreeCycleId, FlashPartKind::ParallelOneCycleId, FlashPartKind::ParallelNeverProbed}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto parameters = sim::FlashPartParameterBytes(Distinctive(kind));
    ASSERT_TRUE(parameters);
    ASSERT_EQ(parameters->size(), 28u);
    EXPECT_EQ(At(*parameters, 0, 4), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(At(*parameters, 4, 8), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}));
    EXPECT_EQ(Le(*parameters, 12, 8), 0x0F0E0D0C0B0A0908u);
    EXPECT_EQ(Le(*parameters, 20, 8), 0x1F1E1D1C1B1A1918u);
  }
}

// The layout adds up to 40 bytes: 4 zero, 12 commands, 7 flags, 1 zero, 4 extra bytes, 4 zero,
// then two 32-bit words.
TEST(FlashPartTable, SpiParametersHoldCommandsFlagsAndSizes) {
  const auto parameters = sim::FlashPartParameterBytes(Distinctive(FlashPartKind::Spi));
  ASSERT_TRUE(parameters);
  ASSERT_EQ(parameters->size(), 40u);
  const Bytes& p = *parameters;
  EXPECT_EQ(At(p, 0, 4), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(At(p, 4, 12), (Bytes{0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B}));
  EXPECT_EQ(At(p, 16, 7), (Bytes{0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66}));
  // The seven flag bytes end at offset 22, and this zero brings the extra bytes to offset 24.
  EXPECT_EQ(p[23], 0);
  EXPECT_EQ(At(p, 24, 4), (Bytes{0x71, 0x72, 0x73, 0x74}));
  EXPECT_EQ(At(p, 28, 4), (Bytes{0, 0, 0, 0}));
  // The erase block size 0x00012000, lowest byte first.
  EXPECT_EQ(At(p, 32, 4), (Bytes{0x00, 0x20, 0x01, 0x00}));
  EXPECT_EQ(At(p, 36, 4), (Bytes{0x0D, 0xF0, 0xFE, 0xCA}));
}

// The raw header has 2 bytes where an encoded one has 16, and the raw parameters have 41 where an
// SPI entry has 40. Both must come back unchanged, neither padded nor cut.
TEST(FlashPartTable, RawBytesReplaceTheEncodedEntries) {
  FlashPartEntry part = Distinctive(FlashPartKind::Spi);
  part.rawHeader = Bytes{0x03, 0xEF};
  part.rawParameters = Bytes(41, 0xCC);
  EXPECT_EQ(sim::FlashPartHeaderBytes(part), (Bytes{0x03, 0xEF}));
  EXPECT_EQ(sim::FlashPartParameterBytes(part), Bytes(41, 0xCC));

  // The raw override is taken away first, so that the missing parameters can be put down to
  // withParameters alone.
  part.rawParameters.reset();
  part.withParameters = false;
  EXPECT_FALSE(sim::FlashPartParameterBytes(part));
}

// The three parts differ in what they carry: the first has parameters and aux2 bytes, the second
// parameters and aux1 bytes, the last a header alone. A part without bytes for a space must leave
// no token there.
TEST(FlashPartTable, EachPartIsTheSameTokenInTheSpacesItHasEntriesIn) {
  FlashPartEntry spi = Distinctive(FlashPartKind::Spi);
  spi.token = 0x300;
  spi.aux2 = {0xA2, 0xA2};
  FlashPartEntry parallel = Distinctive(FlashPartKind::ParallelThreeCycleId);
  parallel.token = 0x200;
  parallel.aux1 = Bytes(32, 0xA1);
  FlashPartEntry bare = Distinctive(FlashPartKind::Spi);
  bare.token = 0x250;
  bare.withParameters = false;

  sim::PcdDatabase database;
  sim::AddFlashPartTable(database, {spi, parallel, bare});
  // The tokens are out of numeric order on purpose: the database has to list them in table order,
  // which is also what puts the generic entry last in the default table.
  EXPECT_EQ(database.tokens(efi::FLASH_PART_HEADER_SPACE_GUID), (std::vector<uint64_t>{0x300, 0x200, 0x250}));
  EXPECT_EQ(database.tokens(efi::FLASH_PART_PARAMETER_SPACE_GUID), (std::vector<uint64_t>{0x300, 0x200}));
  EXPECT_EQ(database.tokens(efi::FLASH_PART_AUX1_SPACE_GUID), (std::vector<uint64_t>{0x200}));
  EXPECT_EQ(database.tokens(efi::FLASH_PART_AUX2_SPACE_GUID), (std::vector<uint64_t>{0x300}));
  EXPECT_EQ(*database.entry(efi::FLASH_PART_HEADER_SPACE_GUID, 0x200), sim::FlashPartHeaderBytes(parallel));
  // The lengths show that each parameter entry is encoded by the kind of its own part: 28 bytes
  // for the parallel one, 40 for the SPI one.
  EXPECT_EQ(database.entry(efi::FLASH_PART_PARAMETER_SPACE_GUID, 0x200)->size(), 28u);
  EXPECT_EQ(database.entry(efi::FLASH_PART_PARAMETER_SPACE_GUID, 0x300)->size(), 40u);
  EXPECT_EQ(*database.entry(efi::FLASH_PART_AUX1_SPACE_GUID, 0x200), Bytes(32, 0xA1));

  sim::PcdDatabase empty;
  sim::AddFlashPartTable(empty, {});
  EXPECT_TRUE(empty.hasSpace(efi::FLASH_PART_AUX2_SPACE_GUID)) << "the spaces exist even with no parts";
}

// ---- The default table ----

TEST(FlashPartTable, DefaultTableHasUniqueTokensInEverySpaceAndTheGenericEntryLast) {
  const std::vector<FlashPartEntry> parts = sim::DefaultFlashPartTable();
  const sim::PcdDatabase database = sim::DefaultPcdDatabase(parts);
  for (const efi::EFI_GUID* space : {&efi::FLASH_PART_HEADER_SPACE_GUID, &efi::FLASH_PART_PARAMETER_SPACE_GUID,
                                     &efi::FLASH_PART_AUX1_SPACE_GUID, &efi::FLASH_PART_AUX2_SPACE_GUID}) {
    const std::vector<uint64_t> tokens = database.tokens(*space);
    // The set drops duplicates, so the two sizes agree only when the tokens are unique.
    EXPECT_EQ(std::set<uint64_t>(tokens.begin(), tokens.end()).size(), tokens.size());
    EXPECT_EQ(std::count(tokens.begin(), tokens.end(), 0u), 0) << "0 would end a walk";
  }
  // Both counts equal the number of parts, so each default part has a header and a parameter
  // entry.
  EXPECT_EQ(database.tokens(efi::FLASH_PART_HEADER_SPACE_GUID).size(), parts.size());
  EXPECT_EQ(database.tokens(efi::FLASH_PART_PARAMETER_SPACE_GUID).size(), parts.size());
  EXPECT_EQ(database.value32(sim::kIdentifiedFlashPartToken), 0u);

  // Also guards the front() and back() calls below, which need a table that is not empty.
  ASSERT_GE(parts.size(), 7u);
  EXPECT_EQ(parts.front().name, "MX25L12835F");
  const FlashPartEntry& generic = parts.back();
  EXPECT_EQ(generic.token, sim::kGenericSfdpPartId);
  EXPECT_EQ(generic.partId, sim::kGenericSfdpPartId);
  EXPECT_EQ(generic.kind, FlashPartKind::Spi);
  EXPECT_EQ(generic.flagBytes[sim::kFlagIdLength] & 7, 3);
  EXPECT_EQ(generic.eraseBlockSize, 0u);
  EXPECT_EQ(database.tokens(efi::FLASH_PART_HEADER_SPACE_GUID).back(), sim::kGenericSfdpPartId);
  // The bound stops one short of the end to leave out the generic entry, whose id no other part
  // may share.
  for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_NE(parts[i].partId, sim::kGenericSfdpPartId) << parts[i].name;
}

TEST(FlashPartTable, DefaultSpiPartsDescribeTheirSizeAndCommandsConsistently) {
  for (const FlashPartEntry& part : sim::DefaultFlashPartTable()) {
    // The generic entry is skipped because its erase block size is 0, so the size checks below do
    // not hold for it.
    if (part.kind != FlashPartKind::Spi || part.partId == sim::kGenericSfdpPartId) continue;
    SCOPED_TRACE(part.name);
    EXPECT_EQ(part.commandBytes[sim::kErase4kCommand], 0x20);
    EXPECT_EQ(part.eraseBlockSize, uint32_t(part.blockSize256) * 256);
    EXPECT_EQ(part.flagBytes[sim::kFlagIdLength] & 7, 3);
    // A 3-byte JEDEC id's capacity byte is log2 of the size in bytes.
    const unsigned capacityLog2 = (part.partId >> 16) & 0xFF;
    // For the id 0x001840EF the capacity byte is 0x18, or 24, and block size times block count
    // must come to 1 << 24 bytes, 16 MiB. The cast comes first so that the product is formed in 64
    // bits.
    EXPECT_EQ(uint64_t(part.blockSize256) * 256 * part.blockCount, uint64_t(1) << capacityLog2);
  }
}

TEST(FlashPartTable, TheDefaultBoardsFittedPartIsInTheDefaultTable) {
  const sim::SpiFlashPart fitted{sim::SpiFlashPartConfig{}};
  uint8_t id[3] = {};
  fitted.readJedecId(3, id);
  // The first byte read goes into the lowest bits: EF 40 18 becomes 0x001840EF.
  const uint32_t partId = sim::PartIdFromBytes({id[0], id[1], id[2]});
  EXPECT_EQ(partId, 0x001840EFu);

  const std::vector<FlashPartEntry> parts = sim::DefaultFlashPartTable();
  // The kind is compared too, because parallel parts keep their ids in the same field.
  const auto found = std::find_if(parts.begin(), parts.end(), [&](const FlashPartEntry& p) {
    return p.kind == FlashPartKind::Spi && p.partId == partId;
  });
  ASSERT_NE(found, parts.end());
  EXPECT_EQ(found->name, "W25Q128JV");
  EXPECT_EQ(At(sim::FlashPartHeaderBytes(*found), 4, 4), (Bytes{0xEF, 0x40, 0x18, 0x00}));
}

TEST(FlashPartTable, DefaultParallelPartsCarryTheirIdentifiersAndAddresses) {
  const std::vector<FlashPartEntry> parts = sim::DefaultFlashPartTable();
  // A missing name gives a default entry, so the checks after it fail on its values and the end
  // iterator is not dereferenced.
  const auto named = [&](const char* name) {
    const auto it = std::find_if(parts.begin(), parts.end(), [&](const FlashPartEntry& p) { return p.name == name; });
    return it != parts.end() ? *it : FlashPartEntry{};
  };
  const FlashPartEntry sst = named("SST49LF008A");
  EXPECT_EQ(sst.kind, FlashPartKind::ParallelThreeCycleId);
  EXPECT_EQ(sst.partId, 0x5ABFu);
  const auto sstParameters = sim::FlashPartParameterBytes(sst);
  ASSERT_TRUE(sstParameters);
  EXPECT_EQ(Le(*sstParameters, 4, 8), 0xFFF00000u);
  // The two command addresses are the usual JEDEC unlock offsets 0x5555 and 0x2AAA, added to the
  // id address 0xFFF00000.
  EXPECT_EQ(Le(*sstParameters, 12, 8), 0xFFF05555u);
  EXPECT_EQ(Le(*sstParameters, 20, 8), 0xFFF02AAAu);

  const FlashPartEntry fwh = named("82802AC");
  EXPECT_EQ(fwh.kind, FlashPartKind::ParallelOneCycleId);
  EXPECT_EQ(fwh.partId, 0xAC89u);
  EXPECT_EQ(fwh.idAddress, 0xFFF00000u);
  // 1 MiB, which is exactly the range from the id address 0xFFF00000 up to 4 GiB.
  EXPECT_EQ(uint64_t(fwh.blockSize256) * 256 * fwh.blockCount, 1u << 20);
}

}  // namespace
