// Single hardware accesses: widths, addresses, the sideband window and its
// flush read, and processor state.
#include <gtest/gtest.h>

#include "platform/hw/hw_access.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace expect;
using testing_support::AttachedBoard;

struct EcamCase {
  uint32_t bus, device, function;
  uint64_t address;
};

// The address is 0xE0000000 + (bus << 20) + (device << 15) + (function << 12). Device 31, function
// 5 gives 0xF8000 + 0x5000, hence 0xE00FD000. The last case is the highest function of the window.
TEST(PciEcamAddress, FormsTheFunctionBaseInTheWindow) {
  const EcamCase cases[] = {
      {0, 31, 0, 0xE00F8000}, {0, 31, 5, 0xE00FD000},   {0, 31, 2, 0xE00FA000},
      {1, 0, 0, 0xE0100000},  {255, 31, 7, 0xEFFFF000},
  };
  for (const EcamCase& c : cases) {
    EXPECT_EQ(PciEcamAddress(c.bus, c.device, c.function), c.address) << c.bus << ":" << c.device << ":" << c.function;
  }
}

// The write functions return the value they wrote, which is checked together with the log.
TEST(PortIo, EachOperationIsOneAccessOfItsWidth) {
  AttachedBoard board;
  board->cmos().setByte(0xF3, 0);
  PortWrite8(0x72, 0xF3);
  EXPECT_EQ(PortRead8(0x72), 0xF3);  // the CMOS index reads back
  EXPECT_EQ(PortWrite16(0x80, 0x1234), 0x1234);
  EXPECT_TRUE(Matches(board.bus(), {IoWrite8(0x72, 0xF3), IoRead8(0x72, 0xF3), IoWrite16(0x80, 0x1234)}));
  // The 16-bit write must arrive as one post code of width 2; split into two byte writes it would
  // show up as two codes.
  ASSERT_EQ(board->postCodes().codes().size(), 1u);
  EXPECT_EQ(board->postCodes().codes()[0].width, 2);
  EXPECT_EQ(board->postCodes().codes()[0].value, 0x1234);
}

// Callers can meet this value when a device is missing, so all ones has to be expected as the
// result of a read without an answer.
TEST(PortIo, ReadWhereNothingAnswersIsAllOnes) {
  AttachedBoard board;
  EXPECT_EQ(PortRead8(0x1234), 0xFF);
  EXPECT_EQ(MmioLoad32(0x40000000), 0xFFFFFFFFu);
  EXPECT_EQ(MmioLoad16(0x40000000), 0xFFFF);
}

// The stores overlap to check the byte order. 0x11223344 becomes 0xAABB3344 after the 16-bit store
// at offset 2, and 0xAABBCC44 after the byte store at offset 1. The byte load at offset 0 still
// finds the original 0x44.
TEST(Mmio, LoadsAndStoresAreSingleAccessesOfTheirWidth) {
  AttachedBoard board;
  const uint64_t reg = SidebandAddress(0xAE, 0x400);  // a plain pad configuration word
  EXPECT_EQ(MmioStore32(reg, 0x11223344), 0x11223344u);
  EXPECT_EQ(MmioStore16(reg + 2, 0xAABB), 0xAABB);
  EXPECT_EQ(MmioStore8(reg + 1, 0xCC), 0xCC);
  EXPECT_EQ(MmioLoad8(reg), 0x44);
  EXPECT_EQ(MmioLoad16(reg + 2), 0xAABB);
  EXPECT_EQ(MmioLoad32(reg), 0xAABBCC44u);
  EXPECT_TRUE(
      Matches(board.bus(), {MemWrite32(reg, 0x11223344), MemWrite(2, reg + 2, 0xAABB), MemWrite(1, reg + 1, 0xCC),
                            MemRead(1, reg, 0x44), MemRead(2, reg + 2, 0xAABB), MemRead32(reg, 0xAABBCC44)}));
}

// Both functions return the new value, not the one read. The second call starts from 0xF0F00000:
// the AND mask leaves 0xF0000000, and the OR adds 0x55.
TEST(Mmio, MaskOperationsReadOnceThenWriteOnce) {
  AttachedBoard board;
  const uint64_t reg = SidebandAddress(0xAE, 0x408);
  board->sideband().setRegister32(0xAE, 0x408, 0xF0F0F0F0);
  EXPECT_EQ(MmioAndMask32(reg, 0xFFFF0000), 0xF0F00000u);
  EXPECT_EQ(MmioAndOrMask32(reg, 0xFF00FFFF, 0x00000055), 0xF0000055u);
  EXPECT_TRUE(Matches(board.bus(), {MemRead32(reg, 0xF0F0F0F0), MemWrite32(reg, 0xF0F00000), MemRead32(reg, 0xF0F00000),
                                    MemWrite32(reg, 0xF0000055)}));
}

TEST(Sideband, Read32LoadsTheRegisterAtTheComposedAddress) {
  AttachedBoard board;
  board->sideband().setRegister32(0xAE, 0x1A8, 0x00008001);
  uint32_t value = 0;
  EXPECT_EQ(SidebandRead32(0xAE, 0x1A8, &value), efi::EFI_SUCCESS);
  EXPECT_EQ(value, 0x00008001u);
  EXPECT_TRUE(Matches(board.bus(), {MemRead32(0xFDAE01A8, 0x00008001)}));
}

// The output is filled with 0xAA bytes, so those beyond the requested width must still be there
// afterwards. The register 0x11223344 holds 0x33 at offset 1 and 0x1122 at offset 2, which gives
// 0xAAAAAA33 and 0xAAAA1122.
TEST(Sideband, ReadStoresOnlyTheRequestedWidth) {
  struct Case {
    uint8_t width;
    uint16_t offset;
    uint32_t stored;
  };
  const Case cases[] = {{1, 0x401, 0xAAAAAA33}, {2, 0x402, 0xAAAA1122}, {4, 0x400, 0x11223344}};
  for (const Case& c : cases) {
    AttachedBoard board;
    board->sideband().setRegister32(0xAE, 0x400, 0x11223344);
    uint32_t out = 0xAAAAAAAA;
    EXPECT_EQ(SidebandRead(0xAE, c.offset, c.width, &out), efi::EFI_SUCCESS);
    EXPECT_EQ(out, c.stored) << "width " << int(c.width);
    EXPECT_TRUE(Matches(board.bus(), {MemRead(c.width, SidebandAddress(0xAE, c.offset))}));
  }
}

TEST(Sideband, MisalignedOrOddWidthIsRefusedWithoutAnyAccess) {
  struct Case {
    uint8_t width;
    uint16_t offset;
  };
  // The first three cases have a valid width but an offset that is not a multiple of it, such as
  // 0x1A6 % 4 = 2. The others have an aligned offset and a width other than 1, 2 or 4.
  const Case cases[] = {{4, 0x1A6}, {2, 0x1}, {4, 0x1A2}, {3, 0x100}, {0, 0x100}, {8, 0x100}};
  for (const Case& c : cases) {
    AttachedBoard board;
    uint32_t out = 0x5A5A5A5A;
    EXPECT_EQ(SidebandWrite(0xAE, c.offset, c.width, 0xFFFFFFFF), efi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(SidebandRead(0xAE, c.offset, c.width, &out), efi::EFI_INVALID_PARAMETER);
    EXPECT_EQ(out, 0x5A5A5A5Au);
    EXPECT_TRUE(board.all().empty()) << "width " << int(c.width) << " offset " << c.offset;
  }
}

// A value wider than the access is cut to its low bytes: 0x12345678 is stored as 0x78 with width 1
// and as 0x5678 with width 2. The flush is a 32-bit read whatever the width of the write.
TEST(Sideband, EveryWriteIsFollowedByExactlyOneFlushRead) {
  struct Case {
    uint8_t width;
    uint16_t offset;
    uint32_t value;
    uint64_t stored;
  };
  const Case cases[] = {
      {1, 0x403, 0x12345678, 0x78}, {2, 0x402, 0x12345678, 0x5678}, {4, 0x400, 0x12345678, 0x12345678}};
  for (const Case& c : cases) {
    AttachedBoard board;
    EXPECT_EQ(SidebandWrite(0xAE, c.offset, c.width, c.value), efi::EFI_SUCCESS);
    EXPECT_TRUE(Matches(board.bus(), {MemWrite(c.width, SidebandAddress(0xAE, c.offset), c.stored),
                                      MemRead32(SIDEBAND_FLUSH_ADDRESS)}));
    EXPECT_EQ(board->sideband().flushReads(), 1u);
  }
}

// The AND comes before the OR: 0xFFFF8001 & 0xFFFF7FFF is 0xFFFF0001, and OR with 2 gives
// 0xFFFF0003.
TEST(Sideband, AndOr32IsReadThenWriteThenFlush) {
  AttachedBoard board;
  board->sideband().setRegister32(0xAE, 0x1A8, 0xFFFF8001);
  EXPECT_EQ(SidebandAndOr32(0xAE, 0x1A8, 0xFFFF7FFF, 0x2), efi::EFI_SUCCESS);
  EXPECT_EQ(board->sideband().register32(0xAE, 0x1A8), 0xFFFF0003u);
  EXPECT_TRUE(Matches(board.bus(),
                      {MemRead32(0xFDAE01A8, 0xFFFF8001), MemWrite32(0xFDAE01A8, 0xFFFF0003), MemRead32(0xFDC73418)}));
}

// The masks would replace the register with all ones, so going on after the failed read would
// store a value that does not depend on the register at all. Even the flush read must be missing.
TEST(Sideband, AndOr32WhoseReadFailsWritesNothing) {
  AttachedBoard board;
  EXPECT_EQ(SidebandAndOr32(0xAE, 0x1A6, 0, 0xFFFFFFFF), efi::EFI_INVALID_PARAMETER);
  EXPECT_TRUE(board.all().empty());
}

// The flag is checked through the firmware's own functions and through the model's state, so a
// fault in just one of them cannot go unnoticed.
TEST(CpuState, InterruptFlagFollowsOffAndOn) {
  AttachedBoard board;
  board->cpu().interruptsEnabled = true;
  EXPECT_TRUE(InterruptsEnabled());
  EXPECT_EQ(ReadCpuFlags() & CPU_FLAGS_INTERRUPT_ENABLE, CPU_FLAGS_INTERRUPT_ENABLE);
  InterruptsOff();
  EXPECT_FALSE(board->cpu().interruptsEnabled);
  EXPECT_FALSE(InterruptsEnabled());
  InterruptsOn();
  EXPECT_TRUE(board->cpu().interruptsEnabled);
}

TEST(CpuState, TimestampCountsVirtualTicksAndPauseCostsTime) {
  AttachedBoard board;
  const uint64_t first = ReadTimestamp();
  SpinPause();
  PortRead8(0x80);
  const uint64_t second = ReadTimestamp();
  const sim::VirtualClock& clock = board->clock();
  // Only one timestamp read counts towards the difference, although two are made: the interval
  // runs from the same point in the first to that in the second. Because pausing and port accesses
  // cost virtual time, polling loops reach their end on the model as well.
  EXPECT_EQ(second - first, clock.costTicks(sim::CostClass::ReadTsc) + clock.costTicks(sim::CostClass::Pause) +
                                clock.costTicks(sim::CostClass::PortIo));
  EXPECT_TRUE(Matches(board.all(),
                      {Cpu(sim::CpuOp::ReadTsc), Cpu(sim::CpuOp::Pause), IoRead8(0x80), Cpu(sim::CpuOp::ReadTsc)}));
}

}  // namespace
