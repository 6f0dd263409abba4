/*
 * Encodes flash part descriptions into the byte entries of a configuration database and supplies a
 * default set of parts. AddFlashPartTable creates the token spaces and stores what
 * FlashPartHeaderBytes and FlashPartParameterBytes return for each part, all under the part's one
 * token. Both encoders start from a zero-filled buffer and write only the fields in use, so the
 * gaps of the layout read as zero.
 */
#include "sim/cores/flash_part_table.h"

#include <algorithm>

#include "platform/efi/efi_guids.h"

namespace sim {

namespace {

constexpr size_t kHeaderSize = 16;
constexpr size_t kParallelParameterSize = 28;
constexpr size_t kSpiParameterSize = 40;

constexpr uint32_t kBlock4k = 0x1000;

// The instructions common serial flash parts share, in the table's command-byte order.
constexpr std::array<uint8_t, 12> kStandardSpiCommands = {
    0x02,  // page program
    0x20,  // 4 KiB sector erase
    0x05,  // read status register
    0x03,  // read
    0x06,  // write enable
    0x01,  // write status register
    0x9F,  // read JEDEC id
    0xD8,  // 64 KiB block erase
    0xC7,  // chip erase
    0x0B,  // fast read
    0x04,  // write disable
    0x5A,  // read SFDP
};

// The type of the value sets how many bytes are written: a uint16_t of 0x1000 at offset 14 becomes
// 00 at 14 and 10 at 15. The buffer must already reach offset + sizeof(T).
template <typename T>
void PutLe(std::vector<uint8_t>& bytes, size_t offset, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    bytes[offset + i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
}

FlashPartEntry SpiPart(uint32_t token, std::string name, std::initializer_list<uint8_t> jedecId, uint32_t size,
                       bool nonVolatileProtection) {
  FlashPartEntry part;
  part.token = token;
  part.name = std::move(name);
  part.kind = FlashPartKind::Spi;
  part.partId = PartIdFromBytes(jedecId);
  part.blockSize256 = kBlock4k / 256;
  // 16 MiB gives 0x1000000 / 0x1000 = 4096 blocks, and size 0 gives 0. The field has 16 bits, so a
  // size must stay below 65536 blocks, or 256 MiB.
  part.blockCount = static_cast<uint16_t>(size / kBlock4k);
  part.commandBytes = kStandardSpiCommands;
  part.flagBytes[kFlagPageProgram] = 1;
  // The id length follows the bytes given, so a three-byte id stores 3 here.
  part.flagBytes[kFlagIdLength] = static_cast<uint8_t>(jedecId.size());
  part.flagBytes[kFlagNonVolatileProtection] = nonVolatileProtection ? 1 : 0;
  part.eraseBlockSize = kBlock4k;
  return part;
}

}  // namespace

// {0xC2, 0x20, 0x18} becomes 0x001820C2. The id has room for four bytes at most; a fifth would
// need a shift by 32, which is undefined for this type.
uint32_t PartIdFromBytes(std::initializer_list<uint8_t> bytes) {
  uint32_t id = 0;
  unsigned shift = 0;
  for (uint8_t byte : bytes) {
    id |= static_cast<uint32_t>(byte) << shift;
    shift += 8;
  }
  return id;
}

std::vector<uint8_t> FlashPartHeaderBytes(const FlashPartEntry& part) {
  // The raw bytes go out as they are, with no check of their length, so a test can store an entry
  // shorter or longer than the layout.
  if (part.rawHeader) return *part.rawHeader;
  std::vector<uint8_t> bytes(kHeaderSize, 0);
  bytes[0] = static_cast<uint8_t>(part.kind);
  PutLe(bytes, 4, part.partId);
  PutLe(bytes, 8, part.partWord);
  PutLe(bytes, 12, part.blockSize256);
  PutLe(bytes, 14, part.blockCount);
  return bytes;
}

std::optional<std::vector<uint8_t>> FlashPartParameterBytes(const FlashPartEntry& part) {
  // Raw bytes come before the withParameters test, so they are stored even when that flag is
  // false.
  if (part.rawParameters) return *part.rawParameters;
  if (!part.withParameters) return std::nullopt;
  // Every kind other than Spi takes the 28-byte layout, including the one that is not probed.
  if (part.kind != FlashPartKind::Spi) {
    std::vector<uint8_t> bytes(kParallelParameterSize, 0);
    PutLe(bytes, 4, part.idAddress);
    PutLe(bytes, 12, part.commandAddress1);
    PutLe(bytes, 20, part.commandAddress2);
    return bytes;
  }
  std::vector<uint8_t> bytes(kSpiParameterSize, 0);
  // The three arrays fill bytes 4 to 15, 16 to 22 and 24 to 27. Their fixed sizes keep them from
  // overlapping; growing one would need new offsets.
  std::copy(part.commandBytes.begin(), part.commandBytes.end(), bytes.begin() + 4);
  std::copy(part.flagBytes.begin(), part.flagBytes.end(), bytes.begin() + 16);
  std::copy(part.extraBytes.begin(), part.extraBytes.end(), bytes.begin() + 24);
  PutLe(bytes, 32, part.eraseBlockSize);
  PutLe(bytes, 36, part.extraWord);
  return bytes;
}

void AddFlashPartTable(PcdDatabase& database, const std::vector<FlashPartEntry>& parts) {
  // The spaces are created ahead of the loop, so an empty part list still leaves all four in
  // place.
  for (const efi::EFI_GUID* space : {&efi::FLASH_PART_HEADER_SPACE_GUID, &efi::FLASH_PART_PARAMETER_SPACE_GUID,
                                     &efi::FLASH_PART_AUX1_SPACE_GUID, &efi::FLASH_PART_AUX2_SPACE_GUID}) {
    database.addSpace(*space);
  }
  for (const FlashPartEntry& part : parts) {
    database.setEntry(efi::FLASH_PART_HEADER_SPACE_GUID, part.token, FlashPartHeaderBytes(part));
    if (auto parameters = FlashPartParameterBytes(part)) {
      database.setEntry(efi::FLASH_PART_PARAMETER_SPACE_GUID, part.token, std::move(*parameters));
    }
    if (!part.aux1.empty()) database.setEntry(efi::FLASH_PART_AUX1_SPACE_GUID, part.token, part.aux1);
    if (!part.aux2.empty()) database.setEntry(efi::FLASH_PART_AUX2_SPACE_GUID, part.token, part.aux2);
  }
}

std::vector<FlashPartEntry> DefaultFlashPartTable() {
  std::vector<FlashPartEntry> parts;
  parts.push_back(SpiPart(0x100, "MX25L12835F", {0xC2, 0x20, 0x18}, 16 << 20, true));
  parts.push_back(SpiPart(0x101, "W25Q128JV", {0xEF, 0x40, 0x18}, 16 << 20, true));
  parts.push_back(SpiPart(0x102, "GD25Q127C", {0xC8, 0x40, 0x18}, 16 << 20, true));
  parts.push_back(SpiPart(0x103, "W25Q64JV", {0xEF, 0x40, 0x17}, 8 << 20, true));

  // A LPC flash identified by the three-cycle sequence at the top of the 4 GiB space.
  FlashPartEntry sst;
  sst.token = 0x104;
  sst.name = "SST49LF008A";
  sst.kind = FlashPartKind::ParallelThreeCycleId;
  sst.partId = PartIdFromBytes({0xBF, 0x5A});
  sst.blockSize256 = kBlock4k / 256;
  // 1 MiB in 4 KiB blocks is 256 blocks. A part of that size ending at 4 GiB starts at 0xFFF00000,
  // the id address below.
  sst.blockCount = (1 << 20) / kBlock4k;
  sst.idAddress = 0xFFF00000;
  sst.commandAddress1 = 0xFFF05555;
  sst.commandAddress2 = 0xFFF02AAA;
  parts.push_back(sst);

  // A firmware hub: one 0x90 write puts it into id mode; it erases in 64 KiB blocks.
  FlashPartEntry fwh;
  fwh.token = 0x105;
  fwh.name = "82802AC";
  fwh.kind = FlashPartKind::ParallelOneCycleId;
  fwh.partId = PartIdFromBytes({0x89, 0xAC});
  fwh.blockSize256 = 0x10000 / 256;
  // 0x100000 / 0x10000 = 16 blocks. commandAddress2 keeps its 0, as a single id write needs no
  // second address.
  fwh.blockCount = (1 << 20) / 0x10000;
  fwh.idAddress = 0xFFF00000;
  fwh.commandAddress1 = 0xFFF00000;
  parts.push_back(fwh);

  // Any part that describes itself: its SFDP gives the size and the erase block.
  FlashPartEntry generic = SpiPart(kGenericSfdpPartId, "generic SFDP part", {0, 0, 0}, 0, false);
  // SpiPart was given a zero id and size 0, so the block count is already 0. The id and both erase
  // sizes are replaced here, while the common commands and the id length of 3 stay.
  generic.partId = kGenericSfdpPartId;
  generic.blockSize256 = 0;
  generic.eraseBlockSize = 0;
  parts.push_back(generic);
  return parts;
}

PcdDatabase DefaultPcdDatabase(const std::vector<FlashPartEntry>& parts) {
  PcdDatabase database;
  AddFlashPartTable(database, parts);
  database.setValue32(kIdentifiedFlashPartToken, 0);
  return database;
}

}  // namespace sim
