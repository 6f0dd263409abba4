// The interleaving kind of life on the real modules: its plan against the
// access log, its comparison against a reference that is known to differ,
// the campaign over campaigns/interleaving, and one life of pad 70's SMI held
// off by BoardDxe's EC RAM transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/campaign/interleaving.h"

namespace interleaving_tests {

struct Campaign {
  sim::Scenario scenario;
  sim::BoardSetup setup;
  sim::ModulePaths modules;
};

Campaign Load(const std::string& name) {
  const std::string path = BOARD_SOURCE_DIR "/campaigns/interleaving/" + name;
  sim::Scenario scenario = boardsim::ParseScenario(boardsim::ReadInputFile(path), path);
  sim::BoardSetup setup = boardsim::ScenarioBoard(scenario);
  return {std::move(scenario), std::move(setup), sim::DefaultModulePaths(BOARD_MODULE_DIR)};
}

// Each scenario and the phases (ordinal: name) its plan interleaves.
const std::map<std::string, std::map<size_t, std::string>> kPlannedPhases = {
    {"s3-resume-arming.scenario", {{3, "PEI"}}},
    {"s3-resume-arming-h.scenario", {{3, "PEI"}}},
    {"smm-handlers.scenario", {{6, "SMI"}}},
    {"pad70-with-relay.scenario", {{2, "SMI"}}},
    {"dxe-setup-after-smm.scenario", {{3, "DXE"}}},
};

// Each phase's accesses as the account reports them, counted from its begin to its end.
struct PhaseShare {
  std::string name;
  size_t entries = 0;
  size_t busOrRepeat = 0;
};

class PhaseCounter : public sim::LifeObserver {
 public:
  void onEvent(const sim::Event& event) override {
    if (const auto* begin = std::get_if<sim::PhaseBegin>(&event.body)) {
      phases.push_back({begin->phase});
      open = true;
    }
    if (std::holds_alternative<sim::PhaseEnd>(event.body)) open = false;
  }
  void onAccess(const sim::Access& access, const std::string&) override {
    ASSERT_TRUE(open) << "an access outside every phase";
    ++phases.back().entries;
    if (access.kind != sim::AccessKind::Cpu) ++phases.back().busOrRepeat;
  }
  std::vector<PhaseShare> phases;
  bool open = false;
};

TEST(InterleavingPlan, HasAPointAfterEveryBusAccessOfThePhasesThatWriteCmosEcOrGpio) {
  for (const auto& [name, expected] : kPlannedPhases) {
    SCOPED_TRACE(name);
    const Campaign c = Load(name);
    const campaign::InterleavingPlan plan = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);

    PhaseCounter counter;
    {
      sim::Life life(c.setup, c.modules);
      life.run(c.scenario, counter);
    }

    std::map<size_t, std::string> planned;
    for (const campaign::InterleavedPhase& phase : plan.phases) {
      planned[phase.ordinal] = phase.name;
      ASSERT_LT(phase.ordinal, counter.phases.size());
      EXPECT_EQ(phase.name, counter.phases[phase.ordinal].name);
      EXPECT_EQ(phase.entries, counter.phases[phase.ordinal].entries) << "phase " << phase.ordinal;
      EXPECT_EQ(phase.points, counter.phases[phase.ordinal].busOrRepeat) << "phase " << phase.ordinal;
      EXPECT_GT(phase.points, 50u) << "phase " << phase.ordinal;
    }
    EXPECT_EQ(planned, expected);

    // One point per such access, in log order, none after a processor operation.
    size_t total = 0;
    for (const campaign::InterleavedPhase& phase : plan.phases) total += phase.points;
    ASSERT_EQ(plan.points.size(), total);
    for (size_t i = 0; i < plan.points.size(); ++i) {
      EXPECT_NE(plan.points[i].after.kind, sim::AccessKind::Cpu);
      if (i > 0 && plan.points[i].phase == plan.points[i - 1].phase) {
        EXPECT_GT(plan.points[i].access, plan.points[i - 1].access);
      }
    }
    // The same life plans the same points.
    const campaign::InterleavingPlan again = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);
    ASSERT_EQ(again.points.size(), plan.points.size());
    for (size_t i = 0; i < plan.points.size(); ++i) {
      EXPECT_EQ(again.points[i].access, plan.points[i].access);
      EXPECT_EQ(again.points[i].after.time, plan.points[i].after.time);
    }
  }
}

TEST(InterleavingLife, AReferenceThatDiffersShowsEachDifferingByte) {
  const Campaign c = Load("smm-handlers.scenario");
  const campaign::InterleavingPlan plan = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);
  ASSERT_FALSE(plan.points.empty());
  campaign::SerialReference reference = campaign::RunSerialReference(c.setup, c.modules, c.scenario, 6);
  ASSERT_TRUE(reference.outcome.passed());
  const campaign::InterleavingPoint& point = plan.points[plan.points.size() / 2];
  ASSERT_TRUE(campaign::RunInterleaving(c.setup, c.modules, c.scenario, point).passed());

  // One byte in each place the comparison looks at.
  reference.state.cmos[0xF3 - 0x80] ^= 0x04;
  reference.state.ecRam[0x0616] ^= 0x01;
  ASSERT_TRUE(reference.state.gpio.contains(0xAE));
  reference.state.gpio[0xAE][0x1A0] ^= 0x40;
  ASSERT_TRUE(reference.state.memory.contains(0x00100000));
  reference.state.memory[0x00100000][69] ^= 0xFF;
  reference.state.memory[0x00200000].assign(4096, 0);
  reference.state.memory[0x00200000][7] = 0x11;  // a page only the reference wrote

  const campaign::LifeOutcome outcome = campaign::RunInterleaving(c.setup, c.modules, c.scenario, point, reference);
  EXPECT_EQ(outcome.detail["differing_bytes"], 5);
  EXPECT_EQ(outcome.problems, (std::vector<std::string>{
                                  "CMOS 0xF3 is 0x00, serially 0x04",
                                  "EC RAM 0x0616 is 0x00, serially 0x01",
                                  "GPIO 0xFDAE01A0 is 0x00, serially 0x40",
                                  "memory 0x00100045 is 0x34, serially 0xCB",
                                  "memory 0x00200007 is 0x00, serially 0x11",
                              }));
}

// What the campaign says of a point, with the access it followed.
std::string Describe(const campaign::InterleavingPoint& point, const campaign::LifeOutcome& outcome) {
  std::string text = "phase " + std::to_string(point.phase) + " access " + std::to_string(point.access) + " (" +
                     sim::FormatAccess(point.after) + "):";
  for (const std::string& problem : outcome.problems) text += "\n  " + problem;
  return text;
}

TEST(InterleavingCampaign, EveryPad70SmiInBoardPeisArmingAndInBoardSmmsHandlersIsSerial) {
  for (const char* name : {"s3-resume-arming.scenario", "s3-resume-arming-h.scenario", "smm-handlers.scenario",
                           "pad70-with-relay.scenario"}) {
    SCOPED_TRACE(name);
    const Campaign c = Load(name);
    const campaign::InterleavingPlan plan = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);
    ASSERT_FALSE(plan.points.empty());
    campaign::InterleavingRunner runner(c.setup, c.modules, c.scenario);
    for (const campaign::InterleavingPoint& point : plan.points) {
      const campaign::LifeOutcome outcome = runner.run(point);
      EXPECT_TRUE(outcome.passed()) << Describe(point, outcome);
      EXPECT_EQ(outcome.detail["fired_after"], point.access);
      // The pad-70 event came: outside SMM as an SMI of its own; inside BoardSmm's
      // pad-70 handler the pad's status was still set, so the dispatcher's
      // acknowledgement takes both events.
      const size_t smis = outcome.detail["smis"];
      const size_t serially = outcome.detail["reference_smis"];
      EXPECT_TRUE(smis == serially || (point.phaseName == "SMI" && smis + 1 == serially)) << Describe(point, outcome);
    }
    EXPECT_TRUE(runner.reference(plan.points.front().phase).outcome.passed());
  }
}

// BoardSmm's pad-70 handler sends its own EC command and RAM reads through
// the mailbox; BoardDxe holds pad 70's SMI off during each of its EC RAM
// transactions, so an event inside one waits in the pad's status and its SMI
// comes right after the transaction. Every point from the guard's first
// access before BoardDxe's first EC command to the end of its phase, those
// inside the three transactions (from the command byte to the last mailbox
// access) among them, is serial: 0 differing bytes.
TEST(InterleavingCampaign, APad70SmiInsideBoardDxesEcRamTransactionsWaitsForTheirEnd) {
  const Campaign c = Load("dxe-setup-after-smm.scenario");
  const campaign::InterleavingPlan plan = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);
  const auto isCommand = [](const campaign::InterleavingPoint& p) {
    return p.after.kind == sim::AccessKind::IoWrite && p.after.address == 0x25D;
  };
  const auto firstEc = std::find_if(plan.points.begin(), plan.points.end(), isCommand);
  ASSERT_NE(firstEc, plan.points.end());
  size_t first = static_cast<size_t>(firstEc - plan.points.begin());
  // Back over the guards' sideband accesses and the first poll that open the transaction.
  const auto opens = [](const sim::Access& a) {
    return (a.address >= 0xFD000000 && a.address < 0xFE000000) || a.address == 0xED || a.address == 0x25D;
  };
  while (first > 0 && opens(plan.points[first - 1].after)) --first;
  ASSERT_EQ(plan.points[first].after.kind, sim::AccessKind::MemRead);
  ASSERT_EQ(plan.points[first].after.address, 0xFDAE01A8u) << "the transaction opens with the EC guard's read";

  // The transactions: a RAM write ends with its third data byte, a read with its answer read.
  struct Window {
    size_t from, to;  // points inside: from <= index < to
    std::string byte;
  };
  std::vector<Window> windows;
  for (size_t i = first; i < plan.points.size(); ++i) {
    if (!isCommand(plan.points[i])) continue;
    const bool write = plan.points[i].after.value == 0x81;
    ASSERT_TRUE(write || plan.points[i].after.value == 0x80);
    std::vector<uint8_t> data;
    size_t j = i + 1;
    for (; j < plan.points.size(); ++j) {
      const sim::Access& a = plan.points[j].after;
      if (a.kind == sim::AccessKind::IoWrite && a.address == 0x25C) data.push_back(static_cast<uint8_t>(a.value));
      if (write ? data.size() == 3 : (a.kind == sim::AccessKind::IoRead && a.address == 0x25C)) break;
    }
    ASSERT_GE(data.size(), 2u);
    windows.push_back({i, j, fmt::format("EC RAM 0x{:02X}{:02X}", data[0], data[1])});
  }
  ASSERT_EQ(windows.size(), 3u);  // the write of 0x0073, the read and the write of 0x0616
  EXPECT_EQ(windows[0].byte, "EC RAM 0x0073");
  EXPECT_EQ(windows[1].byte, "EC RAM 0x0616");
  EXPECT_EQ(windows[2].byte, "EC RAM 0x0616");

  campaign::InterleavingRunner runner(c.setup, c.modules, c.scenario);
  ASSERT_TRUE(runner.reference(plan.points[first].phase).outcome.passed());
  size_t insidePoints = 0;
  size_t differing = 0;
  for (size_t i = first; i < plan.points.size(); ++i) {
    insidePoints += std::any_of(windows.begin(), windows.end(), [&](const Window& w) { return w.from <= i && i < w.to; });
    const campaign::LifeOutcome outcome = runner.run(plan.points[i]);
    const size_t bytes = outcome.detail["differing_bytes"];
    differing += bytes;
    EXPECT_TRUE(outcome.passed()) << Describe(plan.points[i], outcome);
    EXPECT_EQ(outcome.detail["fired_after"], plan.points[i].access);
    EXPECT_EQ(outcome.detail["smis"], outcome.detail["reference_smis"]) << Describe(plan.points[i], outcome);
  }
  EXPECT_EQ(differing, 0u);
  EXPECT_GT(insidePoints, 100u);
}

// One such life access by access: an event right after BoardDxe's command
// byte of the write of EC RAM 0x0073 reaches no further than the pad's status;
// BoardSmm's handler makes its first access right after BoardDxe's store that
// gives pad 70's SMI enable back, when the value byte is long in.
TEST(InterleavingLife, APad70EventInsideBoardDxesEcRamWriteIsTakenRightAfterTheWrite) {
  const Campaign c = Load("dxe-setup-after-smm.scenario");
  const campaign::InterleavingPlan plan = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);
  const auto command = std::find_if(plan.points.begin(), plan.points.end(), [](const campaign::InterleavingPoint& p) {
    return p.after.kind == sim::AccessKind::IoWrite && p.after.address == 0x25D && p.after.value == 0x81;
  });
  ASSERT_NE(command, plan.points.end());
  const campaign::InterleavingPoint point = *command;

  struct Quiet : sim::LifeObserver {
    void onEvent(const sim::Event&) override {}
  } observer;
  sim::Life life(c.setup, c.modules);
  std::optional<size_t> mark;
  life.setPhaseHooks({[&](const sim::PhaseMoment& m) {
                        if (m.ordinal != point.phase || life.smm() == nullptr) return;
                        mark = m.logMark;
                        sim::SmmCore* smm = life.smm();
                        smm->raiseAt({m.logMark + point.access + 1, std::nullopt, true},
                                     [smm] { smm->raisePadEvent(*smm->padOfGpi(campaign::kInterleavedGpi)); });
                      },
                      {}});
  life.run(c.scenario, observer);
  ASSERT_TRUE(mark.has_value());
  EXPECT_EQ(life.board().ec().ram(0x0073), 0xC5);

  const sim::AccessLog& log = life.board().log();
  const auto& entries = log.entries();
  const size_t commandAt = *mark + point.access;
  ASSERT_LT(commandAt, entries.size());
  ASSERT_EQ(entries[commandAt].address, 0x25Du);
  size_t handlerAt = commandAt + 1;
  while (handlerAt < entries.size() && log.moduleName(entries[handlerAt].module) != "BoardSmm") ++handlerAt;
  ASSERT_LT(handlerAt, entries.size()) << "the pad-70 SMI never came";
  // Between the command and the handler: BoardDxe's whole write, its value byte included.
  std::vector<uint8_t> dataBytes;
  for (size_t i = commandAt + 1; i < handlerAt; ++i) {
    if (entries[i].kind == sim::AccessKind::IoWrite && entries[i].address == 0x25C) {
      dataBytes.push_back(static_cast<uint8_t>(entries[i].value));
    }
  }
  EXPECT_EQ(dataBytes, (std::vector<uint8_t>{0x00, 0x73, 0xC5}));
  // Right before the handler: the store that gives pad 70's enable (0xFDAE01A0 bit 22) back.
  size_t before = handlerAt - 1;
  while (before > commandAt && entries[before].kind == sim::AccessKind::Cpu) --before;
  EXPECT_EQ(log.moduleName(entries[before].module), "BoardDxe");
  EXPECT_EQ(entries[before].kind, sim::AccessKind::MemWrite);
  EXPECT_EQ(entries[before].address, 0xFDAE01A0u);
  EXPECT_EQ(entries[before].value & 0x00400000u, 0x00400000u);
  // And the handler's first access is its EC command.
  size_t handlerEc = handlerAt;
  while (handlerEc < entries.size() && !(entries[handlerEc].kind == sim::AccessKind::IoWrite &&
                                         entries[handlerEc].address == 0x25D)) {
    ++handlerEc;
  }
  ASSERT_LT(handlerEc, entries.size());
  EXPECT_EQ(entries[handlerEc].value, 0xB2u);
  EXPECT_EQ(log.moduleName(entries[handlerEc].module), "BoardSmm");
}

// The DXE phase up to BoardDxe's first EC command: the PIT measurement, the
// flash part, the touchpad's CMOS read-modify-writes and post codes. Every
// CMOS access is a point; of the rest one in eight (the whole phase is some
// 1750 lives, about 7 ms each).
TEST(InterleavingCampaign, Pad70SmisInBoardDxesSetupBeforeItsEcTrafficAreSerial) {
  const Campaign c = Load("dxe-setup-after-smm.scenario");
  const campaign::InterleavingPlan plan = campaign::PlanInterleavings(c.setup, c.modules, c.scenario);
  const auto firstEc = std::find_if(plan.points.begin(), plan.points.end(), [](const campaign::InterleavingPoint& p) {
    return p.after.kind == sim::AccessKind::IoWrite && p.after.address == 0x25D;
  });
  ASSERT_NE(firstEc, plan.points.end());
  campaign::InterleavingRunner runner(c.setup, c.modules, c.scenario);
  size_t cmosPoints = 0;
  size_t run = 0;
  for (auto it = plan.points.begin(); it != firstEc; ++it) {
    const bool cmos = it->after.isIo() && (it->after.address == 0x72 || it->after.address == 0x73);
    cmosPoints += cmos;
    if (!cmos && (it - plan.points.begin()) % 8 != 0) continue;
    ++run;
    const campaign::LifeOutcome outcome = runner.run(*it);
    EXPECT_TRUE(outcome.passed()) << Describe(*it, outcome);
    EXPECT_EQ(outcome.detail["smis"], outcome.detail["reference_smis"]);
  }
  // Three each: the vendor field read, the two read-modify-writes (a read and a
  // write each), the post codes of the two SPI part candidates.
  EXPECT_EQ(cmosPoints, 21u);
  EXPECT_GT(run, 150u);
}

}  // namespace interleaving_tests
