#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/campaign/interleaving.h"

namespace {

sim::Scenario CampaignScenario(const std::string& name) {
  const std::string path = BOARD_SOURCE_DIR "/campaigns/interleaving/" + name;
  return boardsim::ParseScenario(boardsim::ReadInputFile(path), path);
}

TEST(Interleaving, Explore) {
  for (const char* name : {"s3-resume-arming.scenario", "smm-handlers.scenario", "pad70-with-relay.scenario",
                           "dxe-setup-after-smm.scenario"}) {
    const sim::Scenario scenario = CampaignScenario(name);
    const sim::BoardSetup setup = boardsim::ScenarioBoard(scenario);
    const sim::ModulePaths modules = sim::DefaultModulePaths(BOARD_MODULE_DIR);
    const auto start = std::chrono::steady_clock::now();
    const campaign::InterleavingPlan plan = campaign::PlanInterleavings(setup, modules, scenario);
    for (const auto& p : plan.phases) std::cout << name << ": phase " << p.ordinal << " " << p.name << " entries " << p.entries << " points " << p.points << "\n";
    campaign::InterleavingRunner runner(setup, modules, scenario);
    size_t bad = 0;
    for (const auto& point : plan.points) {
      const campaign::LifeOutcome o = runner.run(point);
      if (!o.passed()) {
        ++bad;
        std::cout << o.detail.dump() << "\n";
        for (const auto& p : o.problems) std::cout << "   " << p << "\n";
      }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::cout << name << ": " << plan.points.size() << " lives, " << bad << " failing, " << s << " s\n";
  }
}

}  // namespace
