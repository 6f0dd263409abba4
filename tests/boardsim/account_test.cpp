// The account decodes what the firmware touched: named CMOS fields and EC RAM
// addresses, the EC's answers, polls named by register and outcome, phases
// that add up to the clock, the summary, --hide; and the errors users meet
// first.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "sim/life/board_names.h"
#include "tests/boardsim/cli_fixture.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/report.h"

namespace {

using boardsim_testing::Result;

constexpr uint64_t kAccountTscHz = 2'000'000'000;  // 2000 ticks per microsecond

// Feeds the events to a fresh report and returns its text. finish() is not called, so tests can
// compare the whole output without allowing for a summary.
std::string Told(const std::vector<sim::Event>& events, std::set<std::string> hidden = {}) {
  std::ostringstream out;
  boardsim::ReadableReport report(out, kAccountTscHz, std::move(hidden));
  for (const sim::Event& e : events) report.onEvent(e);
  return out.str();
}

TEST(AccountNames, CmosChangesNameTheFieldsWhoseBitsChanged) {
  struct Case {
    uint8_t index, before, after;
    std::string named;
  };
  // The 0xF3 rows fix the layout of that byte: bits 1-2 hold the touchpad vendor and bits 3-4 the
  // boot path. So 0x04 is vendor 2, 0x0C is vendor 2 with path 1, and 0x02 → 0x10 changes both
  // fields at once. An index without a name, such as 0x90, gives an empty string.
  const Case cases[] = {
      {0xF3, 0x00, 0x04, "touchpad vendor: 0 → 2"},
      {0xF3, 0x04, 0x0C, "boot path: 0 → 1"},
      {0xF3, 0x02, 0x10, "touchpad vendor: 1 → 0; boot path: 0 → 2"},
      {0xF3, 0x14, 0x14, "touchpad vendor 2; boot path 2"},  // unchanged: the values
      {0xF2, 0x01, 0x00, "resume arm request: 1 → 0"},
      {0xF6, 0x00, 0x86, "pad 70 SMI mode: 0x00 → 0x86"},
      {0xE2, 0x00, 0x10, "shared area address, bits 16-23: 0x00 → 0x10"},
      {0xF7, 0x00, 0x41, "last post code: 0x00 → 0x41"},
      {0x90, 0x00, 0x01, ""},
      {0xF3, 0x00, 0x01, "touchpad vendor 0; boot path 0"},  // bit 0 is no one's
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::DescribeCmosChange(c.index, c.before, c.after), c.named) << std::hex << int(c.index);
  }
}

TEST(AccountNames, EcRamAndCommandsAreNamed) {
  // Only bit 0 is the flag: 0x5B and 0x5A differ in just that bit, so the text shows 1 → 0 and not
  // the two bytes.
  EXPECT_EQ(sim::DescribeEcRamChange(0x0616, 0x5B, 0x5A), "setup flag (bit 0): 1 → 0");
  EXPECT_EQ(sim::DescribeEcRamChange(0x0073, 0x00, 0xC5), "EC configuration byte");
  EXPECT_EQ(sim::DescribeEcRamChange(0x07EA, 0x00, 0x3C), "PEI byte");
  EXPECT_EQ(sim::DescribeEcRamChange(0x0830, 0, 0), "telemetry, low byte");
  EXPECT_EQ(sim::DescribeEcRamChange(0x0831, 0, 0), "telemetry, high byte");
  EXPECT_EQ(sim::DescribeEcRamChange(0x0074, 0, 1), "");
  // The address travels high byte first, so 0x08 0x30 means 0x0830. A write carries the new value
  // as its third byte, and the boot-path report has its path in the second.
  const std::vector<uint8_t> read = {0x08, 0x30}, write = {0x06, 0x16, 0x5A}, path = {0x01, 0x02};
  EXPECT_EQ(sim::DescribeEcCommand(0x80, read), "EC RAM read 0x0830 (telemetry, low byte)");
  EXPECT_EQ(sim::DescribeEcCommand(0x81, write), "EC RAM write 0x0616 (setup flag) ← 0x5A");
  EXPECT_EQ(sim::DescribeEcCommand(0xC8, path), "boot-path report, path 2");
  // With one byte the address is incomplete: the operation is still named, but no address is made
  // up from what arrived.
  EXPECT_EQ(sim::DescribeEcCommand(0x81, std::span(write).first(1)), "EC RAM write");
  EXPECT_EQ(sim::DescribeEcCommand(0x42, read), "");
}

TEST(AccountNames, PchFamilyByTheDeviceIdLists) {
  struct Case {
    uint16_t id;
    sim::PchIdFamily family;
  };
  // Neighbouring ids fall on different sides, 0x9D58 in the LP list and 0x9D59 in neither, so the
  // answer has to come from the listed ids and not from the high byte. Zero belongs to no family.
  for (const Case& c : {Case{0x9D4E, sim::PchIdFamily::LP}, Case{0x9D58, sim::PchIdFamily::LP},
                        Case{0x9D59, sim::PchIdFamily::Neither}, Case{0xA145, sim::PchIdFamily::H},
                        Case{0xA14C, sim::PchIdFamily::Neither}, Case{0xA2C2, sim::PchIdFamily::Neither},
                        Case{0xA2D3, sim::PchIdFamily::H}, Case{0x0000, sim::PchIdFamily::Neither}}) {
    EXPECT_EQ(sim::PchFamilyOfDeviceId(c.id), c.family) << std::hex << c.id;
  }
}

TEST(AccountNames, GpioSmiBitsNameTheirPadsInTheFamilysLayout) {
  struct Case {
    sim::PchFamily family;
    uint64_t address;
    uint32_t bits;
    std::string pads;
  };
  // The GPI number is group * 24 + pad: group 2 pad 22 is 48 + 22 = 70, and group 4 pad 15 is 96 +
  // 15 = 111. Bit 15 of group 4 is a pad on LP but not on H, where the text must say so instead of
  // naming GPI 111.
  const Case cases[] = {
      {sim::PchFamily::LP, 0xFDAE01A0, 0x00400000, "GPI 70 (group 2 pad 22)"},
      {sim::PchFamily::H, 0xFDAE0180, 0x00400000, "GPI 70 (group 2 pad 22)"},
      {sim::PchFamily::LP, 0xFDAE01A8, 0x00008000, "GPI 111 (group 4 pad 15)"},
      {sim::PchFamily::H, 0xFDAE01A8, 0x00008001, "GPI 96 (group 4 pad 0), bit 15: no pad of group 4"},
      {sim::PchFamily::LP, 0xFDAF01A0, 0x00000003, "GPI 0 (group 0 pad 0), GPI 1 (group 0 pad 1)"},
      {sim::PchFamily::LP, 0xFDAE0120, 0x00400000, ""},  // an interrupt enable, no SMI register
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sim::GpioSmiPads(c.family, c.address, c.bits), c.pads) << std::hex << c.address;
  }
}

TEST(ReadableAccount, AnEcCommandShowsWhatTheEcReturned) {
  struct Case {
    sim::EcCommandEvent event;
    std::string line;
  };
  // Each entry of the last list is one read of the data port: the value, and whether an answer was
  // ready. An empty list reads as "no answer collected" for the RAM read, while the telemetry
  // request line says nothing about an answer.
  const Case cases[] = {
      {{0x80, {0x08, 0x30}, {{0x34, true}}},
       "EC command 0x80 (EC RAM read 0x0830 (telemetry, low byte)), data 0x08 0x30; the EC returned 0x34"},
      {{0x80, {0x06, 0x16}, {}}, "EC command 0x80 (EC RAM read 0x0616 (setup flag)), data 0x06 0x16; no answer collected"},
      {{0x80, {0x06, 0x16}, {{0x5B, false}}},
       "EC command 0x80 (EC RAM read 0x0616 (setup flag)), data 0x06 0x16; data port read with no answer ready "
       "(output buffer empty): 0x5B"},
      {{0xB2, {0x18}, {}}, "EC command 0xB2 (telemetry request), data 0x18"},
  };
  for (const Case& c : cases) {
    const std::string told = Told({{2'000, "BoardSmm", c.event}});
    // The event time is in ticks: 2000 of them at 2 GHz print as 1.000 µs. The whole line is
    // compared, so spacing and the final newline are part of the check.
    EXPECT_EQ(told, "    [       1.000 µs] BoardSmm  " + c.line + "\n");
  }
}

TEST(ReadableAccount, HideLeavesOutLinesOfTheNamedKinds) {
  // Three of the five are service events, told apart by name: a plain one, a PCD call and a SPI
  // flash call. The other two are a CMOS change and a memory write.
  const std::vector<sim::Event> events = {
      {0, "BoardDxe", sim::ServiceEvent{"LocateProtocol", "SMM Base2", 0}},
      {0, "BoardDxe", sim::ServiceEvent{"Pcd.GetNextToken", "part header 0x0", 0}},
      {0, "BoardDxe", sim::ServiceEvent{"SpiFlash.ReadJedecId", "3 bytes", 0}},
      {0, "BoardDxe", sim::CmosChangeEvent{0xF3, 0x00, 0x04}},
      {0, "BoardDxe", sim::MemoryWriteEvent{0x100045, 2, 0x1234, false}},
  };
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    // The search resumes one character after each hit and ends at npos, so counting newlines gives
    // the number of lines.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string all = Told(events);
  EXPECT_EQ(count(all, "\n"), 5u) << all;
  const std::string noPcd = Told(events, {"pcd"});
  EXPECT_EQ(count(noPcd, "Pcd."), 0u);
  EXPECT_EQ(count(noPcd, "\n"), 4u) << noPcd;
  // Hiding services also takes the PCD and SPI flash calls with it: 5 - 3 leaves 2 lines. Hiding
  // pcd above removes just the one.
  const std::string noServices = Told(events, {"services"});
  EXPECT_EQ(count(noServices, "\n"), 2u) << noServices;
  EXPECT_EQ(count(noServices, "CMOS 0xF3 changed"), 1u);
  EXPECT_EQ(count(Told(events, {"memory", "cmos"}), "\n"), 3u);
}

TEST(ReadableAccount, HideRefusesAnUnknownKindAndNamesTheKinds) {
  // The names are split at the commas, and their order is lost in the set.
  EXPECT_EQ(boardsim::ParseHiddenKinds("services,pcd"), (std::set<std::string>{"services", "pcd"}));
  try {
    boardsim::ParseHiddenKinds("services,pdc");
    // Reached only when nothing was thrown; without it an accepted misspelling would pass the
    // test.
    FAIL() << "accepted";
  } catch (const boardsim::InputError& e) {
    EXPECT_NE(std::string(e.what()).find("unknown kind 'pdc' (kinds: services, pcd, spi-flash"), std::string::npos)
        << e.what();
  }
}

// A module polling the EC status port: the delay write and the read, again and
// again, then one Repeat entry for the rest; what follows tells how it ended.
std::string EcPoll(uint8_t status, const std::vector<sim::Access>& after) {
  std::ostringstream out;
  // Stands in for the board's register names. Any address other than the status port comes back as
  // "?", so a poll credited to the wrong register would show in the expected text.
  boardsim::ReadableReport report(out, kAccountTscHz, {}, [](bool io, uint64_t address) {
    return io && address == 0x25D ? std::string("EC status port 0x25D") : std::string("?");
  });
  uint64_t t = 0;
  const auto access = [&](sim::AccessKind kind, uint64_t address, uint64_t value) {
    report.onAccess({t, address, value, 1, kind, 1}, "BoardDxe");
    // Every access takes 2000 ticks, which is 1 µs at the test's clock rate.
    t += 2'000;
  };
  // The EC RAM write of 0x0616 got as far as its address.
  access(sim::AccessKind::IoWrite, 0x25D, 0x81);
  // Two data bytes follow command 0x81, so the wait after them comes before data byte 3, the value
  // to be written.
  access(sim::AccessKind::IoWrite, 0x25C, 0x06);
  access(sim::AccessKind::IoWrite, 0x25C, 0x16);
  // Four rounds are given in full before the rest is folded into one entry, which makes 4 status
  // reads so far.
  for (int i = 0; i < 4; ++i) {
    access(sim::AccessKind::IoWrite, 0xED, 0);
    access(sim::AccessKind::IoRead, 0x25D, status);
  }
  // The address slot carries the number of folded accesses, the value slot the time at which they
  // end, and the closing 2 the accesses per round. 999992 / 2 = 499996 further reads, plus the 4
  // above, make the 500000 polls the tests expect.
  report.onAccess({t, 999'992, t + 999'992 * 2'000, 1, sim::AccessKind::Repeat, 2}, "BoardDxe");
  t += 999'992 * 2'000;
  // The copies take the time at which the repeat ended and the polling module, so the cases can
  // leave both at 0.
  for (sim::Access a : after) {
    a.time = t;
    a.module = 1;
    report.onAccess(a, "BoardDxe");
  }
  report.finish();
  // Cuts off the summary that finish() writes, leaving the account lines.
  return out.str().substr(0, out.str().find("\nsummary:"));
}

TEST(ReadableAccount, ARegisterPollNamesTheRegisterTheOperationAndHowItEnded) {
  struct Case {
    uint8_t status;
    std::vector<sim::Access> after;
    std::string line;
  };
  // Turning interrupts back on stands for the module leaving its wait loop. As no status read
  // follows the last poll, the report has to conclude that it gave up.
  const sim::Access interruptsOn{0, static_cast<uint64_t>(sim::CpuOp::InterruptsOn), 0, 0, sim::AccessKind::Cpu, 0};
  const sim::Access delay{0, 0xED, 0, 0, sim::AccessKind::IoWrite, 1};
  const sim::Access ready{0, 0x25D, 0x00, 0, sim::AccessKind::IoRead, 1};
  // The stuck status value shows what was awaited: 0x02 has the input-buffer-full bit set, so the
  // wait is for it to clear, while 0x00 lacks the output-buffer-full bit. In the second case the
  // read that ends the wait is counted too, giving 500001.
  const Case cases[] = {
      {0x02, {interruptsOn},
       "EC status port 0x25D (reads 0x02) polled 500000 times for input-buffer empty before data byte 3 of EC "
       "command 0x81 (EC RAM write 0x0616 (setup flag)): gave up"},
      {0x02, {delay, ready},
       "EC status port 0x25D (reads 0x02) polled 500001 times for input-buffer empty before data byte 3 of EC "
       "command 0x81 (EC RAM write 0x0616 (setup flag)): then it read 0x00"},
      {0x00, {interruptsOn},
       "EC status port 0x25D (reads 0x00) polled 500000 times for output-buffer full for the answer to EC command "
       "0x81 (EC RAM write 0x0616 (setup flag)): gave up"},
  };
  for (const Case& c : cases) {
    const std::string told = EcPoll(c.status, c.after);
    // The duration is that of the folded entry alone: 999992 accesses of 1 µs. The eight written
    // out before it are not part of it.
    EXPECT_NE(told.find("BoardDxe  busy wait of 999992.000 µs: " + c.line + "\n"), std::string::npos) << told;
  }
}

TEST(ReadableAccount, AnSmiStepThatRaisedNoSmiSaysSoInsteadOfTimingIt) {
  // A step for a pad event opens an SMI phase whether or not an SMI follows. The NoSmiEvent in
  // between must change how the phase end is worded.
  const std::string told = Told({{0, "SMM core", sim::PhaseBegin{"SMI", "GPIO pad event on GPI 70"}},
                                 {0, "board", sim::NoSmiEvent{"no SMI raised: the SMI enable of GPI 70 is clear"}},
                                 {0, "SMM core", sim::PhaseEnd{"SMI", 0, 0, 0, ""}}});
  EXPECT_NE(told.find("  no SMI was raised: 0 port and 0 memory accesses\n"), std::string::npos) << told;
  EXPECT_EQ(told.find("SMI done in"), std::string::npos) << told;
}

TEST(ReadableAccount, TheSummaryGivesPhasesAndTheBytesTheLifeChangedFirstToLast) {
  std::ostringstream out;
  boardsim::ReadableReport report(out, kAccountTscHz);
  // The PEI phase ends at 78000, made of 70000 ticks of work and 8000 of settling, and DXE begins
  // at that same tick. The 0x04 → 0x04 CMOS write checks that a later write without a change does
  // not replace the first value seen.
  const std::vector<sim::Event> events = {
      {0, "BoardPei", sim::PhaseBegin{"PEI", "cold boot"}},
      {2'000, "BoardPei", sim::EcRamWriteEvent{0x07EA, 0x00, 0x3C}},
      {78'000, "BoardPei", sim::PhaseEnd{"PEI", 70'000, 10, 2, "", 8'000}},
      {78'000, "BoardDxe", sim::PhaseBegin{"DXE", "entry"}},
      {80'000, "BoardDxe", sim::CmosChangeEvent{0xF3, 0x00, 0x04}},
      {90'000, "BoardDxe", sim::EcRamWriteEvent{0x0616, 0x5B, 0x5A}},
      {92'000, "BoardDxe", sim::CmosChangeEvent{0xF3, 0x04, 0x04}},
      {98'000, "BoardDxe", sim::PhaseEnd{"DXE", 20'000, 10, 2, ""}},
  };
  for (const sim::Event& e : events) report.onEvent(e);
  report.finish();
  const std::string told = out.str();
  const std::string summary = told.substr(told.find("\nsummary:\n"));
  // 98000 ticks are 49 µs: 35 + 10 in phases and 4 settling, so nothing is left between them. EC
  // RAM is listed by address, with 0x0616 first although 0x07EA was written earlier.
  EXPECT_EQ(summary,
            "\nsummary:\n"
            "        35.000 µs  PEI — cold boot (BoardPei), then 4.000 µs settling\n"
            "        10.000 µs  DXE — entry (BoardDxe)\n"
            "  virtual time 49.000 µs: 45.000 µs in phases, 4.000 µs settling, 0.000 µs between them\n"
            "  CMOS 0xF3: 0x00 → 0x04 (touchpad vendor: 0 → 2)\n"
            "  EC RAM 0x0616: 0x5B → 0x5A (setup flag (bit 0): 1 → 0)\n"
            "  EC RAM 0x07EA: 0x00 → 0x3C (PEI byte)\n");
  // The next start is the end of the settling, 78000 / 2000 = 39 µs, not the 35 µs at which PEI
  // itself was done.
  EXPECT_NE(told.find("PEI done in 35.000 µs of virtual time: 10 port and 2 memory accesses; then 4.000 µs until "
                      "the EC took the last byte it was given (the next phase starts at 39.000 µs)"),
            std::string::npos)
      << told;
}

class Account : public boardsim_testing::BoardsimProgram {};

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  // parse throws on a line that is not valid JSON, so stray text in the output fails the test as
  // well.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST_F(Account, PhasesAndTheirSettlingCoverTheClockOnASlowEc) {
  // 50000 ns is 50 µs per EC byte, slow enough for the EC to be still busy when a phase returns.
  // On a fast EC the settling could be zero and the sums below would prove little.
  const std::string board = write("slow-ec.toml", "[ec]\nlatency-ns = 50000\n");
  const Result r = run("--json --board " + board);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<nlohmann::json> lines = JsonLines(r.out);
  // previousEnd starts at 0, so the first phase has to begin at time 0 as well.
  uint64_t begin = 0, previousEnd = 0, settled = 0;
  for (const nlohmann::json& j : lines) {
    if (j["type"] == "phase-begin") {
      begin = j["t"];
      // Nothing but the devices settling lies between one phase and the next.
      EXPECT_EQ(begin, previousEnd) << j.dump();
    }
    if (j["type"] == "phase-end") {
      // The time of a phase-end line includes the settling, so start, ticks and settle ticks have
      // to add up to it exactly.
      EXPECT_EQ(begin + j["ticks"].get<uint64_t>() + j["settle_ticks"].get<uint64_t>(), j["t"].get<uint64_t>())
          << j.dump();
      settled += j["settle_ticks"].get<uint64_t>();
      previousEnd = j["t"];
    }
  }
  EXPECT_GT(settled, 0u);  // a 50 µs EC still holds a byte when PEI returns
  // Checked before its time is read: the summary closes the output and carries the end of the last
  // phase, so no time is left over after it.
  ASSERT_EQ(lines.back()["type"], "summary");
  EXPECT_EQ(lines.back()["t"], previousEnd);
}

TEST_F(Account, TheTimelinesPhaseEndsAtItsTicksAndTheSettlingFollows) {
  const std::string board = write("slow-ec.toml", "[ec]\nlatency-ns = 50000\n");
  const std::string timeline = (dir_ / "life.json").string();
  const Result r = run("--board " + board + " --timeline " + timeline);
  ASSERT_EQ(r.status, 0) << r.err;
  const nlohmann::json trace = nlohmann::json::parse(boardsim_testing::Slurp(timeline));
  // Optionals tell "not seen yet" from a timestamp of 0, which is a valid start for the first
  // phase.
  std::optional<double> begin, end;
  uint64_t ticks = 0, settle = 0;
  std::optional<double> settleStart, settleLength;
  for (const nlohmann::json& e : trace["traceEvents"]) {
    // The default covers trace entries that have no name.
    const std::string name = e.value("name", "");
    // Only the first PEI phase is taken, and its end is accepted only after its start. Later
    // phases of that name would otherwise overwrite the pair.
    if (!begin && e["ph"] == "B" && name.starts_with("PEI — ")) begin = e["ts"].get<double>();
    if (begin && !end && e["ph"] == "E" && name.starts_with("PEI — ")) {
      end = e["ts"].get<double>();
      ticks = e["args"]["ticks"];
      settle = e["args"]["settle_ticks"];
    }
    // Settling is a complete event with its own duration, not a begin and end pair. The first one
    // is compared with the end of the PEI phase.
    if (!settleStart && e["ph"] == "X" && name.starts_with("settle")) {
      settleStart = e["ts"].get<double>();
      settleLength = e["dur"].get<double>();
    }
  }
  ASSERT_TRUE(begin && end && settleStart);
  // Timestamps are in microseconds and the arguments in ticks. The divisor is the 2000 ticks per
  // µs of the board, whose clock rate the file written above leaves at its default.
  EXPECT_DOUBLE_EQ(*end - *begin, static_cast<double>(ticks) / 2000.0);
  EXPECT_GT(settle, 0u);
  EXPECT_DOUBLE_EQ(*settleStart, *end);
  EXPECT_DOUBLE_EQ(*settleLength, static_cast<double>(settle) / 2000.0);
}

TEST_F(Account, TheDefaultLifeDecodesWhatTheFirmwareTouched) {
  const Result r = run("");
  ASSERT_EQ(r.status, 0) << r.err;
  // Each text must appear somewhere in the output; their order is not checked. They take in EC
  // answers, changed bits, the PCH id and the summary, so a decoder that works alone but is not
  // connected to the program shows up here.
  for (const char* line : {
           "EC command 0x80 (EC RAM read 0x0830 (telemetry, low byte)), data 0x08 0x30; the EC returned 0x34",
           "EC command 0x80 (EC RAM read 0x0616 (setup flag)), data 0x06 0x16; the EC returned 0x5B",
           "EC RAM 0x0616 written: 0x5B → 0x5A (setup flag (bit 0): 1 → 0)",
           "CMOS 0xF3 changed: 0x00 → 0x04 (touchpad vendor: 0 → 2)",
           "CMOS 0xF2 changed: 0x01 → 0x00 (resume arm request: 1 → 0)",
           "PCH device id 0x9D4E read at 0:31:0: the LP family by the parts' id lists",
           "\nsummary:\n",
           "  CMOS 0xF3: 0x00 → 0x04 (touchpad vendor: 0 → 2)\n",
           "  EC RAM 0x0073: 0x00 → 0xC5 (EC configuration byte)\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  // The search starts at the summary: PCD calls may be told in the account above it but not
  // repeated there.
  EXPECT_EQ(r.out.find("Pcd.", r.out.find("\nsummary")), std::string::npos);
  // The same life again with services hidden. The CMOS line must stay, which shows that only the
  // chosen kind was left out.
  const Result quiet = run("--hide services");
  EXPECT_EQ(quiet.out.find("Pcd."), std::string::npos);
  EXPECT_EQ(quiet.out.find("LocateProtocol"), std::string::npos);
  EXPECT_NE(quiet.out.find("CMOS 0xF3 changed"), std::string::npos);
}

TEST_F(Account, JsonLinesCarryTheEcAnswersAndTheSummary) {
  const Result r = run("--json");
  ASSERT_EQ(r.status, 0) << r.err;
  // Set once the matching line has been checked; without these flags an output lacking both lines
  // would pass.
  bool telemetry = false, summary = false;
  for (const nlohmann::json& j : JsonLines(r.out)) {
    // Only the first read of 0x0830 is compared, since a later one in the same life may return
    // something else. The 52 below is 0x34 in decimal, as JSON has no hex numbers.
    if (j["type"] == "ec-command" && j["command"] == 0x80 && j["data"] == nlohmann::json({0x08, 0x30}) && !telemetry) {
      EXPECT_EQ(j["reads"], nlohmann::json::parse(R"([{"value":52,"answered":true}])"));
      EXPECT_EQ(j["name"], "EC RAM read 0x0830 (telemetry, low byte)");
      telemetry = true;
    }
    if (j["type"] == "summary") {
      // The whole object is searched for, so address, first value, last value and name must belong
      // to the same entry. The name comes without the bit note used in the readable text.
      const nlohmann::json flag = {{"address", 0x616}, {"first", 0x5B}, {"last", 0x5A}, {"name", "setup flag"}};
      EXPECT_NE(std::find(j["ec_ram"].begin(), j["ec_ram"].end(), flag), j["ec_ram"].end()) << j.dump();
      summary = true;
    }
  }
  EXPECT_TRUE(telemetry);
  EXPECT_TRUE(summary);
}

TEST_F(Account, ADeadEcWaitNamesThePortThePollsAndTheOperationGivenUp) {
  const Result r = run(std::string(BOARD_SOURCE_DIR) + "/scenarios/dxe/dead-ec.scenario");
  ASSERT_EQ(r.status, 0) << r.err;
  // Status 0x00 means that the EC took the command but never offered an answer, so the wait named
  // is the one for a full output buffer. The program still ends with status 0: a dead EC is a
  // result, not an error.
  EXPECT_NE(r.out.find("EC status port 0x25D (reads 0x00) polled 500000 times for output-buffer full for the answer "
                       "to EC command 0x80 (EC RAM read 0x0616 (setup flag)): gave up"),
            std::string::npos)
      << r.out;
}

TEST_F(Account, TheFamilyOfThePchIdReadIsSaidWhereBoardPeiReadsIt) {
  const Result r = run(std::string("--board ") + BOARD_SOURCE_DIR "/boards/h-desktop-replacement.toml " +
                       BOARD_SOURCE_DIR "/scenarios/s3-resume-armed.scenario");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string line = "BoardPei  PCH device id 0xA145 read at 0:31:0: the H family by the parts' id lists";
  EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
  // Searches on from the end of the line just found, so a second report of the id anywhere later
  // fails the test.
  EXPECT_EQ(r.out.find("PCH device id", r.out.find(line) + line.size()), std::string::npos);  // once
  // 0x00400000 is bit 22, which is pad 22 of group 2 and so GPI 70.
  EXPECT_NE(r.out.find("GPIO SMI enable 0xFDAE01A0 written 0x00400000 (bit 22): 0x00000000 → 0x00400000 (GPI 70 "
                       "(group 2 pad 22))"),
            std::string::npos);
}

TEST_F(Account, APadEventOnAnUnarmedPadRaisesNoSmiAndSaysSo) {
  // Runs the whole program where the earlier test used handmade events, so the reason for the
  // missing SMI comes from the simulated enable bit.
  const std::string scenario = write("unarmed.scenario", "boot cold\nsmm-start\npad-event 70\n");
  const Result r = run(scenario);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("no SMI raised: the SMI enable of GPI 70 (group 2 pad 22) is clear"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("SMI done in"), std::string::npos) << r.out;
}

// Bad input: one line naming the problem, status 2, and nothing run.
void ExpectOneLineRefusal(const Result& r, const std::string& fragment) {
  // Exactly one newline means one finished line and no usage text after it. Empty standard output
  // shows that the input was refused before anything was simulated.
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
}

TEST_F(Account, CommonMistakesGetOneClearLine) {
  const std::string scenario = write("s.scenario", "boot cold\n");
  const std::string board = write("b.toml", "# a board\nname = \"b\"\n");
  ExpectOneLineRefusal(run("-board " + board + " " + scenario), "-board: a long option takes two dashes: --board");
  ExpectOneLineRefusal(run("-json " + scenario), "-json: a long option takes two dashes: --json");
  ExpectOneLineRefusal(run(board), "b.toml:2: this looks like a board file (TOML), not a scenario");
  ExpectOneLineRefusal(run(dir_.string()), ": is a folder, not a file");
  ExpectOneLineRefusal(run(write("p.scenario", "boot cold\npad-event 700\n")),
                       "p.scenario:2: GPI 700 is out of range: the LP PCH of this board has GPIs 0 to 163");
  // The bad number is nested inside an install step here, and the board is an H part: the range
  // check must reach the inner event and use the family from the board file.
  ExpectOneLineRefusal(
      run("--board " + write("h.toml", "[pch]\nfamily = \"H\"\ndevice-id = 0xA145\n") + " " +
          write("h.scenario", "boot cold\ninstall notification-a during pad-event 230\n")),
      "h.scenario:2: GPI 230 is out of range: the H PCH");
  // An unknown word is answered with the words that are accepted. Just the start of the list is
  // compared, so options added at its end do not break the test.
  ExpectOneLineRefusal(run(write("d.scenario", "boot cold\ndxe tsc-tabel 1\n")),
                       "unknown DXE option 'tsc-tabel' (options: tsc-table <Hz>, tsc-hob <Hz>,");
  ExpectOneLineRefusal(run(write("m.scenario", "boot cold\nsmm-start gpi-missing\n")),
                       "unknown SMM fault 'gpi-missing' (faults: base2-missing,");
  ExpectOneLineRefusal(run("--hide pdc"), "--hide: unknown kind 'pdc'");
}

TEST_F(Account, BoardValuesOutOfRangeAreEchoedAsWritten) {
  // Both files hold the same number, 0x30D40 = 200000. The message keeps the base the user wrote,
  // for the limits too: 100000 appears as 0x186a0 in the second.
  ExpectOneLineRefusal(run("--board " + write("dec.toml", "[cpu]\ntsc-mhz = 200000\n")),
                       "dec.toml:2: tsc-mhz 200000 is out of range (1 to 100000)");
  ExpectOneLineRefusal(run("--board " + write("hex.toml", "[cpu]\ntsc-mhz = 0x30D40\n")),
                       "hex.toml:2: tsc-mhz 0x30d40 is out of range (0x1 to 0x186a0)");
}

TEST_F(Account, VersionIsTheProjects) {
  const Result r = run("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("boardsim ")) << r.out;
  // Asks only for some digit after the name, so the test does not have to change with each
  // release.
  EXPECT_NE(r.out.find_first_of("0123456789"), std::string::npos) << r.out;
}

}  // namespace
