// Each shipped scenario run on the simulated board with the real BoardPei
// module, asserting on what the life reports and on the board afterwards.
#include <gtest/gtest.h>

#include "sim/life/life.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"

namespace {

using sim::EcCommandEvent;
using sim::GpioSmiEvent;

struct Run {
  sim::RecordingObserver observer;
  std::unique_ptr<sim::Life> life;
};

std::unique_ptr<Run> RunScenario(const std::string& name, const sim::BoardSetup& board = boardsim::DefaultBoard()) {
  const std::string path = BOARD_SOURCE_DIR "/scenarios/" + name;
  auto run = std::make_unique<Run>();
  run->life = std::make_unique<sim::Life>(board, sim::DefaultModulePaths(BOARD_MODULE_DIR));
  run->life->run(boardsim::ParseScenario(boardsim::ReadInputFile(path), path), run->observer);
  return run;
}

std::vector<std::vector<uint8_t>> BootPathReports(const sim::RecordingObserver& observer) {
  std::vector<std::vector<uint8_t>> reports;
  for (const EcCommandEvent& c : observer.all<EcCommandEvent>()) {
    if (c.command == 0xC8) reports.push_back(c.data);
  }
  return reports;
}

size_t Count(const sim::RecordingObserver& observer, const std::string& service) {
  size_t n = 0;
  for (const auto& s : observer.all<sim::ServiceEvent>()) n += s.service == service;
  return n;
}

TEST(Life, ColdBootReportsBootPathTwoAndArmsNothing) {
  auto run = RunScenario("cold-boot.scenario");
  EXPECT_EQ(BootPathReports(run->observer), (std::vector<std::vector<uint8_t>>{{0x01, 0x02}}));
  const auto ramWrites = run->observer.all<sim::EcRamWriteEvent>();
  ASSERT_EQ(ramWrites.size(), 1u);
  EXPECT_EQ(ramWrites[0].address, 0x07EA);
  EXPECT_EQ(ramWrites[0].after, 0x3C);
  EXPECT_EQ(Count(run->observer, "NotifyPpi"), 0u);
  EXPECT_TRUE(run->observer.all<GpioSmiEvent>().empty());
  const auto ends = run->observer.all<sim::PhaseEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_GT(ends[0].portAccesses, 0u);
  EXPECT_GT(ends[0].ticks, 0u);
}

TEST(Life, S3ResumeWithTheRequestArmsPad70OnBothFamilies) {
  sim::BoardSetup h = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/h-desktop-replacement.toml");
  for (const sim::BoardSetup& board : {boardsim::DefaultBoard(), h}) {
    auto run = RunScenario("s3-resume-armed.scenario", board);
    EXPECT_EQ(BootPathReports(run->observer), (std::vector<std::vector<uint8_t>>{{0x01, 0x01}})) << board.name;
    const auto cmos = run->observer.all<sim::CmosChangeEvent>();
    ASSERT_EQ(cmos.size(), 1u);
    EXPECT_EQ(cmos[0].index, 0xF2);
    EXPECT_EQ(cmos[0].before, 0x01);
    EXPECT_EQ(cmos[0].after, 0x00);
    // Bit 22 is ORed into the enable register, then into the status register.
    const auto smi = run->observer.all<GpioSmiEvent>();
    ASSERT_EQ(smi.size(), 2u) << board.name;
    EXPECT_EQ(smi[0].address, 0xFDAE01A0u);
    EXPECT_FALSE(smi[0].status);
    EXPECT_EQ(smi[0].written, 0x00400000u);
    EXPECT_EQ(smi[1].address, 0xFDAE0180u);
    EXPECT_TRUE(smi[1].status);
    EXPECT_EQ(smi[1].written, 0x00400000u);
    sim::Board& b = run->life->board();
    EXPECT_EQ(b.cmos().byte(0xF2), 0x00);
    EXPECT_TRUE(b.sideband().padSmiEnable({2, 22}));
  }
}

TEST(Life, S4AndS5ResumesResetTheBootPathWhichS3ThenReports) {
  auto run = RunScenario("s4-s5-resume.scenario");
  EXPECT_EQ(BootPathReports(run->observer),
            (std::vector<std::vector<uint8_t>>{{0x01, 0x02}, {0x01, 0x02}, {0x01, 0x02}}));
  const auto cmos = run->observer.all<sim::CmosChangeEvent>();
  ASSERT_EQ(cmos.size(), 2u);
  for (const auto& change : cmos) {
    EXPECT_EQ(change.index, 0xF3);
    EXPECT_EQ(change.before, 0x08);
    EXPECT_EQ(change.after, 0x10);
  }
  EXPECT_EQ(run->life->board().cmos().byte(0xF3), 0x10) << "CMOS keeps its bytes across boots";
}

TEST(Life, FailingGetBootModeSkipsTheReportButStillRegistersTheNotification) {
  auto run = RunScenario("get-boot-mode-fails.scenario");
  EXPECT_TRUE(run->observer.all<EcCommandEvent>().empty());
  EXPECT_TRUE(run->observer.all<sim::EcRamWriteEvent>().empty());
  EXPECT_EQ(Count(run->observer, "NotifyPpi"), 1u);
  EXPECT_EQ(Count(run->observer, "notify"), 1u);
  // The request is consumed even though the boot mode cannot be read.
  EXPECT_EQ(run->life->board().cmos().byte(0xF2), 0x00);
  EXPECT_TRUE(run->observer.all<GpioSmiEvent>().empty());
}

TEST(Life, DefaultLifeBootsColdThenResumesArmed) {
  auto run = RunScenario("default.scenario");
  EXPECT_EQ(run->observer.all<sim::PhaseEnd>().size(), 2u);
  EXPECT_EQ(BootPathReports(run->observer).size(), 2u);
  EXPECT_EQ(run->observer.all<GpioSmiEvent>().size(), 2u);
}

TEST(Life, EventsComeInTimeOrderWithTheAccessesThatCausedThem) {
  auto run = RunScenario("s3-resume-armed.scenario");
  uint64_t last = 0;
  for (const sim::Event& e : run->observer.events) {
    EXPECT_GE(e.time, last);
    last = e.time;
  }
  EXPECT_FALSE(run->observer.accesses.empty());
}

TEST(Life, ADeadEcCostsTimeoutsButNeverHangsTheBoot) {
  sim::BoardSetup board = boardsim::DefaultBoard();
  board.config.absent.insert(sim::DeviceKind::Ec);
  auto run = RunScenario("s3-resume-armed.scenario", board);
  const auto ends = run->observer.all<sim::PhaseEnd>();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].result.find("0x00000000"), std::string::npos);
  EXPECT_TRUE(run->life->board().sideband().padSmiEnable({2, 22})) << "the rest of the boot still ran";
}

}  // namespace
