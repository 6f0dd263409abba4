// Board steps and expect steps: how they are written, what each kind of
// expectation finds on a real life, and how boardsim reports them.
#include <gtest/gtest.h>

#include "tests/boardsim/cli_fixture.h"
#include "tests/boardsim/input_error_expect.h"
#include "tests/boardsim/shipped_life.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/scenario_file.h"

namespace {

// The second argument of ParseScenario gives the directory that a relative board name starts from,
// and the joined path is normalised: s/dxe plus ../boards/x.toml gives s/boards/x.toml. An
// absolute name and the word default are kept as written. The board files named here need not
// exist, because the tests look at the parsed name and not at a loaded board.
TEST(BoardStep, NamesAFileRelativeToTheScenarioOrTheBuiltInBoard) {
  const sim::Scenario relative = boardsim::ParseScenario("# d\nboard ../boards/x.toml\nboot cold\n", "s/dxe/a.scenario");
  ASSERT_TRUE(relative.board);
  EXPECT_EQ(*relative.board, "s/boards/x.toml");
  EXPECT_EQ(relative.boardLine, 2);
  // The board step is kept in its own fields and not in steps, which leaves the boot as the single
  // entry.
  EXPECT_EQ(relative.steps.size(), 1u);
  EXPECT_EQ(*boardsim::ParseScenario("board /b/y.toml\nboot cold\n", "s/a.scenario").board, "/b/y.toml");
  EXPECT_EQ(*boardsim::ParseScenario("board default\nboot cold\n", "s/a.scenario").board, "default");
  // A scenario without a board step leaves the optional empty, so a caller can tell "nothing
  // named" from an explicit "board default".
  EXPECT_FALSE(boardsim::ParseScenario("boot cold\n", "s/a.scenario").board);
}

TEST(BoardStep, OnlyOnceAndBeforeEveryOtherStep) {
  // A second board step gets the message about the duplicate, with the line of the first one, and
  // not the message about order. The last case hides the board step inside an install step's
  // during clause, and the order rule reaches it there too.
  const std::pair<const char*, const char*> cases[] = {
      {"boot cold\nboard b.toml\n", "x.scenario:2: a board step comes before every other step (line 1 is one)"},
      {"board a.toml\nboard b.toml\nboot cold\n", "x.scenario:2: the board is named already at line 1"},
      {"board\nboot cold\n", "x.scenario:1: usage: board <file, relative to the scenario> | board default"},
      {"board a.toml b.toml\n", "x.scenario:1: usage: board"},
      {"boot cold\ninstall notification-a during board a.toml\n", "x.scenario:2: a board step comes before"},
  };
  for (const auto& [text, message] : cases) {
    // Parsing happens inside the lambda so that the helper sees the refusal. The file name is
    // fixed, which is why each expected message can start with x.scenario and a line.
    ExpectRefused([](const std::string& input) { boardsim::ParseScenario(input, "x.scenario"); }, text, message);
  }
}

TEST(ExpectStep, WhatIsExpectedIsParsed) {
  const sim::Scenario s = boardsim::ParseScenario(
      "expect cmos touchpad-vendor != 3\nexpect cmos 0xF3 <= 0x10\nexpect ec-ram 0x616 = 0x5A\n"
      "expect memory 0x2045 2 = 0x1234\nexpect gpio 70 smi-status = 1\nexpect flash-token = 0x101\n"
      "expect tsc-frequency = 2000000000 within 0.25%\nexpect call dxe-core AllocatePool made\n"
      "expect call BoardDxe Pcd.GetSize none\nexpect phase smi < 10ms\nexpect halt = none\n",
      "x.scenario");
  // This has to stop the test on a wrong count, because the checks below index steps by position,
  // one per expect line in the order of the text.
  ASSERT_EQ(s.steps.size(), 11u);
  // std::get throws if the step holds another kind of action, so each use also checks that the
  // line became an ExpectStep.
  const auto at = [&](size_t i) { return std::get<sim::ExpectStep>(s.steps[i].action); };
  EXPECT_EQ(at(0).subject, sim::ExpectSubject::CmosField);
  EXPECT_EQ(at(0).name, "touchpad-vendor");
  EXPECT_EQ(at(0).comparison, sim::Comparison::NotEqual);
  EXPECT_EQ(at(0).value, 3u);
  // The hex flag remembers how the expected value was written: 3 is decimal here, 0x10 below is
  // hex. Found values are printed to match, as the results further down show: the same EC byte
  // reads 0x34 against 0x34, but 52 against 52.
  EXPECT_FALSE(at(0).hex);
  EXPECT_EQ(at(1).subject, sim::ExpectSubject::CmosByte);
  EXPECT_EQ(at(1).address, 0xF3u);
  EXPECT_EQ(at(1).comparison, sim::Comparison::LessEqual);
  EXPECT_TRUE(at(1).hex);
  EXPECT_EQ(at(2).subject, sim::ExpectSubject::EcRam);
  EXPECT_EQ(at(2).address, 0x616u);
  EXPECT_EQ(at(3).subject, sim::ExpectSubject::Memory);
  EXPECT_EQ(at(3).width, 2u);
  EXPECT_EQ(at(3).value, 0x1234u);
  EXPECT_EQ(at(4).subject, sim::ExpectSubject::GpioPad);
  EXPECT_EQ(at(4).address, 70u);
  EXPECT_EQ(at(4).name, "smi-status");
  EXPECT_EQ(at(5).subject, sim::ExpectSubject::FlashToken);
  EXPECT_EQ(at(6).subject, sim::ExpectSubject::TscFrequency);
  // A percentage is held in hundredths of a percent, so 0.25% becomes 25 with tolerancePercent
  // set. For 2000000000 Hz that allows 5000000 Hz of difference.
  EXPECT_EQ(at(6).tolerance, 25u);
  EXPECT_TRUE(at(6).tolerancePercent);
  EXPECT_EQ(at(7).module, "DXE core");
  // "made" is shorthand for at least one call and "none" for a count of 0, so call expectations
  // need no comparison of their own later on.
  EXPECT_EQ(at(7).comparison, sim::Comparison::GreaterEqual);
  EXPECT_EQ(at(7).value, 1u);
  EXPECT_EQ(at(8).module, "BoardDxe");
  EXPECT_EQ(at(8).name, "Pcd.GetSize");
  EXPECT_EQ(at(8).value, 0u);
  EXPECT_EQ(at(9).subject, sim::ExpectSubject::PhaseTime);
  EXPECT_EQ(at(9).name, "SMI");
  // Times are held in nanoseconds: 10ms is 10000000.
  EXPECT_EQ(at(9).value, 10'000'000u);
  EXPECT_EQ(at(10).subject, sim::ExpectSubject::Halt);
  // "none" is an empty value, which stays distinct from an expected 0.
  EXPECT_FALSE(at(10).value);
  EXPECT_EQ(at(10).text, "halt = none");
}

TEST(ExpectStep, BadExpectationsAreNamedByFileAndLine) {
  // The time case "5 ms" fails on '5' because a unit must follow its number without a space.
  // "none" suits a halt but not a flash token. 100.01% is just past the limit of 100%, and 5.123%
  // has more decimals than hundredths can hold. The wrapping case must be refused by its size
  // before scaling, since the wrapped 84 would look like a valid tolerance.
  const std::pair<const char*, const char*> cases[] = {
      {"expect\n", "x.scenario:1: usage: expect <what> <comparison> <value>"},
      {"expect weather = 1\n", "x.scenario:1: cannot expect 'weather'"},
      {"expect cmos touchpad = 1\n", "x.scenario:1: unknown CMOS field 'touchpad' (a byte index or one of: "
                                     "shared-area-address, resume-arm-request, touchpad-vendor, boot-path"},
      {"expect cmos touchpad-vendor = 4\n", "x.scenario:1: expected value 4 is out of range (0 to 0x3)"},
      {"expect cmos 0xF3 ~ 1\n", "x.scenario:1: unknown comparison '~' (=, !=, <, <=, >, >=)"},
      {"expect cmos 0xF3 = 1 2\n", "x.scenario:1: usage: expect"},
      {"expect gpio 70 smi = 1\n", "x.scenario:1: unknown GPIO pad register 'smi' (smi-enable or smi-status)"},
      {"expect gpio 70 smi-enable = 2\n", "x.scenario:1: expected value 2 is out of range (0 to 0x1)"},
      {"expect memory 0x10 3 = 1\n", "x.scenario:1: width in bytes 3 is not 1, 2, 4 or 8"},
      {"expect phase pei < 5 ms\n", "x.scenario:1: virtual time '5' is not a whole number with ns, us, ms or s"},
      {"expect phase boot < 5ms\n", "x.scenario:1: unknown phase 'boot' (pei, dxe, dxe-event, smm-start or smi)"},
      {"expect halt < none\n", "x.scenario:1: none can only be compared with = or !="},
      {"expect flash-token = none\n", "x.scenario:1: expected value 'none' is not a number"},
      {"expect tsc-frequency > 1 within 5\n", "x.scenario:1: within needs = and a frequency"},
      {"expect tsc-frequency = 1 within 5.123%\n", "x.scenario:1: tolerance '5.123%' is not a percentage"},
      {"expect tsc-frequency = 1 within 100.01%\n", "x.scenario:1: tolerance 100.01% is out of range"},
      // Too long for 64 bits, and one whose product by 100 wraps round to 84 (0.84%).
      {"expect tsc-frequency = 1 within 99999999999999999999%\n",
       "x.scenario:1: tolerance 99999999999999999999% is out of range"},
      {"expect tsc-frequency = 1 within 184467440737095517%\n",
       "x.scenario:1: tolerance 184467440737095517% is out of range"},
  };
  for (const auto& [text, message] : cases) {
    ExpectRefused([](const std::string& input) { boardsim::ParseScenario(input, "x.scenario"); }, text, message);
  }
}

// Each kind of expectation on a real life of the default board: what it
// found and whether that met it.
TEST(ExpectStep, EachKindFindsTheBoardsStateWhereItStands) {
  // Results are listed in the order of the expect lines, one for each, including those after a
  // halt. Steps of other kinds have no entry.
  struct Case {
    const char* scenario;
    std::vector<std::pair<bool, std::string>> results;  // met, found
  };
  // CMOS bytes 0xE0 to 0xE3 are little-endian, so 78 56 34 12 reads as 0x12345678. Call counts
  // restart at each boot: InstallPpi is 1 after the second boot, not 2. With 2400000000 Hz found
  // and 2390000000 expected, the difference is 10000000: 0.5% allows 11950000 and passes, 0.1%
  // allows 2390000 and fails, and an absolute 10000000 passes because the bound is inclusive. A
  // missing pad or a phase that has not run fails with a reason instead of counting as 0. Memory
  // at width 4 reads 34 12 00 00, hence 0x00001234.
  const Case cases[] = {
      {"cmos 0xF3 0x16\ncmos 0xE0 0x78\ncmos 0xE1 0x56\ncmos 0xE2 0x34\ncmos 0xE3 0x12\nboot cold\n"
       "expect cmos touchpad-vendor = 3\nexpect cmos boot-path = 2\nexpect cmos 0xF3 = 0x16\n"
       "expect cmos touchpad-vendor != 3\nexpect cmos shared-area-address = 0x12345678\n",
       {{true, "3"}, {true, "2"}, {true, "0x16"}, {false, "3"}, {true, "0x12345678"}}},
      {"ec-ram 0x830 0x34\nexpect ec-ram 0x830 = 0x34\nexpect ec-ram 0x830 > 52\nboot cold\n"
       "expect ec-ram 0x07EA = 0x3C\n",
       {{true, "0x34"}, {false, "52"}, {true, "0x3C"}}},
      {"cmos 0xF6 0x86\ncmos 0xF2 1\nboot s3\nexpect gpio 70 smi-enable = 1\nexpect gpio 70 smi-status = 1\n"
       "expect cmos resume-arm-request = 0\nexpect gpio 9999 smi-enable = 0\n",
       {{true, "1"}, {false, "0"}, {true, "0"}, {false, "this PCH has no GPI 9999"}}},
      {"boot cold\nexpect call BoardPei GetBootMode made\nexpect call BoardPei GetBootMode = 2\n"
       "expect call pei-core InstallPpi none\nboot cold\nexpect call pei-core InstallPpi = 1\n",
       {{true, "1 call since the last boot"},
        {false, "1 call since the last boot"},
        {false, "1 call since the last boot"},
        {true, "1 call since the last boot"}}},
      {"boot cold\nexpect phase pei < 1ms\nexpect phase pei > 1ms\nexpect phase dxe < 1s\n",
       {{true, "74.503 µs"}, {false, "74.503 µs"}, {false, "no DXE phase so far"}}},
      {"boot cold\ndxe tsc-table 2400000000\nexpect tsc-frequency = 2400000000\n"
       "expect tsc-frequency = 2390000000 within 0.5%\nexpect tsc-frequency = 2390000000 within 0.1%\n"
       "expect tsc-frequency = 2390000000 within 10000000\nexpect flash-token = 0x101\nexpect flash-token = 0x100\n"
       "boot cold\nexpect tsc-frequency = none\n",
       {{true, "2400000000 Hz"},
        {true, "2400000000 Hz"},
        {false, "2400000000 Hz"},
        {true, "2400000000 Hz"},
        {true, "0x101"},
        {false, "0x101"},
        {true, "none (no DXE phase in this boot)"}}},
      {"cmos 0xF6 0x86\ncmos 0xE1 0x20\nec-ram 0x830 0x34\nec-ram 0x831 0x12\nboot cold\nsmm-start\npad-event 70\n"
       "expect memory 0x2045 2 = 0x1234\nexpect memory 0x2046 = 0x12\nexpect memory 0x2045 4 = 0x12340000\n",
       {{true, "0x1234"}, {true, "0x12"}, {false, "0x00001234"}}},
      // A halt stops the life: an expect halt after it, and what follows that, see the stopped board.
      {"boot cold\nexpect halt = none\nsmm-start base2-missing\nexpect halt = 0xF1\nexpect cmos 0xF7 = 0\n"
       "pad-event 70\nexpect halt = 0xF5\n",
       {{true, "no halt"}, {true, "0xF1"}, {true, "0"}, {false, "0xF1"}}},
      {"boot cold\nsmm-start base2-missing\nexpect cmos 0xF7 = 0\nexpect halt = 0xF1\n",
       {{false, "not reached: the processor halted at line 2 (post code 0xF1)"}, {true, "0xF1"}}},
      {"boot cold\nexpect halt = 0xF1\n", {{false, "no halt"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    // Each case gets a new life, so CMOS, EC RAM and call counts from one case cannot reach the
    // next.
    sim::Life life(boardsim::DefaultBoard(), sim::DefaultModulePaths(BOARD_MODULE_DIR));
    sim::RecordingObserver observer;
    // An unmet expectation is recorded and the life goes on, which is how one scenario can give
    // several failures. After a halt, an ordinary expectation is "not reached" until an expect
    // halt has been evaluated.
    life.run(boardsim::ParseScenario(c.scenario, "x.scenario"), observer);
    const auto& found = life.expectations();
    // The loop indexes both lists with the same i, so unequal lengths must end the test here.
    ASSERT_EQ(found.size(), c.results.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].met, c.results[i].first) << found[i].expected;
      EXPECT_EQ(found[i].found, c.results[i].second) << found[i].expected;
    }
    // The account gets each result as an event of its own.
    EXPECT_EQ(observer.all<sim::ExpectationEvent>().size(), found.size());
  }
}

// ctest runs each shipped scenario against its expectations (scenario.*);
// here: each has some, and names its board.
TEST(ExpectStep, EveryShippedScenarioNamesItsBoardAndStatesExpectations) {
  const std::filesystem::path root = BOARD_SOURCE_DIR "/scenarios";
  size_t count = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".scenario") continue;
    ++count;
    // The helper takes the path relative to the scenarios directory, so the absolute path from the
    // iterator is converted first.
    const sim::Scenario s = boardsim_testing::ShippedScenario(std::filesystem::relative(entry.path(), root));
    EXPECT_TRUE(s.board) << entry.path();
    EXPECT_TRUE(std::any_of(s.steps.begin(), s.steps.end(),
                            [](const sim::ScenarioStep& step) { return std::holds_alternative<sim::ExpectStep>(step.action); }))
        << entry.path();
  }
  // Without a lower bound the test would pass on a directory with no scenarios in it, as the loop
  // would check nothing.
  EXPECT_GT(count, 40u);
}

using ExpectCli = boardsim_testing::BoardsimProgram;

TEST_F(ExpectCli, FailedExpectationsAreOneLineEachAndStatus5) {
  const std::string scenario = write("s.scenario",
                                     "board default\nboot cold\nexpect cmos boot-path = 1\nexpect phase pei < 1ms\n"
                                     "expect call BoardPei GetBootMode none\n");
  const auto r = run(scenario);
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.err, scenario + ":3: expectation failed: expected cmos boot-path = 1, found 0\n" + scenario +
                       ":5: expectation failed: expected call BoardPei GetBootMode none, found 1 call since the last "
                       "boot\n");
  // The account on stdout lists met and failed expectations alike, with what was found for both.
  EXPECT_NE(r.out.find("line 3: expect cmos boot-path = 1: FAILED (found 0)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("line 4: expect phase pei < 1ms: met (found 74.503 µs)"), std::string::npos) << r.out;
  const auto json = run("--json " + scenario);
  EXPECT_EQ(json.status, 5);
  // The text ends after the comma behind met, which leaves the fields that follow open.
  EXPECT_NE(json.out.find(R"({"expected":"cmos boot-path = 1","found":"0","line":3,"met":false,)"), std::string::npos)
      << json.out;
}

TEST_F(ExpectCli, AnExpectedHaltExitsWith3AndAnotherHaltCodeWith5) {
  // Meeting the expectation does not turn the halt into success: the status is still 3. An unmet
  // expectation takes precedence over the halt and gives 5.
  EXPECT_EQ(run(write("a.scenario", "boot cold\nsmm-start base2-missing\nexpect halt = 0xF1\n")).status, 3);
  const auto other = run(write("b.scenario", "boot cold\nsmm-start base2-missing\nexpect halt = 0xF5\n"));
  EXPECT_EQ(other.status, 5);
  EXPECT_NE(other.err.find(":3: expectation failed: expected halt = 0xF5, found 0xF1"), std::string::npos) << other.err;
}

TEST_F(ExpectCli, TheScenariosBoardIsFoundBesideItAndBoardOverridesIt) {
  std::filesystem::create_directories(dir_ / "boards");
  write("boards/h.toml", "name = \"H test board\"\n[pch]\nfamily = \"H\"\ndevice-id = 0xA305\n");
  // A board file with just a name is accepted, so the two boards can be told apart by name in the
  // output.
  write("lp.toml", "name = \"LP test board\"\n");
  const std::string scenario = write("s.scenario", "# on H\nboard boards/h.toml\nboot cold\n");
  const auto own = run(scenario);
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("board: H test board"), std::string::npos) << own.out;
  // The newline right after the path shows that no note about an override follows when the
  // scenario's own board is used.
  EXPECT_NE(own.out.find("board from: " + (dir_ / "boards/h.toml").string() + "\n"), std::string::npos) << own.out;
  const auto overridden = run("--board " + (dir_ / "lp.toml").string() + " " + scenario);
  EXPECT_EQ(overridden.status, 0) << overridden.err;
  EXPECT_NE(overridden.out.find("board: LP test board"), std::string::npos) << overridden.out;
  // With --board the account names both files, the one used and the one the scenario asked for.
  EXPECT_NE(overridden.out.find("board from: " + (dir_ / "lp.toml").string() + " (--board; the scenario names " +
                                (dir_ / "boards/h.toml").string() + ")"),
            std::string::npos)
      << overridden.out;
  const auto json = run("--json --board " + (dir_ / "lp.toml").string() + " " + scenario);
  EXPECT_NE(json.out.find(R"("board_overridden":true)"), std::string::npos) << json.out.substr(0, 300);
  const auto missing = run(write("t.scenario", "board nowhere.toml\nboot cold\n"));
  // A board file that cannot be opened stops the run with status 2, apart from the 3 of a halt and
  // the 5 of a failed expectation.
  EXPECT_EQ(missing.status, 2);
  // rfind from position 0 tests for a prefix, so any text after "cannot open" is left open.
  EXPECT_EQ(missing.err.rfind("boardsim: " + (dir_ / "nowhere.toml").string() + ": cannot open", 0), 0u) << missing.err;
}

}  // namespace
