// Flash part descriptions as the platform configuration database holds them,
// and the records identification builds from them. One part is the same
// token number in four token spaces: its header, its parameters (laid out by
// kind) and two auxiliary byte strings.
#pragma once

#include "platform/efi/efi_types.h"

namespace board_dxe {

inline constexpr efi::UINTN REMEMBERED_PART_TOKEN = 273;  // token-number database: the last part found
inline constexpr uint32_t GENERIC_PART_TOKEN = 0x12345678;  // tried last: any SPI part that has SFDP tables
inline constexpr uint32_t GENERIC_PART_ID = 0x12345678;     // an SPI header identified through SFDP

enum FlashPartKind : uint8_t {
  FLASH_KIND_PARALLEL_THREE_CYCLE = 0,  // identifier mode entered by 0xAA, 0x55, 0x90
  FLASH_KIND_PARALLEL_ONE_CYCLE = 1,    // identifier mode entered by 0x90
  FLASH_KIND_PARALLEL_UNPROBED = 2,     // parallel layout, never probed
  FLASH_KIND_SPI = 3,
};

inline constexpr uint32_t PART_HEADER_SIZE = 16;
inline constexpr uint32_t PARALLEL_PARAMETER_AREA_SIZE = 32;
inline constexpr uint32_t SPI_PARAMETER_AREA_SIZE = 64;
inline constexpr uint32_t PART_AUX_SIZE = 32;

// The header entry, byte for byte.
struct FlashPartHeader {
  uint8_t kind;
  uint8_t reserved[3];
  uint32_t partId;  // parallel: identifier word in bits 15:0; SPI: JEDEC bytes, first in bits 7:0
  uint32_t partWord;
  uint16_t blockSize256;  // erase block size / 256
  uint16_t blockCount;
};
static_assert(sizeof(FlashPartHeader) == PART_HEADER_SIZE);
static_assert(offsetof(FlashPartHeader, partId) == 4);
static_assert(offsetof(FlashPartHeader, partWord) == 8);
static_assert(offsetof(FlashPartHeader, blockSize256) == 12);
static_assert(offsetof(FlashPartHeader, blockCount) == 14);

// Offsets in a parameter entry.
inline constexpr uint32_t PARALLEL_ENTRY_ADDRESSES = 4;  // idAddress, commandAddress1, commandAddress2
inline constexpr uint32_t SPI_ENTRY_COMMANDS = 4;
inline constexpr uint32_t SPI_ENTRY_FLAG_BYTES = 16;  // bytes 16 to 22
inline constexpr uint32_t SPI_ENTRY_EXTRA_BYTES = 24;
inline constexpr uint32_t SPI_ENTRY_ERASE_BLOCK_SIZE = 32;
inline constexpr uint32_t SPI_ENTRY_EXTRA_WORD = 36;

// The candidate as loaded from the database; length counts the bytes up to
// the end of the header.
struct __attribute__((packed)) FlashPartDescriptor {
  uint32_t length;
  uint8_t* parameterArea;  // the raw parameter area of the candidate's kind
  FlashPartHeader header;
  uint8_t auxData1[PART_AUX_SIZE];
  uint8_t auxData2[PART_AUX_SIZE];
};
static_assert(offsetof(FlashPartDescriptor, parameterArea) == 4);
static_assert(offsetof(FlashPartDescriptor, header) == 4 + sizeof(void*));
static_assert(offsetof(FlashPartDescriptor, auxData1) == 4 + sizeof(void*) + PART_HEADER_SIZE);
static_assert(sizeof(FlashPartDescriptor) == 4 + sizeof(void*) + PART_HEADER_SIZE + 2 * PART_AUX_SIZE);

struct ParallelFlashParameters {
  uint64_t idAddress;
  uint64_t commandAddress1;  // three-cycle parts: 0xAA, 0x90, 0xF0
  uint64_t commandAddress2;  // three-cycle parts: 0x55
};
static_assert(sizeof(ParallelFlashParameters) == 24);

// SpiFlashParameters.flags
inline constexpr uint32_t SPI_FLAG_PROGRAMS_64_OR_MORE = 1u << 3;
inline constexpr uint32_t SPI_FLAG_ID_LENGTH_SHIFT = 4;  // bits 6:4: JEDEC identifier bytes to read
inline constexpr uint32_t SPI_FLAG_ID_LENGTH_MASK = 7;
inline constexpr uint32_t SPI_FLAG_NON_VOLATILE_PROTECTION = 1u << 10;
inline constexpr uint32_t SPI_COMMAND_ERASE_4K = 1;  // index in commandBytes

struct SpiFlashParameters {
  uint8_t commandBytes[12];
  uint32_t flags;
  uint8_t extraBytes[4];
  uint32_t deviceSize;  // bytes
  uint32_t eraseBlockSize;  // bytes
  uint32_t extraWord;
};
static_assert(offsetof(SpiFlashParameters, flags) == 12);
static_assert(offsetof(SpiFlashParameters, deviceSize) == 20);
static_assert(sizeof(SpiFlashParameters) == 32);

inline constexpr uint16_t FLASH_FILL_WORD = 0xFFFF;
inline constexpr uint8_t FLASH_SIZE_CODE_UNKNOWN = 0xFF;

struct FlashDevice {
  uint32_t kind;
  uint32_t partId;
  uint32_t partWord;
  uint8_t sizeCode;
  uint8_t auxData1[PART_AUX_SIZE];
  uint8_t auxData2[PART_AUX_SIZE];
  uint16_t blockSize256;
  uint16_t blockCount;
  uint16_t fillWord;
  void* parameters;  // ParallelFlashParameters or SpiFlashParameters, by kind
};
static_assert(offsetof(FlashDevice, sizeCode) == 12);
static_assert(offsetof(FlashDevice, blockSize256) == 78);
static_assert(offsetof(FlashDevice, fillWord) == 82);

}  // namespace board_dxe
