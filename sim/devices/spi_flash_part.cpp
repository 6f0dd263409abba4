#include "sim/devices/spi_flash_part.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {

constexpr uint32_t kSfdpSignature = 0x50444653;  // "SFDP", little-endian
constexpr uint32_t kHeaderBytes = 8;             // the SFDP header and each parameter header
constexpr uint32_t kLargestPointer = 0xFFFFFF;   // pointers have 24 bits

// Parameter header ids: low byte, then high byte (0xFF: defined by JEDEC).
constexpr uint16_t kBasicTableId = 0xFF00;
constexpr uint16_t kSectorMapId = 0xFF81;
constexpr uint16_t kFourByteInstructionsId = 0xFF84;

constexpr uint8_t kEraseSize4k = 12;  // erase sizes are given as powers of two
constexpr uint8_t kEraseSize32k = 15;
constexpr uint8_t kEraseSize64k = 16;
constexpr uint8_t kErase32kOpcode = 0x52;
constexpr uint8_t kErase64kOpcode = 0xD8;

// Density word: the size in bits minus one up to 2 Gbit; above that bit 31
// with the power of two.
uint32_t DensityWord(uint64_t bytes) {
  if (bytes == 0 || bytes > (uint64_t(1) << 60)) {
    throw std::invalid_argument(fmt::format("an SPI flash part of {:#x} bytes has no density word", bytes));
  }
  const uint64_t bits = bytes * 8;
  if (bits <= (uint64_t(1) << 31)) return static_cast<uint32_t>(bits - 1);
  if ((bits & (bits - 1)) != 0) {
    throw std::invalid_argument(
        fmt::format("an SPI flash part of {:#x} bytes above 2 Gbit must be a power of two in size", bytes));
  }
  uint32_t power = 0;
  while ((uint64_t(1) << power) < bits) ++power;
  return 0x80000000u | power;
}

// First word: erase granularity, write granularity, status-register
// behaviour, the 4 KiB erase instruction, address bytes and the fast reads a
// current dual/quad part offers (1-1-2, 1-2-2, 1-4-4, 1-1-4; no DTR).
uint32_t FirstWord(const SpiFlashPartConfig& c) {
  uint32_t word = 0xFF800000;  // bits 31:23 unused, all ones
  word |= c.erase4kOpcode ? 0b01u : 0b11u;
  if (c.programGranularity >= 64) word |= 1u << 2;
  if (!c.nonVolatileProtection) word |= (1u << 3) | (1u << 4);  // volatile bits, written after 0x06
  word |= 0b111u << 5;                                          // unused
  word |= uint32_t(c.erase4kOpcode.value_or(0xFF)) << 8;
  word |= 1u << 16;                                              // 1-1-2
  if (c.size > 0x1000000) word |= 0b01u << 17;                   // 3- or 4-byte addresses
  word |= (1u << 20) | (1u << 21) | (1u << 22);                  // 1-2-2, 1-4-4, 1-1-4
  return word;
}

uint32_t EraseTypes(uint8_t size1, uint8_t opcode1, uint8_t size2, uint8_t opcode2) {
  return uint32_t(size1) | uint32_t(opcode1) << 8 | uint32_t(size2) << 16 | uint32_t(opcode2) << 24;
}

uint8_t Log2(uint64_t value) {
  uint8_t n = 0;
  while ((uint64_t(1) << (n + 1)) <= value) ++n;
  return n;
}

// A typical time as the later words give it: a count less one in the low
// bits, the unit above.
uint32_t Time(uint32_t count, uint32_t unit, unsigned countBits) { return (count - 1) | unit << countBits; }

// Words 10 to 16 of revisions 1.5 and 1.6: typical times of such a part, its
// page, suspend and resume, deep power-down, quad enable, status register
// writes, soft reset and the ways into 4-byte addressing.
void AddLaterWords(const SpiFlashPartConfig& c, std::vector<uint32_t>& words) {
  // Erase times of the listed types in 16 ms units (48, 128, 160 ms), at most 6 times that.
  uint32_t eraseTimes = 2;
  if (c.erase4kOpcode) {
    eraseTimes |= Time(3, 1, 5) << 4 | Time(8, 1, 5) << 11 | Time(10, 1, 5) << 18;
  } else {
    eraseTimes |= Time(10, 1, 5) << 4;
  }
  words.push_back(eraseTimes);
  // Page of 2^N bytes (the program granularity); page 704 µs, first byte 32 µs, each further 3 µs, chip 40 s.
  const uint32_t pageExponent = Log2(std::max<uint32_t>(c.programGranularity, 1));
  words.push_back(2u | pageExponent << 4 | Time(11, 1, 5) << 8 | Time(4, 1, 4) << 14 | Time(3, 0, 4) << 19 |
                  Time(10, 2, 5) << 24 | 1u << 31);
  words.push_back(0x33F7FE80);  // suspend and resume offered (bit 31 clear), with their intervals and latencies
  words.push_back(0x757A757A);  // suspend 0x75, resume 0x7A, for program and erase alike
  // Busy polled in status bit 0; deep power-down entered with 0xB9, left with 0xAB, 3 µs before the next command.
  words.push_back(0x3u | 1u << 2 | Time(3, 1, 5) << 8 | 0xABu << 15 | 0xB9u << 23);
  words.push_back(0xFF000000u | 4u << 20);  // quad enable: status register 2 bit 1, written with 0x01
  // Status register 1: non-volatile bits, or volatile ones written after 0x06; soft reset 0x66, 0x99.
  uint32_t last = (c.nonVolatileProtection ? 0x01u : 0x02u) | 0x80u | 0x10u << 8;
  if (c.size > 0x1000000) last |= 1u << 24 | 1u << 14;  // 4-byte addressing entered with 0xB7, left with 0xE9
  words.push_back(last);
}

std::vector<uint32_t> BuildBasicTable(const SpiFlashPartConfig& c) {
  std::vector<uint32_t> words(9);
  words[0] = FirstWord(c);
  words[1] = DensityWord(c.size);
  // Wait states and mode clocks in the low byte of each half, the instruction above.
  words[2] = 0x6B08EB44;  // 1-4-4: 4 dummy + 2 mode clocks, 0xEB; 1-1-4: 8 dummy, 0x6B
  words[3] = 0xBB423B08;  // 1-1-2: 8 dummy, 0x3B; 1-2-2: 2 mode clocks, 0xBB
  words[4] = 0xFFFFFFEE;  // no 2-2-2, no 4-4-4
  words[5] = 0x0000FFFF;  // 2-2-2 fields: unused
  words[6] = 0x0000FFFF;  // 4-4-4 fields: unused
  if (c.erase4kOpcode) {
    words[7] = EraseTypes(kEraseSize4k, *c.erase4kOpcode, kEraseSize32k, kErase32kOpcode);
    words[8] = EraseTypes(kEraseSize64k, kErase64kOpcode, 0, 0);
  } else {
    // A part with 64 KiB sectors only lists that one erase.
    words[7] = EraseTypes(kEraseSize64k, kErase64kOpcode, 0, 0);
    words[8] = 0;
  }
  if (c.sfdpLayout.revision == SfdpRevision::V1_6) AddLaterWords(c, words);
  return words;
}

// The erase types the basic table lists, as bits of the sector map and the 4-byte table.
uint32_t EraseTypeMask(const SpiFlashPartConfig& c) { return c.erase4kOpcode ? 0b0111 : 0b0001; }

std::vector<uint32_t> BuildTable(const SpiFlashPartConfig& c, SfdpTable table) {
  switch (table) {
    case SfdpTable::FourByteInstructions: {
      // Reads 0x13, 0x0C, 0x3C, 0xBC, 0x6C, 0xEC; programs 0x12, 0x34, 0x3E; each listed erase type.
      const uint32_t first = 0xFFF00000u | 0x1FFu | EraseTypeMask(c) << 9;
      const uint32_t erases = c.erase4kOpcode ? 0xFFDC5C21u : 0xFFFFFFDCu;
      return {first, erases};
    }
    case SfdpTable::SectorMap: {
      // One map, the last (bit 1), of one region: the whole part, every listed erase type in it.
      const uint32_t region = uint32_t(c.size / 256 - 1) << 8 | EraseTypeMask(c);
      return {0xFF000003u, region};
    }
  }
  return {};
}

uint16_t TableId(SfdpTable table) {
  return table == SfdpTable::SectorMap ? kSectorMapId : kFourByteInstructionsId;
}

void PutParameterHeader(uint8_t* at, uint16_t id, uint8_t major, uint8_t minor, size_t words, uint32_t pointer) {
  at[0] = static_cast<uint8_t>(id);
  at[1] = minor;
  at[2] = major;
  at[3] = static_cast<uint8_t>(words);
  StoreLittleEndian(&at[4], 3, pointer);
  at[7] = static_cast<uint8_t>(id >> 8);
}

}  // namespace

uint8_t SfdpBasicTableWords(SfdpRevision revision) { return revision == SfdpRevision::V1_6 ? 16 : 9; }

std::vector<uint8_t> BuildSfdp(const SpiFlashPartConfig& config) {
  if (!config.sfdp) return {};
  if (config.rawSfdp) return *config.rawSfdp;
  const SfdpLayout& layout = config.sfdpLayout;
  const size_t headers = 1 + layout.moreTables.size();
  const uint32_t pointer = layout.basicTablePointer;
  if (headers > 256 || pointer % 4 != 0 || pointer < kHeaderBytes * (1 + headers) || pointer > kLargestPointer) {
    throw std::invalid_argument(fmt::format(
        "an SFDP basic table at {:#x} is not a word-aligned place after the {} parameter headers within 24 bits",
        pointer, headers));
  }
  std::vector<std::vector<uint32_t>> tables = {BuildBasicTable(config)};
  for (SfdpTable table : layout.moreTables) tables.push_back(BuildTable(config, table));
  size_t end = pointer;
  for (const auto& words : tables) end += words.size() * 4;
  if (end - 1 > kLargestPointer) throw std::invalid_argument("the SFDP tables run past 24 bits of address");

  const uint8_t minor = layout.revision == SfdpRevision::V1_6 ? 6 : 0;
  std::vector<uint8_t> space(end, 0xFF);  // what lies between the headers and the tables is erased
  StoreLittleEndian(&space[0], 4, kSfdpSignature);
  space[4] = minor;
  space[5] = 1;
  space[6] = static_cast<uint8_t>(headers - 1);
  space[7] = 0xFF;  // SFDP access protocol: the legacy one
  uint32_t at = pointer;
  for (size_t i = 0; i < tables.size(); ++i) {
    const uint16_t id = i == 0 ? kBasicTableId : TableId(layout.moreTables[i - 1]);
    PutParameterHeader(&space[kHeaderBytes * (1 + i)], id, 1, i == 0 ? minor : 0, tables[i].size(), at);
    for (uint32_t word : tables[i]) {
      StoreLittleEndian(&space[at], 4, word);
      at += 4;
    }
  }
  return space;
}

SpiFlashPart::SpiFlashPart(const SpiFlashPartConfig& config) : config_(config), sfdp_(BuildSfdp(config)) {}

// Past its id bytes the part keeps clocking them out again from the first,
// as many parts do while chip select stays low.
void SpiFlashPart::readJedecId(uint32_t count, uint8_t* out) const {
  const std::vector<uint8_t>& id = config_.jedecId;
  for (uint32_t i = 0; i < count; ++i) out[i] = id.empty() ? 0xFF : id[i % id.size()];
}

void SpiFlashPart::readSfdp(uint32_t address, uint32_t count, uint8_t* out) const {
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t(address) + i;
    out[i] = at < sfdp_.size() ? sfdp_[at] : 0xFF;
  }
}

}  // namespace sim
