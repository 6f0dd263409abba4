// Byte and bit-field access to the upper CMOS bank through the index/data
// port pair, generic over the I/O policy.
#pragma once

#include "platform/hw/hw_access.h"

inline constexpr uint16_t CMOS_INDEX_PORT = 0x72;
inline constexpr uint16_t CMOS_DATA_PORT = 0x73;
inline constexpr uint8_t CMOS_UPPER_BANK_SELECT = 0x80;

template <typename Io>
struct CmosBank {
  static uint8_t ReadByte(uint8_t index) {
    Select(index);
    const uint8_t value = Io::In8(CMOS_DATA_PORT);
    Deselect();
    return value;
  }

  static void WriteByte(uint8_t index, uint8_t value) {
    Select(index);
    Io::Out8(CMOS_DATA_PORT, value);
    Deselect();
  }

  // A field may run from the high bits of one byte into the low bits of the
  // next. All arithmetic is on 8-bit values, so a width-8 mask is 0xFF.
  static uint8_t ReadField(uint32_t bitAddress, uint8_t width) {
    const uint8_t byte = static_cast<uint8_t>(bitAddress >> 3);
    const uint8_t shift = bitAddress & 7;
    if (width <= 8 - shift) {
      return (ReadByte(byte) & (LowMask(width) << shift)) >> shift;
    }
    const uint8_t lowWidth = 8 - shift;
    const uint8_t low = (ReadByte(byte) & (LowMask(lowWidth) << shift)) >> shift;
    const uint8_t high = ReadByte(static_cast<uint8_t>(byte + 1)) & LowMask(width + shift - 8);
    return static_cast<uint8_t>(low | (high << lowWidth));
  }

  static void WriteField(uint32_t bitAddress, uint8_t width, uint8_t value) {
    const uint8_t byte = static_cast<uint8_t>(bitAddress >> 3);
    const uint8_t shift = bitAddress & 7;
    const uint8_t v = value & LowMask(width);
    if (width <= 8 - shift) {
      const uint8_t old = ReadByte(byte);
      WriteByte(byte, static_cast<uint8_t>((old & ~(LowMask(width) << shift)) | (v << shift)));
      return;
    }
    const uint8_t lowWidth = 8 - shift;
    const uint8_t oldLow = ReadByte(byte);
    WriteByte(byte, static_cast<uint8_t>((oldLow & ~(LowMask(lowWidth) << shift)) | ((v << shift) & 0xFF)));
    const uint8_t next = static_cast<uint8_t>(byte + 1);
    const uint8_t oldHigh = ReadByte(next);
    WriteByte(next, static_cast<uint8_t>((oldHigh & ~LowMask(width + shift - 8)) | (v >> lowWidth)));
  }

 private:
  // (1 << width) - 1 in 8-bit arithmetic: width 8 gives 0xFF.
  static constexpr uint8_t LowMask(unsigned width) {
    return static_cast<uint8_t>(static_cast<uint8_t>(1u << width) - 1u);
  }

  static void Select(uint8_t index) {
    Io::Out8(CMOS_INDEX_PORT, index | CMOS_UPPER_BANK_SELECT);
    Io::Out8(IO_DELAY_PORT, 0);
  }

  // Every access leaves the index register at 0.
  static void Deselect() {
    Io::Out8(IO_DELAY_PORT, 0);
    Io::Out8(CMOS_INDEX_PORT, 0);
  }
};
