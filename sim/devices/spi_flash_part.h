// A serial (SPI) flash part, described by its facts, as it answers the two
// read commands the firmware's flash access protocol sends it: Read JEDEC ID
// (0x9F), whose bytes come out in the order the part sends them, and Read
// SFDP (0x5A), over an SFDP space the part carries (built from its facts with
// a JESD216 basic flash parameter table, or given raw) or not at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// How the SFDP space built from a part's facts is laid out. Parts differ:
// JESD216's first basic table has 9 words, revisions 1.5 and 1.6 have 16;
// the tables sit wherever the part's maker put them (the pointer has 24
// bits); further parameter headers follow the basic table's.
enum class SfdpRevision : uint8_t {
  V1_0,  // basic table of 9 words
  V1_6,  // basic table of 16 words
};
enum class SfdpTable : uint8_t {
  FourByteInstructions,  // id 0xFF84, 2 words: the 4-byte address instructions
  SectorMap,             // id 0xFF81: one map of a uniform part, every sector of every erase type
};
struct SfdpLayout {
  SfdpRevision revision = SfdpRevision::V1_0;
  uint32_t basicTablePointer = 0x30;
  // Tables after the basic one, each with its parameter header, in this
  // order; their tables follow the basic table.
  std::vector<SfdpTable> moreTables;
};

struct SpiFlashPartConfig {
  std::string name = "W25Q128JV";
  // Manufacturer id, memory type, capacity: in the order the part sends them.
  std::vector<uint8_t> jedecId = {0xEF, 0x40, 0x18};
  uint64_t size = 0x1000000;  // bytes
  // The 4 KiB (sector) erase instruction, or none when the part cannot erase 4 KiB.
  std::optional<uint8_t> erase4kOpcode = 0x20;
  // Smallest unit the part programs at once, in bytes (1 for byte-programmed parts, 256 for a page).
  uint32_t programGranularity = 256;
  // Whether the status register's block-protection bits are non-volatile.
  bool nonVolatileProtection = true;
  // Whether the part answers Read SFDP at all.
  bool sfdp = true;
  SfdpLayout sfdpLayout;
  // SFDP space to answer with instead of the one built from the facts (for malformed tables).
  std::optional<std::vector<uint8_t>> rawSfdp;
};

// The SFDP space a part with these facts carries: the header ("SFDP",
// revision, parameter header count), a parameter header for the basic flash
// parameter table (revision, length in 32-bit words, 24-bit table pointer)
// and one for each further table, then the tables: the basic one (erase
// sizes and instruction, write granularity, volatile status bits, density,
// below or above 4 Gbit, and in 16 words also timings, page size, suspend,
// power-down, quad enable, reset and 4-byte addressing) at its pointer, the
// others right after it. Empty when the part has none. Throws
// std::invalid_argument for a pointer that is not word-aligned, lies in the
// headers or past 24 bits.
std::vector<uint8_t> BuildSfdp(const SpiFlashPartConfig& config);
// The basic table's length in 32-bit words for a revision.
uint8_t SfdpBasicTableWords(SfdpRevision revision);

class SpiFlashPart {
 public:
  explicit SpiFlashPart(const SpiFlashPartConfig& config);

  const SpiFlashPartConfig& config() const { return config_; }
  // Read JEDEC ID: `count` bytes as the part shifts them out.
  void readJedecId(uint32_t count, uint8_t* out) const;
  // Read SFDP from a byte address. Where the space has no byte, and on a
  // part without SFDP (which ignores the command), the data line floats high: 0xFF.
  void readSfdp(uint32_t address, uint32_t count, uint8_t* out) const;
  const std::vector<uint8_t>& sfdp() const { return sfdp_; }

 private:
  SpiFlashPartConfig config_;
  std::vector<uint8_t> sfdp_;
};

}  // namespace sim
