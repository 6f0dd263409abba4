// The configuration database as strict as the standard: a question about a
// token it does not hold is a defect, answered as the board chooses (0,
// garbage, or never). Every shipped life asks only about tokens it holds; a
// driver that asks about one it lacks is caught; a platform without a part
// table is left alone.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/boardsim/shipped_life.h"
#include "tools/boardsim/board_file.h"

namespace {

using boardsim_testing::Run;
using boardsim_testing::RunScenario;

const std::string kUnknownToken = sim::DxeDefectName(sim::DxeDefect::UnknownPcdToken);

sim::BoardSetup ShippedBoard(const std::string& name) {
  return boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/" + name);
}

template <typename T>
std::vector<T> All(const Run& run) {
  return run.observer.all<T>();
}

std::vector<std::string> UnknownTokenDefects(const Run& run) {
  std::vector<std::string> found;
  for (const auto& d : All<sim::DefectEvent>(run)) {
    if (d.kind == kUnknownToken) found.push_back(d.detail);
  }
  return found;
}

// Every shipped scenario, relative to the scenarios folder.
std::vector<std::string> ShippedScenarios() {
  const std::filesystem::path root = BOARD_SOURCE_DIR "/scenarios";
  std::vector<std::string> scenarios;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".scenario") scenarios.push_back(std::filesystem::relative(entry.path(), root));
  }
  std::sort(scenarios.begin(), scenarios.end());
  return scenarios;
}

TEST(StrictPcd, EveryShippedScenarioAsksOnlyAboutTokensTheDatabaseHolds) {
  const auto scenarios = ShippedScenarios();
  ASSERT_GT(scenarios.size(), 40u);
  for (const std::string& scenario : scenarios) {
    // On the board the scenario's board step names.
    const sim::Scenario parsed = boardsim_testing::ShippedScenario(scenario);
    SCOPED_TRACE(scenario + " on " + parsed.board.value_or("(none named)"));
    ASSERT_TRUE(parsed.board) << "every shipped scenario names its board";
    sim::BoardSetup board = boardsim::ScenarioBoard(parsed);
    board.pcdUndefinedAnswer = sim::PcdUndefinedAnswer::Hang;
    auto run = RunScenario(scenario, board);
    EXPECT_FALSE(run->life->hang()) << run->life->hang()->service << ": " << run->life->hang()->detail;
    EXPECT_TRUE(UnknownTokenDefects(*run).empty()) << UnknownTokenDefects(*run).front();
  }
}

// A life of one cold boot whose DXE driver is the unchecked fixture, on the
// board that remembers token 0x999, which its part table lacks.
std::unique_ptr<Run> RunUncheckedDriver(sim::PcdUndefinedAnswer answer) {
  sim::BoardSetup board = ShippedBoard("flash-remembered-gone.toml");
  board.pcdUndefinedAnswer = answer;
  sim::ModulePaths modules = sim::DefaultModulePaths(BOARD_MODULE_DIR);
  modules.dxe = BOARD_MODULE_DIR "/UncheckedPcdDriver.so";
  auto run = std::make_unique<Run>();
  run->life = std::make_unique<sim::Life>(board, modules);
  run->life->run(boardsim::ParseScenario("boot cold\ndxe\nboot cold\n", "unchecked.scenario"), run->observer);
  return run;
}

TEST(StrictPcd, ADriverAskingAboutATokenTheDatabaseLacksIsCaught) {
  struct Case {
    const char* name;
    sim::PcdUndefinedAnswer answer;
    const char* entryResult;  // how the DXE phase ended
  };
  const Case cases[] = {
      {"zero", sim::PcdUndefinedAnswer::Zero, "BoardDxeEntryPoint returned 0x800000000000000E"},
      {"garbage", sim::PcdUndefinedAnswer::Garbage, "BoardDxeEntryPoint returned 0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = RunUncheckedDriver(c.answer);
    EXPECT_EQ(UnknownTokenDefects(*run), std::vector<std::string>{"Pcd.GetSize of part header 0x999"});
    EXPECT_FALSE(run->life->hang());
    const auto phases = All<sim::PhaseEnd>(*run);
    ASSERT_EQ(phases.size(), 3u) << "the life goes on";
    EXPECT_EQ(phases[1].result.rfind(c.entryResult, 0), 0u) << phases[1].result;
  }
}

TEST(StrictPcd, AHangingDatabaseEndsTheLifeWithTheDriversFunctionsNamed) {
  auto run = RunUncheckedDriver(sim::PcdUndefinedAnswer::Hang);
  ASSERT_TRUE(run->life->hang());
  const sim::ServiceHang& hang = *run->life->hang();
  EXPECT_EQ(hang.service, "Pcd.GetSize");
  EXPECT_EQ(hang.detail, "part header 0x999: not held by the database");
  EXPECT_EQ(hang.moduleFrames,
            (std::vector<std::string>{"UncheckedPcdDriver.so!SizeOfRememberedPart",
                                      "UncheckedPcdDriver.so!BoardDxeEntryPoint"}));
  const auto hangs = All<sim::ServiceHangEvent>(*run);
  ASSERT_EQ(hangs.size(), 1u);
  EXPECT_EQ(hangs[0].moduleFrames, hang.moduleFrames);
  // Nothing after the hang: the second boot never comes.
  const auto phases = All<sim::PhaseEnd>(*run);
  ASSERT_EQ(phases.size(), 2u);
  EXPECT_EQ(phases[1].result.rfind("hung: Pcd.GetSize never returned", 0), 0u) << phases[1].result;
}

TEST(StrictPcd, APlatformWithoutAPartTableIsLeftAloneAndSetupGoesOn) {
  const sim::BoardSetup board = ShippedBoard("no-part-table.toml");
  ASSERT_FALSE(board.flashPartTable);
  auto run = RunScenario("dxe/flash-no-part-table.scenario", board);
  EXPECT_FALSE(run->life->hang());
  EXPECT_TRUE(UnknownTokenDefects(*run).empty());
  EXPECT_EQ(run->life->pcd().value32(sim::kIdentifiedFlashPartToken), 0xC0FFEEu) << "another component's token";

  std::vector<std::string> pcdCalls;
  for (const auto& s : All<sim::ServiceEvent>(*run)) {
    if (s.service.find("Pcd.") != std::string::npos) pcdCalls.push_back(s.service + " " + s.detail);
    EXPECT_EQ(s.service.rfind("SpiFlash.", 0), std::string::npos) << "no part is probed";
  }
  EXPECT_EQ(pcdCalls, std::vector<std::string>{"Pcd.GetNextToken part header 0x0: no such token space"});
  const auto identified = All<sim::FlashIdentifiedEvent>(*run);
  ASSERT_EQ(identified.size(), 1u);
  EXPECT_FALSE(identified[0].partTable);
  EXPECT_FALSE(identified[0].found);

  // The setup sequence ran: the touchpad was asked for over I2C and the EC got its settings.
  EXPECT_FALSE(All<sim::I2cTransferEvent>(*run).empty());
  bool ecSettings = false;
  for (const sim::Event& e : run->observer.events) {
    ecSettings |= e.module == "BoardDxe" && std::holds_alternative<sim::EcRamWriteEvent>(e.body);
  }
  EXPECT_TRUE(ecSettings);
}

}  // namespace
