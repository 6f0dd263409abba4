// The DXE phase in a board's life: every shipped DXE scenario run with the
// real modules, asserting on what the account reports and on the board.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/boardsim/shipped_life.h"
#include "tools/boardsim/board_file.h"

namespace {

using boardsim_testing::Run;
using boardsim_testing::RunScenario;

// Events of one kind caused by one module, or by anyone when module is empty.
template <typename T>
std::vector<T> Of(const Run& run, const std::string& module = "") {
  std::vector<T> found;
  for (const sim::Event& e : run.observer.events) {
    const T* body = std::get_if<T>(&e.body);
    if (body != nullptr && (module.empty() || e.module == module)) found.push_back(*body);
  }
  return found;
}

std::vector<uint8_t> EcWritesTo(const Run& run, uint16_t address) {
  std::vector<uint8_t> values;
  for (const auto& w : Of<sim::EcRamWriteEvent>(run, "BoardDxe")) {
    if (w.address == address) values.push_back(w.after);
  }
  return values;
}

const std::vector<uint8_t> kSetupCommand = {0x05, 0x00, 0x3D, 0x03, 0x06, 0x00, 0x07, 0x00, 0x0D, 0x14,
                                            0x03, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

bool SentSetupCommand(const Run& run) {
  const auto transfers = Of<sim::I2cTransferEvent>(run);
  return std::any_of(transfers.begin(), transfers.end(), [](const sim::I2cTransferEvent& t) {
    return t.address == 0x15 && t.written == kSetupCommand && t.read.empty() && t.stopped && !t.aborted;
  });
}

uint8_t TouchpadField(Run& run) { return (run.life->board().cmos().byte(0xF3) >> 1) & 3; }

std::vector<sim::PhaseEnd> Phases(const Run& run, const std::string& name) {
  std::vector<sim::PhaseEnd> found;
  for (const auto& end : Of<sim::PhaseEnd>(run)) {
    if (end.phase == name) found.push_back(end);
  }
  return found;
}

TEST(DxeLife, TheDefaultLifeShowsTheWholeSetup) {
  auto run = RunScenario("default.scenario");
  EXPECT_EQ(TouchpadField(*run), 2);
  EXPECT_TRUE(SentSetupCommand(*run));
  EXPECT_EQ(EcWritesTo(*run, 0x73), (std::vector<uint8_t>{0xC5}));
  EXPECT_EQ(EcWritesTo(*run, 0x616), (std::vector<uint8_t>{0x5A}));  // 0x5B with bit 0 cleared
  const auto tsc = Of<sim::TscFrequencyEvent>(*run);
  ASSERT_EQ(tsc.size(), 1u);
  EXPECT_EQ(tsc[0].source, "PIT measurement");
  EXPECT_NEAR(static_cast<double>(tsc[0].hz), 2e9, 2e9 * 0.002);
  ASSERT_EQ(Phases(*run, "DXE").size(), 1u);
  EXPECT_NE(Phases(*run, "DXE")[0].result.find("returned 0x0;"), std::string::npos);
  EXPECT_GT(run->life->dxeStackUse(), 0u);
  // BoardSmm, started in the DXE phase, still reports telemetry after it.
  EXPECT_EQ(Of<sim::MemoryWriteEvent>(*run, "BoardSmm").size(), 2u);
}

TEST(DxeLife, TouchpadOfTheFirstVendorAtTheFirstAddress) {
  auto run = RunScenario("dxe/touchpad-vendor1.scenario");
  EXPECT_EQ(TouchpadField(*run), 1);
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].address, 0x2C);
  EXPECT_EQ(transfers[0].read.size(), 30u);
  EXPECT_FALSE(SentSetupCommand(*run));
}

TEST(DxeLife, AnotherVendorFirstThenTheSecondVendorGetsItsCommand) {
  auto run = RunScenario("dxe/touchpad-other-then-vendor2.scenario");
  EXPECT_EQ(TouchpadField(*run), 2);
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0].address, 0x2C);
  EXPECT_EQ(transfers[1].address, 0x15);
  EXPECT_TRUE(SentSetupCommand(*run));
}

TEST(DxeLife, NoTouchpadLeavesTheFieldZeroAndSendsNoCommand) {
  auto run = RunScenario("dxe/no-touchpad.scenario");
  EXPECT_EQ(TouchpadField(*run), 0);
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  ASSERT_EQ(transfers.size(), 2u);
  for (const auto& t : transfers) EXPECT_TRUE(t.aborted);
  EXPECT_FALSE(SentSetupCommand(*run));
}

TEST(DxeLife, TheVendorIsRememberedAcrossBoots) {
  auto run = RunScenario("dxe/touchpad-remembered.scenario");
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  // First boot: 0x2C (absent), 0x15 descriptor, the command; second: the command only.
  ASSERT_EQ(transfers.size(), 4u);
  EXPECT_EQ(transfers[3].written, kSetupCommand);
  EXPECT_EQ(TouchpadField(*run), 2);
}

TEST(DxeLife, TheSetupWaitsForTheVariableProtocol) {
  auto run = RunScenario("dxe/variable-arch-later.scenario");
  // Nothing of the setup in the entry point's phase: only the TSC measurement.
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  const auto events = Phases(*run, "DXE event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_GT(events[0].memoryAccesses, 0u);
  EXPECT_EQ(EcWritesTo(*run, 0x73), (std::vector<uint8_t>{0xC5}));
  EXPECT_TRUE(SentSetupCommand(*run));
  // The EC writes happened after the entry point's phase ended.
  size_t entryEnd = 0, firstEcWrite = 0;
  for (size_t i = 0; i < run->observer.events.size(); ++i) {
    const auto& body = run->observer.events[i].body;
    if (const auto* end = std::get_if<sim::PhaseEnd>(&body); end && end->phase == "DXE") entryEnd = i;
    if (std::holds_alternative<sim::EcRamWriteEvent>(body) && run->observer.events[i].module == "BoardDxe" &&
        firstEcWrite == 0) {
      firstEcWrite = i;
    }
  }
  EXPECT_GT(firstEcWrite, entryEnd);
}

TEST(DxeLife, ManufacturingDataSelectsTheEcValueAndAsksForTheDelay) {
  auto run = RunScenario("dxe/manufacturing-delay.scenario");
  EXPECT_EQ(EcWritesTo(*run, 0x73), (std::vector<uint8_t>{0x51}));
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  EXPECT_GT(dxe[0].ticks, 8'000'000'000u);
  EXPECT_LT(dxe[0].ticks, 8'000'000'000u + 8'000'000u + 20'000'000u) << "0.1 % overshoot and the setup's 10 ms";
}

TEST(DxeLife, RuntimeImagePointersAreConvertedAtTheSwitch) {
  // With the conversion protocol there at load, the flash pointers are
  // registered too; installed later, it only ever sees its own pointer.
  const std::pair<const char*, const char*> cases[] = {
      {"dxe/runtime-virtual.scenario",
       "5 pointer variables converted; BoardDxe.so!board_dxe::pointerConversion: 0x"},
      {"dxe/pointer-conversion-later.scenario", "1 pointer variable converted; BoardDxe.so!board_dxe::pointerConversion"},
  };
  for (const auto& [scenario, converted] : cases) {
    auto run = RunScenario(scenario);
    const auto events = Phases(*run, "DXE event");
    ASSERT_FALSE(events.empty()) << scenario;
    EXPECT_EQ(events.back().result.rfind(converted, 0), 0u) << scenario << ": " << events.back().result;
    ASSERT_NE(run->life->dxe(), nullptr);
    EXPECT_EQ(run->life->dxe()->defects().size(), 0u) << scenario;
  }
}

TEST(DxeLife, EachTscSourceIsReported) {
  const std::pair<const char*, const char*> cases[] = {
      {"dxe/tsc-from-table.scenario", "configuration table"},
      {"dxe/tsc-from-hob.scenario", "GUID HOB"},
      {"dxe/tsc-measured.scenario", "PIT measurement"},
  };
  for (const auto& [scenario, source] : cases) {
    auto run = RunScenario(scenario);
    const auto tsc = Of<sim::TscFrequencyEvent>(*run);
    ASSERT_EQ(tsc.size(), 1u) << scenario;
    EXPECT_EQ(tsc[0].source, source) << scenario;
    EXPECT_NEAR(static_cast<double>(tsc[0].hz), 2e9, 2e9 * 0.002) << scenario;
  }
}

TEST(DxeLife, ADeadPitPublishesNoFrequencyAndTheSetupStillRuns) {
  auto run = RunScenario("dxe/dead-pit.scenario");
  const auto tsc = Of<sim::TscFrequencyEvent>(*run);
  ASSERT_EQ(tsc.size(), 1u);
  EXPECT_EQ(tsc[0].hz, 0u);
  EXPECT_EQ(EcWritesTo(*run, 0x73).size(), 1u);
  EXPECT_EQ(run->life->board().pit().port61() & 0x03, 0x00) << "port 0x61 given back";
}

TEST(DxeLife, AnAbsentI2cControllerMeansNoTransferAtAll) {
  auto run = RunScenario("dxe/absent-i2c.scenario");
  EXPECT_TRUE(Of<sim::I2cTransferEvent>(*run).empty());
  EXPECT_EQ(TouchpadField(*run), 0);
  EXPECT_EQ(EcWritesTo(*run, 0x73).size(), 1u);
}

TEST(DxeLife, ADeadEcCostsSecondsButNothingIsWrittenBack) {
  auto run = RunScenario("dxe/dead-ec.scenario");
  EXPECT_TRUE(EcWritesTo(*run, 0x616).empty());
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  EXPECT_LT(static_cast<double>(dxe[0].ticks) / 2e9, 3.0);
}

TEST(DxeLife, OnAForeignBoardTheEntryReturnsWithAMeasuredFrequencyAndStoresNothing) {
  const sim::BoardSetup foreign = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/foreign-pc.toml");
  auto run = RunScenario("dxe/foreign-board.scenario", foreign);
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  EXPECT_NE(dxe[0].result.find("returned 0x0;"), std::string::npos) << dxe[0].result;
  EXPECT_LT(static_cast<double>(dxe[0].ticks) / 3e9, 8.0) << "within a few seconds";
  const auto tsc = Of<sim::TscFrequencyEvent>(*run);
  ASSERT_EQ(tsc.size(), 1u);
  EXPECT_NEAR(static_cast<double>(tsc[0].hz), 3e9, 3e9 * 0.002);
  EXPECT_TRUE(Of<sim::MemoryWriteEvent>(*run, "BoardDxe").empty());
  EXPECT_EQ(run->life->board().flash().droppedWrites(), 0u);
}

}  // namespace
