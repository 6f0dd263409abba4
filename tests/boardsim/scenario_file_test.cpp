/*
 * Feeds short scenario texts to the parser and checks both the typed steps that come out and the
 * messages for texts it refuses. Accepted texts become a list of steps, each holding its source
 * line and a variant action, which the tests open with std::get; asking for the wrong alternative
 * throws and so fails the test. Refused texts sit in tables of input and expected message, run
 * through one shared helper. The parser also carries state from line to line, since some steps are
 * valid only after a boot or within a DXE phase.
 */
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

// These four words are shorthand for boot mode numbers. Other text in that place is read as a
// number, which is why 's6' is refused below as not being one.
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

// The boot before the dxe step is required, and it can't be an S3 resume, which has no DXE phase.
// Options may follow each other on one line, and each sets its own field.
TEST(ScenarioFile, DxeStepsAndTheirOptions) {
  const sim::Scenario s = ParseScenario(
      "flash 0xFFDC10D3 0x51 0x00\ntouchpad 0x2C 0x06CB\ntouchpad 0x15 none\ndevice-fault pit output-never-rises\n"
      "boot s5\ndxe tsc-hob 2400000000 variable-arch-later pointer-conversion-absent runtime-image create-event-fails\n"
      "install variable-arch\nexit-boot-services\nvirtual-address-switch 0x1000\n",
      "x");
  ASSERT_EQ(s.steps.size(), 9u);
  const auto& flash = std::get<sim::FlashStep>(s.steps[0].action);
  EXPECT_EQ(flash.address, 0xFFDC10D3u);
  EXPECT_EQ(flash.bytes, (std::vector<uint8_t>{0x51, 0x00}));
  const auto& fitted = std::get<sim::TouchpadStep>(s.steps[1].action);
  EXPECT_TRUE(fitted.fitted);
  EXPECT_EQ(fitted.vendorId, 0x06CB);
  // The step gives only the address and vendor, so this register is the default.
  EXPECT_EQ(fitted.descriptorRegister, 0x0020);
  EXPECT_FALSE(std::get<sim::TouchpadStep>(s.steps[2].action).fitted);
  EXPECT_EQ(std::get<sim::DeviceFaultStep>(s.steps[3].action).fault, "output-never-rises");
  const auto& dxe = std::get<sim::DxeStartStep>(s.steps[5].action);
  // Naming the HOB frequency leaves the table frequency unset, so the two sources can be told
  // apart.
  EXPECT_FALSE(dxe.tscTableHz.has_value());
  EXPECT_EQ(dxe.tscHobHz, 2'400'000'000u);
  EXPECT_EQ(dxe.variableArch, sim::Availability::Later);
  EXPECT_EQ(dxe.pointerConversion, sim::Availability::Absent);
  EXPECT_TRUE(dxe.runtimeImage);
  // Fault options are kept by name in a list, while the availability options become enum values.
  EXPECT_EQ(dxe.faultNames, (std::vector<std::string>{"create-event-fails"}));
  EXPECT_EQ(std::get<sim::DxeInstallStep>(s.steps[6].action).protocol, sim::DxeProtocol::VariableArch);
  EXPECT_EQ(std::get<sim::VirtualAddressStep>(s.steps[8].action).offset, 0x1000u);
}

// A `during` clause holds a complete step of its own, such as a software SMI with its CPU, stored
// inside the install step. An install without the clause leaves that field empty.
TEST(ScenarioFile, ProcessorRegistersAndInstallsDuringAChosenSmi) {
  const sim::Scenario s = ParseScenario(
      "cpu-registers 2 rax 0xA0 rdx 0xB3\ncpu-registers 1 rdx 0xFFFFFFFFFFFFFFFF\ninstall notification-b\n"
      "install notification-a during sw-smi 0xA1 cpu 3\ninstall notification-b during pad-event 70\n"
      "install notification-a during sleep s3\ninstall notification-a during power-button\n",
      "x");
  ASSERT_EQ(s.steps.size(), 7u);
  const auto& both = std::get<sim::CpuRegistersStep>(s.steps[0].action);
  EXPECT_EQ(both.cpu, 2u);
  EXPECT_EQ(both.rax, 0xA0u);
  EXPECT_EQ(both.rdx, 0xB3u);
  const auto& rdxOnly = std::get<sim::CpuRegistersStep>(s.steps[1].action);
  // A register the step doesn't name stays empty instead of becoming zero, since zero is a value a
  // scenario could ask for.
  EXPECT_FALSE(rdxOnly.rax.has_value());
  EXPECT_EQ(rdxOnly.rdx, ~uint64_t{0});

  const auto& own = std::get<sim::InstallStep>(s.steps[2].action);
  EXPECT_EQ(own.guid.Data1, 0x8DCD8FB0u);
  EXPECT_FALSE(own.during.has_value());
  const auto& sw = std::get<sim::InstallStep>(s.steps[3].action);
  EXPECT_EQ(sw.guid.Data1, 0xCC89C099u);
  ASSERT_TRUE(sw.during.has_value());
  EXPECT_EQ(std::get<sim::SwSmiStep>(*sw.during).value, 0xA1);
  EXPECT_EQ(std::get<sim::SwSmiStep>(*sw.during).cpu, 3u);
  EXPECT_EQ(std::get<sim::PadEventStep>(*std::get<sim::InstallStep>(s.steps[4].action).during).gpi, 70u);
  EXPECT_EQ(std::get<sim::SleepStep>(*std::get<sim::InstallStep>(s.steps[5].action).during).sleepType, 3u);
  EXPECT_TRUE(std::holds_alternative<sim::PowerButtonStep>(*std::get<sim::InstallStep>(s.steps[6].action).during));
  EXPECT_EQ(sim::DescribeStep(s.steps[3].action),
            "a driver installs protocol notification-a {CC89C099-D5DC-4AF6-A377-8A26FD75F4AD} in SMM, from its "
            "handler of SW SMI 0xA1 (written by CPU 3)");
}

// At least one register is needed and none may be given twice. The expected text may be just the
// start of a message, as in the shortened usage lines. Errors inside a `during` clause come in the
// words of the inner step: a missing GPI number shows the usage of pad-event, not of install. The
// last case has a valid boot and dxe before it, so that the SMI clause is what gets refused.
TEST(ScenarioFile, BadRegisterAndDuringSteps) {
  const std::pair<const char*, const char*> cases[] = {
      {"cpu-registers 1\n", "x.scenario:1: usage: cpu-registers <cpu> [rax <value>] [rdx <value>]"},
      {"cpu-registers 1 rbx 5\n", "x.scenario:1: usage: cpu-registers"},
      {"cpu-registers 1 rax 5 rax 6\n", "x.scenario:1: usage: cpu-registers"},
      {"cpu-registers 64 rax 5\n", "x.scenario:1: CPU index 64 is out of range"},
      {"cpu-registers 0 rdx 0x10000000000000000\n", "x.scenario:1: RDX value 0x10000000000000000 is out of range"},
      {"install notification-a during\n", "x.scenario:1: usage: install"},
      {"install notification-a while sw-smi 0xA0\n", "x.scenario:1: usage: install"},
      {"install notification-a during boot cold\n", "x.scenario:1: 'boot' raises no SMI"},
      {"install notification-a during sw-smi 0x100\n", "x.scenario:1: SW SMI value 0x100 is out of range"},
      {"install notification-a during pad-event\n", "x.scenario:1: usage: pad-event <GPI number>"},
      {"boot cold\ndxe\ninstall variable-arch during power-button\n",
       "x.scenario:3: variable-arch is installed in the DXE phase, not during an SMI"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseScenario(input, "x.scenario"); }, text, message);
  }
}

TEST(ScenarioFile, DxeStepsOnlyWhereADxePhaseCanBe) {
  const std::pair<const char*, const char*> cases[] = {
      {"dxe\n", "x.scenario:1: dxe needs a boot first"},
      {"boot s3\ndxe\n", "x.scenario:2: an S3 resume runs no DXE phase"},
      {"boot cold\ndxe\ndxe\n", "x.scenario:3: BoardDxe already started in this boot"},
      {"boot cold\ninstall variable-arch\n", "x.scenario:2: this step needs a DXE phase"},
      {"boot cold\ndxe\nboot cold\nexit-boot-services\n", "x.scenario:4: this step needs a DXE phase"},
      {"boot cold\ndxe warp-drive\n", "x.scenario:2: unknown DXE option 'warp-drive'"},
      {"boot cold\ndxe tsc-table\n", "x.scenario:2: usage: tsc-table <Hz>"},
      {"flash 0x1000 0x00\n", "x.scenario:1: flash bytes at 0x1000 lie outside the flash window"},
      {"flash 0xFFFFFFFF 0x00 0x01\n", "x.scenario:1: flash bytes at 0xFFFFFFFF lie outside"},
      {"touchpad 0x80 0x06CB\n", "x.scenario:1: I2C address 0x80 is out of range"},
      {"device-fault pit smoke\n", "x.scenario:1: unknown fault 'smoke' of pit"},
      {"device-fault gpu dead\n", "x.scenario:1: unknown device 'gpu'"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseScenario(input, "x.scenario"); }, text, message);
  }
}

}  // namespace
