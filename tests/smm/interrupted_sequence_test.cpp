// A pad-70 SMI that arrives in the middle of another module's CMOS sequence:
// the handler reads CMOS itself, and must give the interrupted sequence back
// the index it had selected.
#include <gtest/gtest.h>

#include "platform/cmos/cmos.h"
#include "tests/smm/smm_test_support.h"

namespace interrupted_sequence_tests {

using smm_testing::SmmRig;

TEST(BoardSmmInterruptedSequence, APad70SmiBetweenIndexAndDataLeavesTheReadIntact) {
  SmmRig rig;
  rig.mapRam(0x00100000, 0x00100FFF, 0);
  rig.setAreaAddress(0x00100000);
  rig.setEcTelemetry(0x1234);
  rig->cmos().setByte(0xF6, 0x86);
  rig->cmos().setByte(0xF3, 0x5A);
  rig->cmos().setByte(0x80, 0xA5);  // what index 0 would give
  ASSERT_TRUE(rig.start().completed);

  // The SMI comes right after the interrupted read's index write.
  const size_t mark = rig->log().size();
  rig.core().raiseAt({mark + 1, std::nullopt}, [&] { rig.raisePad70(); });
  EXPECT_EQ(CmosReadByte(0xF3), 0x5A);
  EXPECT_EQ(rig.core().pendingTriggers(), 0u);

  // The handler did run in between: it stored the telemetry.
  EXPECT_EQ(rig->bus().peek(sim::Space::Memory, 2, 0x00100045), 0x1234u);
  const auto log = rig.board().all(mark);
  ASSERT_GT(log.size(), 10u);
  EXPECT_EQ(log.front().address, 0x72u);
  EXPECT_EQ(log.front().value, 0xF3u);
  // The access just before the interrupted sequence goes on puts 0xF3 back on the index port.
  const auto resumed = std::find_if(log.rbegin(), log.rend(), [](const sim::Access& a) {
    return a.kind == sim::AccessKind::IoRead && a.address == 0x73;
  });
  ASSERT_NE(resumed, log.rend());
  EXPECT_EQ(resumed->value, 0x5Au);
  const auto restore = std::find_if(log.begin() + 1, log.end(), [](const sim::Access& a) {
    return a.kind == sim::AccessKind::IoWrite && a.address == 0x72 && a.value == 0xF3;
  });
  EXPECT_NE(restore, log.end());
}

}  // namespace interrupted_sequence_tests
