// The EC model: buffer flags with latency, RAM commands, records and faults.
#include <gtest/gtest.h>

#include "sim/devices/ec.h"

namespace {

constexpr uint16_t kData = 0x25C;
constexpr uint16_t kCommand = 0x25D;

// Each test gets its own EC on its own virtual clock, so time moves only when the test advances
// it. The default config has a latency of 100 ticks, no fault and no extra status bits.
struct EcBench {
  explicit EcBench(sim::EcConfig config = {100, sim::EcFault::None, 0}) : ec(clock, config) {}
  // Bit 0x02 is set while a written byte waits to be taken, bit 0x01 while an answer waits to be
  // read.
  uint8_t status() { return static_cast<uint8_t>(ec.read(kCommand, 1)); }
  // Writes a byte and lets the EC take it.
  void send(uint16_t port, uint8_t byte) {
    ec.write(port, 1, byte);
    // Without this wait the next write would find the input buffer still full and count as an
    // overrun.
    clock.advance(ec.config().latencyTicks);
  }
  // Must stay declared before `ec`, whose constructor takes it: members are initialised in
  // declaration order.
  sim::VirtualClock clock;
  sim::EcDevice ec;
};

TEST(EcDevice, InputBufferStaysFullForTheLatency) {
  EcBench bench;
  EXPECT_EQ(bench.status(), 0);
  bench.ec.write(kCommand, 1, 0xC8);
  EXPECT_EQ(bench.status() & 0x02, 0x02);
  bench.clock.advance(99);
  EXPECT_EQ(bench.status() & 0x02, 0x02);
  bench.clock.advance(1);
  EXPECT_EQ(bench.status(), 0);
}

TEST(EcDevice, RamReadAnswersOneLatencyAfterTheLastAddressByte) {
  EcBench bench;
  bench.ec.setRam(0x0830, 0x34);
  bench.send(kCommand, 0x80);
  bench.send(kData, 0x08);
  bench.ec.write(kData, 1, 0x30);
  bench.clock.advance(100);
  EXPECT_EQ(bench.status(), 0x00);  // taken, answer not ready yet
  // The last address byte is written at 200 and taken at 300; the answer takes one more latency,
  // until 400.
  bench.clock.advance(100);
  EXPECT_EQ(bench.status(), 0x01);
  EXPECT_EQ(bench.ec.read(kData, 1), 0x34u);
  EXPECT_EQ(bench.status(), 0x00);  // reading the answer empties the output buffer
}

TEST(EcDevice, RamWriteStoresAndIsRecorded) {
  EcBench bench;
  bench.send(kCommand, 0x81);
  bench.send(kData, 0x07);
  bench.send(kData, 0xEA);
  bench.send(kData, 0x3C);
  // The value is not used; the read gives the EC an access once the last byte is due, before its
  // records are checked.
  bench.status();
  // The address goes high byte first: 0x07, 0xEA make 0x07EA, and 0x3C is the value stored.
  EXPECT_EQ(bench.ec.ram(0x07EA), 0x3C);
  ASSERT_EQ(bench.ec.ramWrites().size(), 1u);
  EXPECT_EQ(bench.ec.ramWrites()[0].address, 0x07EA);
  ASSERT_EQ(bench.ec.commands().size(), 1u);
  EXPECT_EQ(bench.ec.commands()[0].data, (std::vector<uint8_t>{0x07, 0xEA, 0x3C}));
}

TEST(EcDevice, OtherCommandsKeepTheirDataBytesUntilTheNextCommand) {
  EcBench bench;
  bench.send(kCommand, 0xC8);
  bench.send(kData, 0x01);
  bench.send(kData, 0x02);
  bench.send(kCommand, 0xB2);
  bench.send(kData, 0x18);
  bench.status();
  const auto& commands = bench.ec.commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].command, 0xC8);
  EXPECT_EQ(commands[0].data, (std::vector<uint8_t>{0x01, 0x02}));
  EXPECT_EQ(commands[1].command, 0xB2);
  EXPECT_EQ(commands[1].data, (std::vector<uint8_t>{0x18}));
}

TEST(EcDevice, WritingWhileInputIsFullIsCountedAsOverrun) {
  EcBench bench;
  bench.ec.write(kCommand, 1, 0xC8);
  // The clock has not moved since the command, so that byte still fills the input buffer.
  bench.ec.write(kData, 1, 0x01);
  EXPECT_EQ(bench.ec.overruns(), 1u);
}

TEST(EcDevice, StrayDataWithoutACommandIsCounted) {
  EcBench bench;
  bench.send(kData, 0x55);
  bench.status();
  EXPECT_EQ(bench.ec.strayData(), 1u);
  EXPECT_TRUE(bench.ec.commands().empty());
}

TEST(EcDevice, StuckInputBufferNeverClearsAfterTheFirstByte) {
  EcBench bench({100, sim::EcFault::IbfStuck, 0});
  EXPECT_EQ(bench.status(), 0);
  bench.send(kCommand, 0x80);
  bench.clock.advance(1'000'000);
  EXPECT_EQ(bench.status() & 0x02, 0x02);
  // A command is recorded only once its byte is taken, which this fault prevents.
  EXPECT_TRUE(bench.ec.commands().empty());
}

TEST(EcDevice, OutputNeverSetTakesBytesButNeverAnswers) {
  EcBench bench({100, sim::EcFault::ObfNeverSet, 0});
  bench.send(kCommand, 0x80);
  bench.send(kData, 0x08);
  bench.send(kData, 0x30);
  bench.clock.advance(1'000'000);
  EXPECT_EQ(bench.status(), 0x00);
  EXPECT_EQ(bench.ec.commands().size(), 1u);
}

TEST(EcDevice, ExtraStatusBitsAreReported) {
  EcBench bench({0, sim::EcFault::None, 0x08});
  EXPECT_EQ(bench.status(), 0x08);
}

}  // namespace
