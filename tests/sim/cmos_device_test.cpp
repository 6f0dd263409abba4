/*
 * Drives the CMOS device directly through its index and data ports, without a bus, and checks
 * which cell is reached and what the change record holds.
 */
#include <gtest/gtest.h>

#include "sim/devices/cmos.h"

namespace {

TEST(CmosDevice, IndexReadsBackAndDataFollowsTheLowSevenBits) {
  sim::VirtualClock clock;
  sim::CmosDevice cmos(clock);
  cmos.write(0x72, 1, 0xF3);
  EXPECT_EQ(cmos.read(0x72, 1), 0xF3u);
  cmos.write(0x73, 1, 0x18);
  EXPECT_EQ(cmos.byte(0xF3), 0x18);
  // 0xF3 & 0x7F is 0x73, so both indexes name one cell.
  cmos.write(0x72, 1, 0x73);  // same cell without the bank bit
  EXPECT_EQ(cmos.read(0x73, 1), 0x18u);
}

TEST(CmosDevice, RecordsEveryDataWriteWithOldAndNewValues) {
  sim::VirtualClock clock;
  sim::CmosDevice cmos(clock);
  // Set up behind the ports, so it is absent from the two changes counted below.
  cmos.setByte(0xF2, 0x01);
  cmos.write(0x72, 1, 0xF2);
  cmos.write(0x73, 1, 0x01);  // unchanged, still a write
  clock.advance(10);
  cmos.write(0x73, 1, 0x00);
  ASSERT_EQ(cmos.changes().size(), 2u);
  EXPECT_EQ(cmos.changes()[0].before, 0x01);
  EXPECT_EQ(cmos.changes()[0].after, 0x01);
  EXPECT_EQ(cmos.changes()[0].time, 0u);
  EXPECT_EQ(cmos.changes()[1].index, 0xF2);
  EXPECT_EQ(cmos.changes()[1].before, 0x01);
  EXPECT_EQ(cmos.changes()[1].after, 0x00);
  EXPECT_EQ(cmos.changes()[1].time, 10u);
}

}  // namespace
