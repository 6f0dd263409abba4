#include "sim/devices/spi_flash_part.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {

constexpr uint32_t kSfdpSignature = 0x50444653;  // "SFDP", little-endian
constexpr uint8_t kRevisionMajor = 1;
constexpr uint8_t kRevisionMinor = 6;
// The basic table starts where many parts put it, after the headers and a gap
// of unused (erased) bytes.
constexpr uint32_t kBasicTablePointer = 0x30;
// The nine words of the first table layout: erase, density, fast reads and
// erase types. Readers use the length the parameter header gives.
constexpr uint8_t kBasicTableWords = 9;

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

std::vector<uint8_t> BuildBasicTable(const SpiFlashPartConfig& c) {
  std::vector<uint32_t> words(kBasicTableWords);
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
  std::vector<uint8_t> bytes(words.size() * 4);
  for (size_t i = 0; i < words.size(); ++i) StoreLittleEndian(&bytes[i * 4], 4, words[i]);
  return bytes;
}

}  // namespace

std::vector<uint8_t> BuildSfdp(const SpiFlashPartConfig& config) {
  if (!config.sfdp) return {};
  if (config.rawSfdp) return *config.rawSfdp;
  const std::vector<uint8_t> table = BuildBasicTable(config);
  std::vector<uint8_t> space(kBasicTablePointer + table.size(), 0xFF);
  StoreLittleEndian(&space[0], 4, kSfdpSignature);
  space[4] = kRevisionMinor;
  space[5] = kRevisionMajor;
  space[6] = 0;  // parameter headers, less one
  space[7] = 0xFF;
  space[8] = 0x00;  // basic flash parameter table id, low byte
  space[9] = kRevisionMinor;
  space[10] = kRevisionMajor;
  space[11] = kBasicTableWords;
  StoreLittleEndian(&space[12], 3, kBasicTablePointer);
  space[15] = 0xFF;  // id, high byte
  std::copy(table.begin(), table.end(), space.begin() + kBasicTablePointer);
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
