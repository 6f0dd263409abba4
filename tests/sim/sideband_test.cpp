// The sideband window: GPIO community registers of both families, the
// write-one-to-clear SMI status and the flush register.
#include <gtest/gtest.h>

#include "sim/devices/sideband.h"

namespace {

// Both families run the same steps because group 2 has its SMI status at 0xAE:0x180 and its enable
// at 0xAE:0x1A0 on LP and H alike.
TEST(SidebandWindow, SmiStatusIsWriteOneToClearAndEnableIsPlain) {
  for (sim::PchFamily family : {sim::PchFamily::LP, sim::PchFamily::H}) {
    sim::VirtualClock clock;
    sim::SidebandWindow window(clock, family);
    window.raisePadEvent({2, 22});
    window.raisePadEvent({2, 3});
    EXPECT_TRUE(window.padSmiStatus({2, 22}));
    const uint64_t status = sim::SidebandWindow::Address(0xAE, 0x180);
    EXPECT_EQ(window.read(status, 4), (1u << 22) | (1u << 3));
    // Two bits are set so that clearing one can show the other survives: 0x00400008 with bit 22
    // written leaves 0x8.
    window.write(status, 4, 1u << 22);
    EXPECT_EQ(window.read(status, 4), 1u << 3);
    // A zero changes nothing in the status register, while the same write to the enable register
    // below is stored.
    window.write(status, 4, 0);
    EXPECT_EQ(window.read(status, 4), 1u << 3);
    const uint64_t enable = sim::SidebandWindow::Address(0xAE, 0x1A0);
    window.write(enable, 4, 1u << 22);
    EXPECT_EQ(window.read(enable, 4), 1u << 22);
    window.write(enable, 4, 0);
    EXPECT_EQ(window.read(enable, 4), 0u);
  }
}

TEST(SidebandWindow, PendingGpiSmiNeedsStatusAndEnable) {
  sim::VirtualClock clock;
  sim::SidebandWindow window(clock, sim::PchFamily::LP);
  window.raisePadEvent({2, 22});
  // The event sets the status bit even with the enable clear, so the enable write below makes the
  // pad pending without a second event.
  EXPECT_TRUE(window.pendingGpiSmis().empty());
  window.write(sim::SidebandWindow::Address(0xAE, 0x1A0), 4, 1u << 22);
  ASSERT_EQ(window.pendingGpiSmis().size(), 1u);
  EXPECT_EQ(window.pendingGpiSmis()[0], (sim::GpioPadRef{2, 22}));
}

TEST(SidebandWindow, FamiliesDifferInLayout) {
  sim::VirtualClock clock;
  sim::SidebandWindow h(clock, sim::PchFamily::H);
  sim::SidebandWindow lp(clock, sim::PchFamily::LP);
  // H group 5 has SMI status at 0xAE:0x18C; on LP that offset is plain storage.
  h.raisePadEvent({5, 1});
  // Pad 1 is bit 1, hence 2. Writing 2 clears it on H, but on LP the value is kept as written.
  EXPECT_EQ(h.register32(0xAE, 0x18C), 2u);
  h.write(sim::SidebandWindow::Address(0xAE, 0x18C), 4, 2);
  EXPECT_EQ(h.register32(0xAE, 0x18C), 0u);
  lp.write(sim::SidebandWindow::Address(0xAE, 0x18C), 4, 2);
  EXPECT_EQ(lp.register32(0xAE, 0x18C), 2u);
  // LP group 5 has no SMI registers: an event there raises nothing.
  lp.raisePadEvent({5, 1});
  EXPECT_FALSE(lp.padSmiStatus({5, 1}));
  EXPECT_TRUE(lp.pendingGpiSmis().empty());
}

TEST(SidebandWindow, PadOwnershipAndInputLevelLandInTheirRegisters) {
  sim::VirtualClock clock;
  sim::SidebandWindow window(clock, sim::PchFamily::LP);
  window.setPadOwnership({2, 13}, 3);
  // With four ownership bits per pad, pad 13 falls in the second dword at bit (13 - 8) * 4 = 20.
  EXPECT_EQ(window.register32(0xAE, 0x24), 3u << 20);
  window.setPadInputLevel({2, 13}, true);
  // With eight configuration bytes per pad, pad 13 sits at 0x400 + 13 * 8 = 0x468. The input level
  // is bit 1.
  EXPECT_EQ(window.register32(0xAE, 0x468), 2u);
  EXPECT_THROW(window.setPadOwnership({6, 8}, 1), std::out_of_range);
}

TEST(SidebandWindow, WritesToSmiRegistersAreRecordedWithTheirEffect) {
  sim::VirtualClock clock;
  sim::SidebandWindow window(clock, sim::PchFamily::LP);
  window.raisePadEvent({2, 22});
  clock.advance(7);
  window.write(sim::SidebandWindow::Address(0xAE, 0x182), 1, 0x40);  // byte 2 of the status register: bit 22
  window.write(sim::SidebandWindow::Address(0xAE, 0x400), 4, 1);     // not an SMI register
  // The one-byte write is recorded as the dword it belongs to: address 0x182 becomes 0x180, and
  // 0x40 moves up 16 bits to 0x00400000.
  ASSERT_EQ(window.smiWrites().size(), 1u);
  const sim::GpioSmiWrite& w = window.smiWrites()[0];
  EXPECT_EQ(w.time, 7u);
  EXPECT_EQ(w.address, 0xFDAE0180u);
  EXPECT_TRUE(w.status);
  EXPECT_EQ(w.written, 0x00400000u);
  EXPECT_EQ(w.before, 0x00400000u);
  EXPECT_EQ(w.after, 0u);
}

TEST(SidebandWindow, FlushRegisterCountsReadsAndOtherPortsDoNotAnswer) {
  sim::VirtualClock clock;
  sim::SidebandWindow window(clock, sim::PchFamily::LP);
  EXPECT_EQ(window.read(0xFDC73418, 4), 0u);
  EXPECT_EQ(window.flushReads(), 1u);
  // A port the window does not serve reads as all ones; an offset on port 0xAE that was not set
  // reads as zero.
  EXPECT_EQ(window.read(sim::SidebandWindow::Address(0x6A, 0x10), 4), 0xFFFFFFFFu);
  EXPECT_EQ(window.read(sim::SidebandWindow::Address(0xAE, 0x400), 2), 0u);
}

}  // namespace
