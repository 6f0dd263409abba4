// boardsim as its users run it: the exit status, stdout and stderr.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "tests/boardsim/cli_fixture.h"

namespace {

using boardsim_testing::Result;
using boardsim_testing::Slurp;

// Gives these tests a suite name of their own, which the fixture also works into the name of the
// scratch folder.
class Cli : public boardsim_testing::BoardsimProgram {};

// Bad input: one line naming the problem, status 2, and nothing run.
void ExpectRefused(const Result& r, const std::string& fragment) {
  EXPECT_EQ(r.status, 2);
  // Empty stdout is the evidence that nothing was run, since a life that starts prints its board
  // and steps there.
  EXPECT_TRUE(r.out.empty()) << r.out;
  // Counting newlines checks both that there is a single message and that it ends its line.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  // rfind with position 0 can match at the very start alone, so this is a test for the prefix.
  EXPECT_EQ(r.err.rfind("boardsim: ", 0), 0u) << r.err;
}

TEST_F(Cli, WithoutArgumentsRunsTheDefaultLifeOfTheDefaultBoard) {
  // Each search below scans the whole output on its own, so the test proves that these lines
  // appear but not in which order.
  const Result r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("board: default LP laptop"), std::string::npos);
  EXPECT_NE(r.out.find("S3 resume (boot mode 0x11)"), std::string::npos);
  EXPECT_NE(r.out.find("GPIO SMI enable 0xFDAE01A0 written 0x00400000"), std::string::npos);
  EXPECT_NE(r.out.find("CMOS 0xF2 changed: 0x01 → 0x00"), std::string::npos);
  EXPECT_NE(r.out.find("EC command 0xC8 (boot-path report, path 2), data 0x01 0x02"), std::string::npos);
  EXPECT_NE(r.out.find("port and"), std::string::npos);
  EXPECT_NE(r.out.find("SMM start-up"), std::string::npos);
  EXPECT_NE(r.out.find("SMI: GPI 70"), std::string::npos);
  // Two 16-bit stores to the same address: the second keeps the high byte 0x12 and changes the low
  // byte from 0x34 to 0x78.
  EXPECT_NE(r.out.find("BoardSmm  stored 0x1234 (16 bits) at 0x00100045"), std::string::npos);
  EXPECT_NE(r.out.find("BoardSmm  stored 0x1278 (16 bits) at 0x00100045"), std::string::npos);
}

TEST_F(Cli, TheDefaultLifeShowsBoardDxesSetup) {
  // Same default run as above, this time searched for what the DXE phase leaves behind.
  const Result r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("DXE — BoardDxe entry point"), std::string::npos);
  // The refused probe shows the descriptor register it was to write, and every transfer the bus speed.
  EXPECT_NE(r.out.find("I2C transfer to 0x2C: wrote nothing, not acknowledged, transmit abort; never sent 0x20 0x00; "
                       "SCL 101.6 kHz"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("I2C transfer to 0x15: wrote 0x05 0x00 0x3D 0x03"), std::string::npos);
  EXPECT_NE(r.out.find("CMOS 0xF3 changed: 0x00 → 0x04"), std::string::npos);
  EXPECT_NE(r.out.find("EC RAM 0x0073 written: 0x00 → 0xC5"), std::string::npos);
  // 0x5B → 0x5A clears bit 0 and keeps the other bits, so it shows a read-modify-write rather than
  // a fixed value being stored.
  EXPECT_NE(r.out.find("EC RAM 0x0616 written: 0x5B → 0x5A"), std::string::npos);
  EXPECT_NE(r.out.find("from the PIT measurement"), std::string::npos);
  EXPECT_NE(r.out.find("DXE done in"), std::string::npos);
}

TEST_F(Cli, TheFourSecondWaitIsOneLineWithItsLength) {
  const Result r = run(std::string(BOARD_SOURCE_DIR) + "/scenarios/dxe/manufacturing-delay.scenario");
  EXPECT_EQ(r.status, 0) << r.err;
  // The searched text breaks off after 400, which pins the leading digits of the wait and leaves
  // the rest of the figure open.
  EXPECT_NE(r.out.find("busy wait of 400"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("EC RAM 0x0073 written: 0x00 → 0x51"), std::string::npos);
}

TEST_F(Cli, JsonLinesCarryI2cTransfersAndTheTscFrequency) {
  const Result r = run("--json " + std::string(BOARD_SOURCE_DIR) + "/scenarios/dxe/tsc-from-hob.scenario");
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  size_t transfers = 0;
  std::optional<nlohmann::json> tsc;
  std::vector<nlohmann::json> refused;
  for (std::string line; std::getline(lines, line);) {
    // One JSON document per line; parse throws on a malformed one, which fails the test. The
    // object is const, and operator[] on a const object requires the key to exist, so this loop
    // relies on a type in each line.
    const auto j = nlohmann::json::parse(line);
    if (j["type"] == "i2c-transfer") {
      ++transfers;
      // 101'608 Hz is the exact figure behind the 101.6 kHz shown in the plain text output.
      EXPECT_EQ(j["scl_hz"], 101'608u) << line;
      if (j["acknowledged"] == false) refused.push_back(j);
    }
    if (j["type"] == "tsc-frequency") tsc = j;
  }
  EXPECT_EQ(transfers, 3u);  // 0x2C refused, the 0x15 descriptor, the setup command
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["address"], 0x2C);
  // The address was not acknowledged, so no data byte went out: written is an empty list, and the
  // two bytes that were meant to follow are listed under unsent.
  EXPECT_EQ(refused[0]["written"], nlohmann::json::array());
  EXPECT_EQ(refused[0]["unsent"], (std::vector<uint8_t>{0x20, 0x00}));
  ASSERT_TRUE(tsc.has_value());
  EXPECT_EQ((*tsc)["hz"], 2200000000u);  // the HOB's own figure, not the board's 2 GHz
  EXPECT_EQ((*tsc)["source"], "GUID HOB");
  EXPECT_EQ((*tsc)["module"], "BoardDxe");
}

TEST_F(Cli, JsonLinesCarryTheFlashWalk) {
  // The scenario needs this particular board, whose one flash chip is the three-cycle parallel
  // part, so both are passed together.
  const Result r = run(std::string("--json --board ") + BOARD_SOURCE_DIR "/boards/lpc-sst49lf008a.toml " +
                       BOARD_SOURCE_DIR "/scenarios/dxe/flash-parallel-three-cycle.scenario");
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::optional<nlohmann::json> layer;
  std::optional<nlohmann::json> identified;
  std::vector<uint32_t> candidates;
  for (std::string line; std::getline(lines, line);) {
    const auto j = nlohmann::json::parse(line);
    if (j["type"] == "flash-layer") layer = j;
    if (j["type"] == "flash-candidate") candidates.push_back(j["token"]);
    if (j["type"] == "flash-identified") identified = j;
  }
  ASSERT_TRUE(layer.has_value());
  EXPECT_EQ((*layer)["protocol_found"], false);
  // Tokens are collected in output order, so this checks the sequence of the walk as well as its
  // contents. It ends with 0x104, the part identified below, and no candidate follows the match.
  EXPECT_EQ(candidates, (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104}));
  ASSERT_TRUE(identified.has_value());
  EXPECT_EQ((*identified)["found"], true);
  EXPECT_EQ((*identified)["token"], 0x104u);
  EXPECT_EQ((*identified)["name"], "SST49LF008A");
  // The high byte, 0x5A, is the device id that this board file gives its parallel part.
  EXPECT_EQ((*identified)["part_id"], 0x5ABFu);
  EXPECT_EQ((*identified)["module"], "BoardDxe");
}

TEST_F(Cli, AHaltEndsTheLifeWithItsCodeAndStatus3) {
  const Result r = run(std::string(BOARD_SOURCE_DIR) + "/scenarios/halts/smm-halt-f5-variable.scenario");
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.out.find("HALT: post code 0xF5"), std::string::npos);
  // Here npos is the wanted result: the pad event must be missing from the output.
  EXPECT_EQ(r.out.find("GPIO pad event"), std::string::npos) << "nothing after the halt";
}

TEST_F(Cli, AServiceThatNeverReturnsEndsTheLifeWithStatus4AndTheStackNamed) {
  // A modules folder whose DXE driver asks the database about a token it lacks.
  const std::filesystem::path modules = dir_ / "modules";
  std::filesystem::create_directories(modules);
  // The PEI and SMM modules are the regular ones, linked under their own names. The third link
  // puts UncheckedPcdDriver.so in the place of BoardDxe.so, so the program loads it as the DXE
  // driver and reports it by that name.
  for (const char* module : {"BoardPei.so", "BoardSmm.so"}) {
    std::filesystem::create_symlink(std::filesystem::path(BOARD_MODULE_DIR) / module, modules / module);
  }
  std::filesystem::create_symlink(std::filesystem::path(BOARD_MODULE_DIR) / "UncheckedPcdDriver.so",
                                  modules / "BoardDxe.so");
  const std::string scenario = write("hang.scenario", "boot cold\ndxe\nboot cold\n");
  // This board remembers token 0x999 while keeping the default part table, which has no such part;
  // that is what makes the size request fail.
  const std::string board = std::string(BOARD_SOURCE_DIR) + "/boards/flash-remembered-gone.toml";
  const Result r = run("--modules " + modules.string() + " --board " + board + " " + scenario);
  EXPECT_EQ(r.status, 4) << r.err;
  // The stack is printed innermost frame first: SizeOfRememberedPart made the request and was
  // called from BoardDxeEntryPoint.
  EXPECT_NE(r.err.find("boardsim: the firmware hangs: Pcd.GetSize never returned (part header 0x999: not held by "
                       "the database); waiting in BoardDxe.so!SizeOfRememberedPart <- BoardDxe.so!BoardDxeEntryPoint"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("DEFECT (unknown PCD token): Pcd.GetSize of part header 0x999"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("HANG: Pcd.GetSize never returned"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("hang.scenario:3"), std::string::npos) << "nothing after the hang";

  // The same life again with JSON output. The searches compare raw text, so they depend on compact
  // output with no space after the colons and commas.
  const Result json = run("--json --modules " + modules.string() + " --board " + board + " " + scenario);
  EXPECT_EQ(json.status, 4);
  EXPECT_NE(json.out.find(R"("module_frames":["BoardDxe.so!SizeOfRememberedPart","BoardDxe.so!BoardDxeEntryPoint"])"),
            std::string::npos);
  EXPECT_NE(json.out.find(R"("type":"defect")"), std::string::npos);
}

TEST_F(Cli, StoresWhereNothingAnswersAreShownByRegister) {
  const std::string arguments = std::string("--board ") + BOARD_SOURCE_DIR "/boards/foreign-pc.toml " +
                                BOARD_SOURCE_DIR "/scenarios/dxe/foreign-board.scenario";
  const Result r = run(arguments);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("BoardDxe  stores where nothing answers: "), std::string::npos);
  // ×4 folds repeated stores to one address into a single entry that keeps the last value.
  EXPECT_NE(r.out.find("address 0xFDAE01A8 ×4 (32 bits, last 0xFFFFFFFF)"), std::string::npos);
  const Result json = run("--json " + arguments);
  // The same entry in JSON, with numbers in decimal: 4256039336 is 0xFDAE01A8 and 4294967295 is
  // 0xFFFFFFFF, while width counts bytes, so 4 matches the 32 bits above. The text is matched
  // literally, so the keys must stay in this alphabetical order.
  EXPECT_NE(json.out.find(R"({"address":4256039336,"count":4,"last_value":4294967295,"space":"memory","width":4})"),
            std::string::npos);
}

TEST_F(Cli, ACmosWriteThatLeavesTheByteIsShownToo) {
  const Result r = run("");
  // A write that stores the value already there is worded differently from a change, so it remains
  // visible without looking like one.
  EXPECT_NE(r.out.find("CMOS 0xF3 written: 0x00, unchanged"), std::string::npos) << r.out;
}

TEST_F(Cli, UnknownSmmFaultIsRefused) {
  const std::string scenario = write("fault.scenario", "boot cold\nsmm-start no-such-fault\n");
  ExpectRefused(run(scenario), "fault.scenario:2: unknown SMM fault 'no-such-fault'");
}

TEST_F(Cli, RunsTheNamedScenarioOnTheNamedBoard) {
  const Result r = run(std::string("--board ") + BOARD_SOURCE_DIR "/boards/h-desktop-replacement.toml " +
                       BOARD_SOURCE_DIR "/scenarios/s3-resume-armed.scenario");
  // A scenario is not tied to one board: this one also runs on the default board in the JSON test
  // that follows.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("PCH H device id 0xA145"), std::string::npos);
  EXPECT_NE(r.out.find("GPIO SMI status 0xFDAE0180 written 0x00400000"), std::string::npos);
}

TEST_F(Cli, JsonLinesCarryEveryEventAndAccess) {
  const Result r = run(std::string("--json ") + BOARD_SOURCE_DIR "/scenarios/s3-resume-armed.scenario");
  EXPECT_EQ(r.status, 0) << r.err;
  std::istringstream lines(r.out);
  std::set<std::string> types;
  size_t count = 0;
  uint64_t lastTime = 0;
  // The line counter advances in the loop header, so it counts all lines, whatever their type.
  for (std::string line; std::getline(lines, line); ++count) {
    const nlohmann::json j = nlohmann::json::parse(line);  // throws on a malformed line
    types.insert(j.at("type").get<std::string>());
    // Some lines may carry no time, so the key is checked before it is read. Equal times are
    // allowed; going backwards is not.
    if (j.contains("t")) {
      EXPECT_GE(j["t"].get<uint64_t>(), lastTime);
      lastTime = j["t"].get<uint64_t>();
    }
    if (j["type"] == "gpio-smi-write" && j["register"] == "enable") {
      EXPECT_EQ(j["address"].get<uint64_t>(), 0xFDAE01A0u);
      EXPECT_EQ(j["written"].get<uint64_t>(), 0x00400000u);
    }
  }
  // These types must occur at least once; further types are accepted, so new events do not break
  // the test.
  for (const char* type : {"life", "step", "phase-begin", "phase-end", "service", "ec-command", "ec-ram-write",
                           "cmos-change", "gpio-smi-write", "access"}) {
    EXPECT_TRUE(types.contains(type)) << type;
  }
  EXPECT_GT(count, 100u);
}

TEST_F(Cli, OutputIsTheSameOnEveryRun) {
  const std::string args = std::string("--json ") + BOARD_SOURCE_DIR "/scenarios/default.scenario";
  // Two separate processes have to print identical text, so stdout must not contain process ids,
  // wall-clock times or anything else that differs between runs. The fixture returns the output as
  // a string, so the second run overwriting the file does no harm.
  EXPECT_EQ(run(args).out, run(args).out);
}

TEST_F(Cli, UnknownOptionIsRefused) { ExpectRefused(run("--colour"), "--colour"); }

// The fixture does not change directory, so this bare name is looked up in the folder the tests
// run from and must not exist there.
TEST_F(Cli, MissingScenarioFileIsRefused) { ExpectRefused(run("nope.scenario"), "nope.scenario: cannot open"); }

TEST_F(Cli, MissingBoardFileIsRefused) { ExpectRefused(run("--board nope.toml"), "nope.toml: cannot open"); }

TEST_F(Cli, MalformedBoardFileIsNamedByLine) {
  const std::string board = write("bad.toml", "name = \"x\"\n[pch\nfamily = \"LP\"\n");
  ExpectRefused(run("--board " + board), "bad.toml:2: ");
}

TEST_F(Cli, UnknownStepIsNamedByFileAndLine) {
  const std::string scenario = write("bad.scenario", "# bad\nboot cold\nreboot\n");
  ExpectRefused(run(scenario), "bad.scenario:3: unknown step 'reboot'");
}

TEST_F(Cli, OutOfRangeValueIsNamedByFileAndLine) {
  // 0x1F3 cut to eight bits would be the valid index 0xF3, so this shows that the value is refused
  // and not wrapped. The same rule is then checked for a board file.
  const std::string scenario = write("range.scenario", "cmos 0x1F3 0x00\nboot cold\n");
  ExpectRefused(run(scenario), "range.scenario:1: CMOS index 0x1F3 is out of range");
  const std::string board = write("range.toml", "[cmos]\n0x100 = 1\n");
  ExpectRefused(run("--board " + board), "range.toml:2: CMOS address 0x100 is out of range");
}

TEST_F(Cli, AnErrorLateInTheScenarioStopsItBeforeAnythingRuns) {
  // The first two steps are valid, so a program that read and ran one step at a time would print
  // something before reaching s9. Empty stdout shows that the whole scenario is checked first.
  const std::string scenario = write("late.scenario", "boot cold\nboot s3\nboot s9\n");
  ExpectRefused(run(scenario), "late.scenario:3:");
}

// A folder without the modules is treated like any other bad input, with status 2 and a single
// line, not like a halt or a hang of the firmware.
TEST_F(Cli, MissingModulesAreRefused) { ExpectRefused(run("--modules /nonexistent"), "module not found"); }

}  // namespace
