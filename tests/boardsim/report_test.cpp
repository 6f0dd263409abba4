// How the reports tell a fast-forwarded busy wait (a Repeat entry of the log).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/boardsim/report.h"

namespace {

constexpr uint64_t kTscHz = 2'000'000'000;  // 2000 ticks per microsecond

sim::Access Repeat(uint64_t start, uint64_t count, uint64_t end, uint8_t period) {
  return {start, count, end, 1, sim::AccessKind::Repeat, period};
}

TEST(ReadableReport, TellsBusyWaitsOfAtLeastAHundredMicroseconds) {
  std::ostringstream out;
  boardsim::ReadableReport report(out, kTscHz);
  report.onAccess(Repeat(2'000, 996, 402'000, 2), "BoardDxe");  // 200 µs
  report.onAccess(Repeat(500'000, 1, 520'000, 1), "BoardPei");  // 10 µs: an EC byte
  report.onAccess({600'000, 0x25D, 0x02, 1, sim::AccessKind::IoRead, 1}, "BoardPei");
  EXPECT_EQ(out.str(),
            "    [       1.000 µs] BoardDxe  busy wait of 200.000 µs: 996 more accesses repeating the last 2\n");
}

TEST(JsonLinesReport, CarriesEveryBusyWaitWithItsCycleCountAndSpan) {
  std::ostringstream out;
  boardsim::JsonLinesReport report(out);
  report.onAccess(Repeat(2'000, 3, 9'000, 1), "BoardPei");
  const nlohmann::json line = nlohmann::json::parse(out.str());
  EXPECT_EQ(line, nlohmann::json({{"type", "access"},
                                  {"kind", "repeat"},
                                  {"t", 2'000},
                                  {"end", 9'000},
                                  {"module", "BoardPei"},
                                  {"period", 1},
                                  {"count", 3}}));
}

}  // namespace
