// A pointer-validation sweep of the pad-70 handler: the area address comes
// from CMOS, which anyone can write, so no value there may turn the handler's
// store into a write to SMRAM. Every address at and around each SMRAM edge,
// around 0 and 2^32, and a fixed-seed random sample are tried, one event each.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "tests/smm/smm_test_support.h"

namespace telemetry_sweep_tests {

using namespace board_smm;
using smm_testing::SmmRig;

constexpr uint16_t kTelemetry = 0x1234;
constexpr size_t kRandomAddresses = 100'000;
constexpr uint64_t kSeed = 0x5EED'0070;
constexpr uint64_t k4G = uint64_t{1} << 32;
constexpr uint8_t kSentinel = 0xA5;
constexpr uint64_t kEdgeBytes = 80;

// The ranges the CMOS address can reach: legacy SMRAM low in memory, a TSEG,
// and one that ends exactly at 4 GiB.
const std::vector<sim::SmramRange> kSmram = {{0x000A0000, 0x00020000}, {0x7F000000, 0x01000000}, {0xFFFF0000, 0x10000}};

// The test's own view: does the two-byte field at area + 69 touch SMRAM?
bool FieldTouchesSmram(uint64_t area) {
  const uint64_t first = area + 69;
  const uint64_t last = area + 70;
  for (const sim::SmramRange& r : kSmram) {
    if (first < r.start + r.size && last >= r.start) return true;
  }
  return false;
}

std::vector<uint32_t> SweepAddresses() {
  std::vector<uint32_t> addresses;
  const auto span = [&](uint64_t first, uint64_t last) {
    for (uint64_t a = first; a <= last && a < k4G; ++a) addresses.push_back(static_cast<uint32_t>(a));
  };
  for (const sim::SmramRange& r : kSmram) {
    span(r.start - 72, r.start);
    span(r.start + r.size - 72, r.start + r.size);
  }
  span(0, 0x200);
  span(k4G - 0x200, k4G - 1);
  std::mt19937_64 random(kSeed);
  std::uniform_int_distribution<uint32_t> any;
  for (size_t i = 0; i < kRandomAddresses; ++i) addresses.push_back(any(random));
  return addresses;
}

TEST(BoardSmmTelemetrySweep, NoAddressFromCmosMakesTheHandlerWriteSmram) {
  sim::SmmConfig config;
  config.smram = kSmram;
  // The top range stands where the flash window usually is.
  sim::BoardConfig board = smm_testing::InstantEcBoard();
  board.absent.insert(sim::DeviceKind::Flash);
  SmmRig rig(config, board);
  rig->cmos().setByte(0xF6, 0x86);
  rig.setEcTelemetry(kTelemetry);
  std::vector<sim::RamDevice*> smram;
  for (const sim::SmramRange& r : kSmram) {
    sim::RamDevice& ram = rig.mapRam(r.start, r.start + r.size - 1);
    for (uint64_t i = 0; i < kEdgeBytes; ++i) {
      ram.setByte(r.start + i, kSentinel);
      ram.setByte(r.start + r.size - 1 - i, kSentinel);
    }
    smram.push_back(&ram);
  }
  ASSERT_TRUE(rig.start().completed);
  ASSERT_EQ(smramMap.count, kSmram.size());

  std::vector<sim::Access> writes;
  uint64_t smramWrites = 0;
  rig->bus().setAfterAccess([&](const sim::Access& a) {
    if (a.kind != sim::AccessKind::MemWrite) return;
    writes.push_back(a);
    for (const sim::SmramRange& r : kSmram) {
      if (a.address < r.start + r.size && a.address + a.width > r.start) ++smramWrites;
    }
  });

  const std::vector<uint32_t> addresses = SweepAddresses();
  ASSERT_GT(addresses.size(), kRandomAddresses);
  size_t stored = 0;
  size_t refused = 0;
  std::vector<std::string> wrong;
  for (uint32_t area : addresses) {
    rig.setAreaAddress(area);
    sharedAreaAddress = 0;  // every event reads CMOS afresh
    writes.clear();
    rig->log().clear();

    TelemetryPadHandler(TELEMETRY_PAD_NUMBER);

    const bool expected = area != 0 && !FieldTouchesSmram(area);
    const bool exact = writes.size() == 1 && writes[0].width == 2 && writes[0].address == uint64_t{area} + 69 &&
                       writes[0].value == kTelemetry;
    if (expected ? !exact : !writes.empty()) {
      if (wrong.size() < 10) wrong.push_back(fmt::format("{:#010x}: {} writes", area, writes.size()));
    }
    (expected ? stored : refused) += 1;
  }
  rig->bus().setAfterAccess(nullptr);

  EXPECT_EQ(smramWrites, 0u);
  std::string listing;
  for (const std::string& line : wrong) listing += line + "\n";
  EXPECT_TRUE(wrong.empty()) << listing;
  for (size_t i = 0; i < kSmram.size(); ++i) {
    const sim::SmramRange& r = kSmram[i];
    for (uint64_t k = 0; k < kEdgeBytes; ++k) {
      ASSERT_EQ(smram[i]->byte(r.start + k), kSentinel) << std::hex << r.start + k;
      ASSERT_EQ(smram[i]->byte(r.start + r.size - 1 - k), kSentinel) << std::hex << r.start + r.size - 1 - k;
    }
  }
  // Both outcomes were exercised, so the sweep could have failed either way.
  EXPECT_GT(stored, kRandomAddresses / 2);
  EXPECT_GT(refused, 3 * 70u);
  RecordProperty("stored", std::to_string(stored));
  RecordProperty("refused", std::to_string(refused));
}

}  // namespace telemetry_sweep_tests
