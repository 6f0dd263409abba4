// Upper-bank CMOS: the five-access byte sequences and bit fields, including
// fields that run across two bytes.
#include <gtest/gtest.h>

#include "platform/cmos/cmos.h"
#include "tests/support/board_fixture.h"
#include "tests/support/protocol_sequences.h"

namespace {

using namespace expect;
using testing_support::AttachedBoard;

TEST(CmosByte, ReadSelectsTheUpperBankAndEndsWithIndexZero) {
  // One index has bit 7 clear and the other has it set already. Both must go out with the bit set,
  // so 0x10 is selected as 0x90 while 0xF7 stays 0xF7.
  for (uint8_t index : {uint8_t{0x10}, uint8_t{0xF7}}) {
    AttachedBoard board;
    board->cmos().setByte(index, 0x5C);
    EXPECT_EQ(CmosReadByte(index), 0x5C);
    EXPECT_TRUE(Matches(board.bus(), CmosRead(index, 0x5C)));
    EXPECT_EQ(board->cmos().indexRegister(), 0);
  }
  AttachedBoard board;
  CmosReadByte(0x10);
  EXPECT_EQ(board.bus()[0].value, 0x90u);  // bit 7 set on the index port
}

TEST(CmosByte, WriteIsTheSameSequenceWithADataWrite) {
  AttachedBoard board;
  CmosWriteByte(0xF7, 0x41);
  EXPECT_EQ(board->cmos().byte(0xF7), 0x41);
  EXPECT_TRUE(Matches(board.bus(), CmosWrite(0xF7, 0x41)));
  EXPECT_EQ(board->cmos().indexRegister(), 0);
}

// A bit address is byte index * 8 + bit number, so 1945 is bit 1 of byte 0xF3. byte1 is the
// content of the byte after it.
struct FieldReadCase {
  const char* name;
  uint32_t bitAddress;
  uint8_t width;
  uint8_t byte0;
  uint8_t byte1;
  uint8_t expected;
};

TEST(CmosField, ReadsRightAlignedValues) {
  // In 0b0001'0100 bits 1-2 and bits 3-4 both read as 2. The straddling field takes bits 6-7 of
  // 0xF2 as its low part and bit 0 of 0xF3 as its top bit, so the other bits of a 0xFF there must
  // be masked off.
  const FieldReadCase cases[] = {
      {"touchpad vendor", 1945, 2, 0b0001'0100, 0, 2},
      {"boot path", 1947, 2, 0b0001'0100, 0, 2},
      {"whole byte", 1968 - 16, 8, 0x86, 0, 0x86},
      {"single bit", 1936, 1, 0xFE, 0, 0},
      {"straddles two bytes", 0xF2 * 8 + 6, 3, 0b1100'0000, 0b0000'0001, 0b111},
      {"straddle, high part only", 0xF2 * 8 + 6, 3, 0b0000'0000, 0b1111'1111, 0b100},
  };
  for (const FieldReadCase& c : cases) {
    AttachedBoard board;
    const uint8_t byte = static_cast<uint8_t>(c.bitAddress >> 3);
    board->cmos().setByte(byte, c.byte0);
    board->cmos().setByte(static_cast<uint8_t>(byte + 1), c.byte1);
    EXPECT_EQ(CmosReadField(c.bitAddress, c.width), c.expected) << c.name;
    // Bit 6 plus width 3 is 9, past the byte, and costs two reads of five accesses. A whole byte
    // gives exactly 8 and needs one.
    const bool straddles = (c.bitAddress & 7) + c.width > 8;
    EXPECT_EQ(board.bus().size(), straddles ? 10u : 5u) << c.name;
  }
}

struct FieldWriteCase {
  const char* name;
  uint32_t bitAddress;
  uint8_t width;
  uint8_t value;
  uint8_t before0, before1;
  uint8_t after0, after1;
};

TEST(CmosField, WritesOnlyTheFieldBits) {
  // Value 5 is 0b101, cut to 0b01 in a two-bit field: bit 1 stays set and bit 2 is cleared, giving
  // 0xFB. In the last row 0b010 sets bit 7 of the first byte, 0x3F to 0xBF, and clears bit 0 of
  // the next, 0xA5 to 0xA4.
  const FieldWriteCase cases[] = {
      {"vendor 1 into 0xFF", 1945, 2, 1, 0xFF, 0x00, 0xFB, 0x00},
      {"value wider than the field keeps its low bits", 1945, 2, 5, 0xFF, 0x00, 0xFB, 0x00},
      {"boot path 2", 1947, 2, 2, 0x00, 0x00, 0x10, 0x00},
      {"whole byte", 1968, 8, 0x86, 0x12, 0x00, 0x86, 0x00},
      {"clear the request bit", 1936, 1, 0, 0xFF, 0x00, 0xFE, 0x00},
      {"straddling field", 0xF2 * 8 + 6, 3, 0b101, 0x00, 0xFF, 0x40, 0xFF},
      {"straddling field keeps other bits", 0xF2 * 8 + 6, 3, 0b010, 0x3F, 0xA5, 0xBF, 0xA4},
  };
  for (const FieldWriteCase& c : cases) {
    AttachedBoard board;
    const uint8_t byte = static_cast<uint8_t>(c.bitAddress >> 3);
    const uint8_t next = static_cast<uint8_t>(byte + 1);
    board->cmos().setByte(byte, c.before0);
    board->cmos().setByte(next, c.before1);
    CmosWriteField(c.bitAddress, c.width, c.value);
    EXPECT_EQ(board->cmos().byte(byte), c.after0) << c.name;
    EXPECT_EQ(board->cmos().byte(next), c.after1) << c.name;
  }
}

// Even a field that fills its byte is read first, though none of the old bits survive.
TEST(CmosField, WriteInOneByteIsReadThenWrite) {
  AttachedBoard board;
  board->cmos().setByte(0xF6, 0x11);
  CmosWriteField(1968, 8, 0x86);
  EXPECT_TRUE(Matches(board.bus(), Concat({CmosRead(0xF6, 0x11), CmosWrite(0xF6, 0x86)})));
}

// The first byte is written back before the second is read.
TEST(CmosField, StraddlingWriteIsReadWriteOfEachByteInOrder) {
  AttachedBoard board;
  board->cmos().setByte(0xF2, 0x3F);
  board->cmos().setByte(0xF3, 0xA5);
  CmosWriteField(0xF2 * 8 + 6, 3, 0b010);
  EXPECT_TRUE(Matches(
      board.bus(), Concat({CmosRead(0xF2, 0x3F), CmosWrite(0xF2, 0xBF), CmosRead(0xF3, 0xA5), CmosWrite(0xF3, 0xA4)})));
}

}  // namespace
