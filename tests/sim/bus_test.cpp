// The bus: device ranges, all-ones where nothing answers, the log and the
// virtual clock.
#include <gtest/gtest.h>

#include "sim/board.h"
#include "sim/bus.h"
#include "sim/devices/ram.h"

namespace {

TEST(Bus, ReadWhereNothingAnswersIsAllOnesOfTheWidth) {
  sim::VirtualClock clock;
  sim::AccessLog log;
  sim::Bus bus(clock, log);
  // The expected value grows with the width, so an answer of fixed size would fail at least one
  // row.
  const std::pair<unsigned, uint64_t> cases[] = {{1, 0xFF}, {2, 0xFFFF}, {4, 0xFFFFFFFF}, {8, ~0ULL}};
  for (const auto& [width, ones] : cases) {
    EXPECT_EQ(bus.read(0, sim::Space::Memory, width, 0x1000), ones);
    EXPECT_EQ(bus.read(0, sim::Space::Io, width, 0x300), ones);
  }
  bus.write(0, sim::Space::Memory, 4, 0x1000, 0);  // dropped, but logged
  // Four widths in two spaces give eight reads, and the write makes nine.
  EXPECT_EQ(log.size(), 9u);
}

TEST(Bus, RangesAreInclusiveAndMayNotOverlap) {
  sim::VirtualClock clock;
  sim::AccessLog log;
  sim::Bus bus(clock, log);
  sim::RamDevice low, high;
  bus.map(sim::Space::Memory, 0x1000, 0x1FFF, low, "low");
  // Address 0x1FFF is the last byte of "low", so a range starting there shares one byte with it.
  // The refused call must leave nothing mapped, or the next one would collide.
  EXPECT_THROW(bus.map(sim::Space::Memory, 0x1FFF, 0x2FFF, high, "high"), std::invalid_argument);
  bus.map(sim::Space::Memory, 0x2000, 0x2FFF, high, "high");
  bus.map(sim::Space::Io, 0x1000, 0x1FFF, high, "io alias");  // the spaces are separate
  // The four bytes 0x1FFC to 0x1FFF end exactly on the inclusive limit. The device is addressed
  // with the bus address, not an offset.
  bus.write(0, sim::Space::Memory, 4, 0x1FFC, 0xAABBCCDD);
  EXPECT_EQ(low.read(0x1FFC, 4), 0xAABBCCDDu);
  EXPECT_EQ(bus.deviceName(sim::Space::Memory, 0x2000), "high");
  bus.unmap(low);
  EXPECT_EQ(bus.read(0, sim::Space::Memory, 4, 0x1FFC), 0xFFFFFFFFu);
}

TEST(Bus, EveryAccessIsLoggedWithModuleTimeAndWidthAndChargedToTheClock) {
  sim::VirtualClock clock(1'000'000'000);  // 1 GHz: one tick per nanosecond
  sim::AccessLog log;
  sim::Bus bus(clock, log);
  sim::RamDevice ram;
  bus.map(sim::Space::Memory, 0, 0xFFFF, ram, "ram");
  const sim::ModuleId module = log.moduleId("BoardDxe");
  // No device is mapped at this port, yet the access is still logged and charged.
  bus.write(module, sim::Space::Io, 1, 0x80, 0x1FF);
  bus.write(module, sim::Space::Memory, 2, 0x10, 0x12345);
  EXPECT_EQ(bus.read(module, sim::Space::Memory, 2, 0x10), 0x2345u);
  ASSERT_EQ(log.size(), 3u);
  const auto& e = log.entries();
  EXPECT_EQ(e[0].value, 0xFFu);  // values are cut to the width
  EXPECT_EQ(e[0].time, 0u);
  // An entry carries the time before its own cost is added: 0, then 1000 after the port write,
  // then 1250, and the clock ends at 1500 after the last 250.
  EXPECT_EQ(e[1].time, 1000u);  // after one port access
  EXPECT_EQ(e[2].time, 1250u);  // after one uncached memory access
  EXPECT_EQ(clock.now(), 1500u);
  EXPECT_EQ(log.moduleName(e[2].module), "BoardDxe");
  EXPECT_EQ(e[2].width, 2);
  EXPECT_EQ(sim::FormatAccess(e[2]), "mem read16 0x00000010 = 0x2345");
}

TEST(Bus, PeekAndPokeAreNeitherLoggedNorTimed) {
  sim::Board board;
  board.bus().poke(sim::Space::Io, 1, 0x72, 0xF3);
  EXPECT_EQ(board.bus().peek(sim::Space::Io, 1, 0x72), 0xF3u);
  EXPECT_EQ(board.log().size(), 0u);
  EXPECT_EQ(board.clock().now(), 0u);
}

TEST(Clock, CostsFollowTheTscFrequency) {
  sim::VirtualClock clock(2'000'000'000);
  // At 2 GHz a nanosecond is two ticks, so the 1000 ns port access costs 2000 and the 250 ns
  // memory access 500.
  EXPECT_EQ(clock.costTicks(sim::CostClass::PortIo), 2000u);
  EXPECT_EQ(clock.costTicks(sim::CostClass::Mmio), 500u);
  EXPECT_LT(clock.costTicks(sim::CostClass::ReadTsc), 100u);
  EXPECT_EQ(clock.ticksFromNanoseconds(1'000'000'000), 2'000'000'000u);
  EXPECT_EQ(clock.nanosecondsFromTicks(3000), 1500u);
  EXPECT_THROW(sim::VirtualClock(0), std::invalid_argument);
}

TEST(Board, AbsentDevicesDoNotAnswer) {
  sim::BoardConfig config;
  config.absent = {sim::DeviceKind::Cmos, sim::DeviceKind::Sideband};
  sim::Board board(config);
  // The cell is filled directly on the device. Reading 0xFF instead of 0x86 then proves that the
  // bus does not reach it, not that the cell is blank.
  board.cmos().setByte(0xF6, 0x86);
  board.bus().poke(sim::Space::Io, 1, 0x72, 0xF6);
  EXPECT_EQ(board.bus().peek(sim::Space::Io, 1, 0x73), 0xFFu);
  EXPECT_EQ(board.bus().peek(sim::Space::Memory, 4, 0xFDAE01A8), 0xFFFFFFFFu);
  EXPECT_EQ(board.bus().peek(sim::Space::Memory, 2, 0xE00F8000), 0x8086u);  // still present
}

}  // namespace
