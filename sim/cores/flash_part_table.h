// The flash part table the platform configuration database carries: one part
// is the same token number in four token spaces.
//  - header (16 bytes): byte 0 kind, bytes 1-3 zero, u32 part id at 4, u32
//    part word at 8, u16 erase block size / 256 at 12, u16 block count at 14;
//  - parameters, for parallel kinds (28 bytes): bytes 0-3 zero, u64 address
//    the id is read at (4), u64 command addresses at 12 and 20;
//    for SPI (40 bytes): bytes 0-3 zero, 12 command bytes at 4, 7 flag bytes
//    at 16, byte 23 zero, 4 extra bytes at 24, 28-31 zero, u32 erase block
//    size at 32, u32 extra word at 36;
//  - aux1 and aux2 (up to 32 bytes each), present only when not empty.
// All little-endian. Entries here are written from the parts' data sheets,
// not from what the firmware expects to find.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "sim/cores/dxe_pcd.h"

namespace sim {

enum class FlashPartKind : uint8_t {
  ParallelThreeCycleId = 0,  // identified by the 0xAA/0x55/0x90 write sequence
  ParallelOneCycleId = 1,    // identified by a single 0x90 write
  ParallelNeverProbed = 2,   // a parallel layout the firmware does not probe
  Spi = 3,
};

// The token whose 32-bit value is the token number of the part last identified (0: none).
inline constexpr uint64_t kIdentifiedFlashPartToken = 273;
// The part id (and token) of the entry for any part that describes itself by SFDP.
inline constexpr uint32_t kGenericSfdpPartId = 0x12345678;

// Indices into FlashPartEntry::commandBytes and ::flagBytes whose meaning is fixed.
inline constexpr size_t kErase4kCommand = 1;
inline constexpr size_t kFlagPageProgram = 3;            // bit 0: programs in units of 64 bytes or more
inline constexpr size_t kFlagIdLength = 4;               // bits 2:0: JEDEC id bytes to read
inline constexpr size_t kFlagNonVolatileProtection = 6;  // bit 0: status-register protection bits non-volatile

struct FlashPartEntry {
  uint32_t token = 0;
  std::string name;  // not encoded; for tests and accounts
  FlashPartKind kind = FlashPartKind::Spi;
  // Parallel kinds: the identifier word (manufacturer in the low byte); SPI: the JEDEC id bytes, first in the LSB.
  uint32_t partId = 0;
  uint32_t partWord = 0;
  uint16_t blockSize256 = 0x10;  // erase block size / 256
  uint16_t blockCount = 0;
  // Parallel kinds.
  uint64_t idAddress = 0;
  uint64_t commandAddress1 = 0;  // where 0xAA, 0x90 and 0xF0 are written
  uint64_t commandAddress2 = 0;  // where 0x55 is written
  // SPI.
  std::array<uint8_t, 12> commandBytes{};
  std::array<uint8_t, 7> flagBytes{};  // entry bytes 16..22
  std::array<uint8_t, 4> extraBytes{};
  uint32_t eraseBlockSize = 0;
  uint32_t extraWord = 0;
  std::vector<uint8_t> aux1;
  std::vector<uint8_t> aux2;
  // False leaves the parameter entry out of the table.
  bool withParameters = true;
  // Bytes to store instead of the encoded entries, for malformed parts.
  std::optional<std::vector<uint8_t>> rawHeader;
  std::optional<std::vector<uint8_t>> rawParameters;
};

// Bytes in the order a part sends them, as a part id: the first in the LSB.
uint32_t PartIdFromBytes(std::initializer_list<uint8_t> bytes);

// The entries as the table stores them (the raw overrides when set).
std::vector<uint8_t> FlashPartHeaderBytes(const FlashPartEntry& part);
// Empty when the part leaves its parameter entry out.
std::optional<std::vector<uint8_t>> FlashPartParameterBytes(const FlashPartEntry& part);

// Puts the parts into the four token spaces, in table order; each space
// exists afterwards, even with no entries.
void AddFlashPartTable(PcdDatabase& database, const std::vector<FlashPartEntry>& parts);

// Common SPI parts, a parallel part and a firmware hub, and the generic SFDP entry last.
std::vector<FlashPartEntry> DefaultFlashPartTable();

// A database as the platform ships it: the part table in its four spaces and
// the identified-part token at 0.
PcdDatabase DefaultPcdDatabase(const std::vector<FlashPartEntry>& parts = DefaultFlashPartTable());

}  // namespace sim
