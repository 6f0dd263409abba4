// PCH family classification and its cache.
#include <gtest/gtest.h>

#include "platform/pch/pch_series.h"
#include "tests/support/board_fixture.h"

namespace {

using namespace expect;
using testing_support::AttachedBoard;

// Leaves the rest of the board at its defaults, so a test using this differs only in the device ID
// that the PCH reports.
sim::BoardConfig WithDeviceId(uint16_t id) {
  sim::BoardConfig config;
  config.pchDeviceId = id;
  return config;
}

TEST(PchClassification, ListedIdsAndTheirNeighbours) {
  struct Case {
    uint16_t id;
    PchSeries series;
  };
  // Most rows sit in pairs on either side of an edge: 0xA14B is still H and 0xA14C is not, 0x9D58
  // is LP and 0x9D59 is not.
  const Case cases[] = {
      {0xA141, PCH_SERIES_H},
      {0xA14B, PCH_SERIES_H},
      {0xA14C, PCH_SERIES_UNCLASSIFIED},
      {0xA155, PCH_SERIES_H},
      {0xA156, PCH_SERIES_UNCLASSIFIED},
      {0xA2C2, PCH_SERIES_UNCLASSIFIED},
      {0xA2CE, PCH_SERIES_H},
      {0xA2D0, PCH_SERIES_UNCLASSIFIED},
      {0xA2D3, PCH_SERIES_H},
      {0xA2D4, PCH_SERIES_UNCLASSIFIED},
      {0x9D41, PCH_SERIES_LP},
      {0x9D44, PCH_SERIES_UNCLASSIFIED},
      {0x9D58, PCH_SERIES_LP},
      {0x9D59, PCH_SERIES_UNCLASSIFIED},
      {0x9D40, PCH_SERIES_UNCLASSIFIED},
      {0xFFFF, PCH_SERIES_UNCLASSIFIED},
      {0x0000, PCH_SERIES_UNCLASSIFIED},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyPchByWindows(c.id), c.series) << std::hex << c.id;
    EXPECT_EQ(ClassifyPchByList(c.id), c.series) << std::hex << c.id;
  }
}

TEST(PchClassification, WindowFormAndListFormAgreeOnEveryId) {
  int h = 0, lp = 0;
  // The counter is 32 bits wide because a uint16_t would wrap from 0xFFFF to 0 and the loop would
  // not end.
  for (uint32_t id = 0; id <= 0xFFFF; ++id) {
    const PchSeries windows = ClassifyPchByWindows(static_cast<uint16_t>(id));
    ASSERT_EQ(windows, ClassifyPchByList(static_cast<uint16_t>(id))) << std::hex << id;
    h += windows == PCH_SERIES_H;
    lp += windows == PCH_SERIES_LP;
  }
  // Agreement alone would still hold if both forms gained or lost the same ID, so the totals are
  // pinned as well.
  EXPECT_EQ(h, 33);
  EXPECT_EQ(lp, 13);
}

TEST(GetPchSeries, ReadsTheDeviceIdOnceAndCachesAClassifiedFamily) {
  // The cache is a global shared by the tests. A family left there by an earlier test would
  // suppress the read expected below.
  pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
  AttachedBoard board(WithDeviceId(0x9D4E));
  EXPECT_EQ(GetPchSeries(), PCH_SERIES_LP);
  EXPECT_EQ(GetPchSeries(), PCH_SERIES_LP);
  // Two calls, one logged read: the second answer came from the cache. Matches compares the whole
  // access list.
  EXPECT_TRUE(Matches(board.bus(), {MemRead(2, 0xE00F8002, 0x9D4E)}));
}

TEST(GetPchSeries, AnUnclassifiedPchIsReadAgainOnEveryCall) {
  pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
  AttachedBoard board(WithDeviceId(0xA14C));
  EXPECT_EQ(GetPchSeries(), PCH_SERIES_UNCLASSIFIED);
  EXPECT_EQ(GetPchSeries(), PCH_SERIES_UNCLASSIFIED);
  // The unclassified value also marks an empty cache, so this result cannot be remembered and both
  // calls reach the device.
  EXPECT_TRUE(Matches(board.bus(), {MemRead(2, 0xE00F8002, 0xA14C), MemRead(2, 0xE00F8002, 0xA14C)}));
}

TEST(GetPchSeries, AnAbsentBridgeReadsAllOnesAndIsUnclassified) {
  pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
  sim::BoardConfig config;
  config.absent.insert(sim::DeviceKind::PciConfig);
  AttachedBoard board(config);
  EXPECT_EQ(GetPchSeries(), PCH_SERIES_UNCLASSIFIED);
  EXPECT_TRUE(Matches(board.bus(), {MemRead(2, 0xE00F8002, 0xFFFF)}));
}

}  // namespace
