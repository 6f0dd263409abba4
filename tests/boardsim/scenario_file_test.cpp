#include <gtest/gtest.h>

#include "tests/boardsim/input_error_expect.h"
#include "tools/boardsim/scenario_file.h"

namespace {

using boardsim::ParseScenario;

TEST(ScenarioFile, StepsKeepTheirLinesAndTheLeadingCommentDescribes) {
  const sim::Scenario s = ParseScenario(
      "# Resume test\n# second line\n\ncmos 0xF6 0x86   # pad 70 on\nec-ram 0x830 52\nboot s3\nboot 0x20 "
      "get-boot-mode-fails\n",
      "x.scenario");
  EXPECT_EQ(s.description, "Resume test second line");
  ASSERT_EQ(s.steps.size(), 4u);
  EXPECT_EQ(s.steps[0].line, 4);
  const auto& cmos = std::get<sim::SetCmosStep>(s.steps[0].action);
  EXPECT_EQ(cmos.index, 0xF6);
  EXPECT_EQ(cmos.value, 0x86);
  const auto& ec = std::get<sim::SetEcRamStep>(s.steps[1].action);
  EXPECT_EQ(ec.address, 0x830);
  EXPECT_EQ(ec.value, 52);
  EXPECT_EQ(std::get<sim::BootStep>(s.steps[2].action).bootMode, 0x11u);
  const auto& boot = std::get<sim::BootStep>(s.steps[3].action);
  EXPECT_EQ(boot.bootMode, 0x20u);
  EXPECT_TRUE(boot.getBootModeFails);
}

TEST(ScenarioFile, BootModeNames) {
  const std::pair<const char*, uint32_t> cases[] = {{"cold", 0x00}, {"s3", 0x11}, {"s4", 0x05}, {"s5", 0x06}};
  for (const auto& [name, mode] : cases) {
    const sim::Scenario s = ParseScenario(std::string("boot ") + name, "x");
    EXPECT_EQ(std::get<sim::BootStep>(s.steps[0].action).bootMode, mode) << name;
  }
}

TEST(ScenarioFile, BadStepsAreNamedByFileAndLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"boot cold\nbot s3\n", "x.scenario:2: unknown step 'bot'"},
      {"cmos 0x100 0x01\n", "x.scenario:1: CMOS index 0x100 is out of range (0 to 0xff)"},
      {"cmos 0xF6 0x186\n", "x.scenario:1: CMOS value 0x186 is out of range"},
      {"cmos 0xF6\n", "x.scenario:1: usage: cmos <index> <value>"},
      {"\n\nec-ram 0x10000 1\n", "x.scenario:3: EC RAM address 0x10000 is out of range"},
      {"ec-ram 0x10 zz\n", "x.scenario:1: EC RAM value 'zz' is not a number"},
      {"boot s6\n", "x.scenario:1: boot mode 's6' is not a number"},
      {"boot cold fast\n", "x.scenario:1: unknown boot option 'fast'"},
      {"boot 0x100000000\n", "x.scenario:1: boot mode 0x100000000 is out of range"},
      {"# nothing\n", "x.scenario: the scenario has no steps"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseScenario(input, "x.scenario"); }, text, message);
  }
}

}  // namespace
