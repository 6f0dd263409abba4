// The timeline: shipped lives as trace-event files a viewer can open, and
// boardsim's --timeline option.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "sim/life/life.h"
#include "tests/boardsim/cli_fixture.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/boardsim/timeline.h"

namespace {

using nlohmann::json;

constexpr uint64_t kTimelineTscHz = 2'000'000'000;  // 2000 ticks per microsecond

json Finished(boardsim::TimelineReport& timeline) {
  std::ostringstream out;
  timeline.finish(out);
  return json::parse(out.str());  // throws on anything but one JSON value
}

// `name` is relative to the scenarios folder.
json TimelineOf(const std::string& name, const std::string& boardFile = "") {
  const std::string path = BOARD_SOURCE_DIR "/scenarios/" + name;
  // An empty board file means the default board. The board that the scenario itself names isn't
  // looked up here, so a caller that needs another one must pass its file.
  const sim::BoardSetup board =
      boardFile.empty() ? boardsim::DefaultBoard() : boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/" + boardFile);
  const sim::Scenario scenario = boardsim::ParseScenario(boardsim::ReadInputFile(path), path);
  sim::Life life(board, sim::DefaultModulePaths(BOARD_MODULE_DIR));
  // The report converts ticks with the rate it is given, so it has to be the rate of the board the
  // life runs on. The order matters too: the header goes in before the run, and finish comes after
  // it.
  boardsim::TimelineReport timeline(board.config.tscHz);
  timeline.header({board, scenario});
  life.run(scenario, timeline);
  return Finished(timeline);
}

// Trace events carry only a numeric track id. The readable name comes from a metadata event of
// phase M, so the lookup goes through these before a test can ask for a track by name.
std::map<int, std::string> TrackNames(const json& trace) {
  std::map<int, std::string> names;
  for (const json& e : trace["traceEvents"]) {
    if (e["ph"] == "M" && e["name"] == "thread_name") names[e["tid"].get<int>()] = e["args"]["name"];
  }
  return names;
}

// The events on the named track, metadata left out.
std::vector<json> On(const json& trace, const std::string& track) {
  // This id stays when no track has the name, and the result is then an empty list instead of an
  // error. A test that expects no events therefore also passes when the track is absent.
  int tid = -1;
  for (const auto& [id, name] : TrackNames(trace)) {
    if (name == track) tid = id;
  }
  std::vector<json> events;
  for (const json& e : trace["traceEvents"]) {
    if (e["tid"] == tid && e["ph"] != "M") events.push_back(e);
  }
  return events;
}

// What a viewer needs to show the file as it was meant: every event
// complete, every slice closed on its own track and in order, time never
// running backwards on a track, every track named.
void ExpectWellFormed(const json& trace) {
  ASSERT_TRUE(trace.is_object());
  ASSERT_TRUE(trace.contains("traceEvents"));
  EXPECT_EQ(trace["displayTimeUnit"], "ns");
  const std::map<int, std::string> names = TrackNames(trace);
  // A track seen for the first time starts at 0.0, so its first event can't have a negative time.
  // Equal times are accepted, as several events may fall on one tick.
  std::map<int, double> last;
  // Holds a stack of open slice names per track. A begin pushes and an end must match the top,
  // which enforces proper nesting: B outer, B inner, E outer is refused.
  std::map<int, std::vector<std::string>> open;
  bool processNamed = false;
  for (const json& e : trace["traceEvents"]) {
    // Metadata events must carry these keys as well. They leave the loop just below, before the
    // checks on time and nesting.
    for (const char* key : {"name", "ph", "ts", "pid", "tid"}) ASSERT_TRUE(e.contains(key)) << key << " in " << e;
    const std::string ph = e["ph"];
    if (ph == "M") {
      processNamed |= e["name"] == "process_name";
      continue;
    }
    const int tid = e["tid"];
    EXPECT_TRUE(names.contains(tid)) << "unnamed track " << tid;
    const double ts = e["ts"];
    EXPECT_GE(ts, last[tid]) << e;
    last[tid] = ts;
    if (ph == "B") open[tid].push_back(e["name"]);
    if (ph == "E") {
      // Stopping here protects the back() and pop_back() that follow, which are undefined on an
      // empty vector.
      ASSERT_FALSE(open[tid].empty()) << "an end without a begin: " << e;
      EXPECT_EQ(open[tid].back(), e["name"]);
      open[tid].pop_back();
    }
    // A complete event carries its own duration and needs no matching end, so it doesn't touch the
    // stack.
    if (ph == "X") {
      EXPECT_GE(e["dur"].get<double>(), 0.0) << e;
    }
    // The scope "t" ties an instant to its own track; the format also knows process-wide and
    // global instants.
    if (ph == "i") {
      EXPECT_EQ(e["s"], "t") << e;
    }
    EXPECT_TRUE(ph == "B" || ph == "E" || ph == "X" || ph == "i") << e;
  }
  EXPECT_TRUE(processNamed);
  // The message is evaluated only when the check fails, so slices[0] is read only when a slice is
  // in fact open.
  for (const auto& [tid, slices] : open) EXPECT_TRUE(slices.empty()) << names.at(tid) << " left open: " << slices[0];
}

// Order is kept, so index 0 is the earliest match on a track whose times rise. An empty prefix
// matches all events of the phase.
std::vector<json> Named(const std::vector<json>& events, const std::string& ph, const std::string& prefix) {
  std::vector<json> found;
  for (const json& e : events) {
    if (e["ph"] == ph && e["name"].get<std::string>().starts_with(prefix)) found.push_back(e);
  }
  return found;
}

// The time an event's slice ends, from the B it was begun with.
double EndOf(const std::vector<json>& track, const json& begin) {
  // Counts nesting from the given begin onwards. For B outer, B inner, E inner, E outer the depth
  // goes 1, 2, 1, 0, and the time of the last one is returned.
  int depth = 0;
  bool inside = false;
  for (const json& e : track) {
    // The begin is found by comparing whole events, so of two identical ones the first is used.
    if (e == begin) inside = true;
    if (!inside) continue;
    if (e["ph"] == "B") ++depth;
    // The depth drops only for an end event, because the second half of the condition isn't
    // evaluated otherwise.
    if (e["ph"] == "E" && --depth == 0) return e["ts"];
  }
  ADD_FAILURE() << "never ended: " << begin;
  return -1;
}

// The lives cover normal runs, halts that leave phases open, protocols that arrive late, a long
// delay and a board loaded from a file. The trace label names the scenario, since the checks
// themselves sit in a shared function.
TEST(Timeline, ShippedLivesAreWellFormed) {
  struct Case {
    std::string scenario;
    std::string board;
  };
  for (const Case& c : {Case{"default.scenario", ""}, Case{"smm-sources.scenario", ""},
                        Case{"halts/smm-halt-f5-variable.scenario", ""}, Case{"halts/smm-halt-fe.scenario", ""},
                        Case{"dxe/variable-arch-later.scenario", ""}, Case{"dxe/pointer-conversion-later.scenario", ""},
                        Case{"dxe/manufacturing-delay.scenario", ""},
                        Case{"dxe/foreign-board.scenario", "foreign-pc.toml"}}) {
    SCOPED_TRACE(c.scenario);
    ExpectWellFormed(TimelineOf(c.scenario, c.board));
  }
}

TEST(Timeline, HasATrackPerModuleAndCoreAndOneForTheDevices) {
  const json trace = TimelineOf("default.scenario");
  std::set<std::string> names;
  for (const auto& [tid, name] : TrackNames(trace)) names.insert(name);
  // Comparing the whole set means an unexpected extra track fails as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"scenario", "devices", "BoardPei", "PEI core", "BoardDxe", "DXE core",
                                          "BoardSmm", "SMM core"}));
  // Each step is a slice on the scenario's track.
  EXPECT_EQ(Named(On(trace, "scenario"), "B", "").size(), 17u);
}

TEST(Timeline, DeviceRecordsAreInstantsWithTheirBytesAndTheirModule) {
  const json trace = TimelineOf("default.scenario");
  const std::vector<json> devices = On(trace, "devices");
  const auto postCodes = Named(devices, "i", "post code");
  ASSERT_FALSE(postCodes.empty());
  // The number of digits follows the width of the write: four here, against 0xF1 for the one-byte
  // write in the hand-driven test below.
  EXPECT_EQ(postCodes[0]["args"]["value"], "0x0041");
  EXPECT_EQ(postCodes[0]["args"]["port"], "0x80");
  EXPECT_EQ(postCodes[0]["args"]["module"], "BoardDxe");

  std::vector<std::string> bootPaths;
  for (const json& e : Named(devices, "i", "EC command 0xC8")) bootPaths.push_back(e["args"]["data"]);
  EXPECT_EQ(bootPaths[0], "0x01 0x02");

  const auto transfers = Named(devices, "i", "I2C 0x15");
  ASSERT_FALSE(transfers.empty());
  // Searching backwards from position 0 can match only at the start, so this asks whether the text
  // begins with 0x.
  EXPECT_EQ(transfers[0]["args"]["written"].get<std::string>().rfind("0x", 0), 0u);
  EXPECT_EQ(transfers[0]["args"]["acknowledged"], true);
  const auto refused = Named(devices, "i", "I2C 0x2C");
  ASSERT_FALSE(refused.empty());
  // A transfer that gets no acknowledgement is still recorded, with the flag false.
  EXPECT_EQ(refused[0]["args"]["acknowledged"], false);

  const auto cmos = Named(devices, "i", "CMOS 0xF2 changed");
  ASSERT_FALSE(cmos.empty());
  EXPECT_EQ(cmos[0]["args"]["before"], "0x01");
  EXPECT_EQ(cmos[0]["args"]["after"], "0x00");
}

// Two levels of slices share the core's track: the phase, named with a dash, and inside it the
// SMI, named with a colon. The differing prefixes let the test pick each level apart and compare
// their ends.
TEST(Timeline, AnSmiIsASliceWithItsHandlersInsideItsPhase) {
  const json trace = TimelineOf("default.scenario");
  const std::vector<json> core = On(trace, "SMM core");
  const auto smis = Named(core, "B", "SMI: GPI 70");
  ASSERT_EQ(smis.size(), 2u);  // before S3 and after the resume
  EXPECT_EQ(smis[0]["args"]["handlers"], json({"gpi: GPI 70"}));
  const auto phases = Named(core, "B", "SMI — GPIO pad event");
  ASSERT_EQ(phases.size(), 2u);
  // The handler's accesses take time: the SMI lasts, and ends with its phase at the latest.
  EXPECT_GT(EndOf(core, smis[0]), smis[0]["ts"].get<double>());
  EXPECT_LE(EndOf(core, smis[0]), EndOf(core, phases[0]));
  // What the handler stored is on BoardSmm's track, within the SMI.
  const auto stores = Named(On(trace, "BoardSmm"), "i", "store 0x1234");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_GE(stores[0]["ts"].get<double>(), smis[0]["ts"].get<double>());
  EXPECT_LE(stores[0]["ts"].get<double>(), EndOf(core, smis[0]));
}

// The halt cuts the SMM start-up phase short, yet a viewer needs an end for it. The report
// supplies one no earlier than the halt itself, and EndOf fails the test if there is none.
TEST(Timeline, AHaltIsShownAndItsPhaseClosed) {
  const json trace = TimelineOf("halts/smm-halt-f5-variable.scenario");
  const std::vector<json> smm = On(trace, "BoardSmm");
  const auto halts = Named(smm, "i", "HALT 0xF5");
  ASSERT_EQ(halts.size(), 1u);
  const auto startUp = Named(smm, "B", "SMM start-up");
  ASSERT_EQ(startUp.size(), 1u);
  EXPECT_GE(EndOf(smm, startUp[0]), halts[0]["ts"].get<double>());
  EXPECT_TRUE(Named(On(trace, "SMM core"), "B", "SMI").empty()) << "nothing after the halt";
}

TEST(Timeline, ADxeNotifyIsASliceOnTheCoresTrack) {
  const json trace = TimelineOf("dxe/variable-arch-later.scenario");
  const std::vector<json> core = On(trace, "DXE core");
  const auto notifies = Named(core, "B", "notify");
  ASSERT_EQ(notifies.size(), 1u);
  EXPECT_NE(notifies[0]["args"]["detail"].get<std::string>().find("OnVariableArchReady"), std::string::npos);
  const auto phases = Named(core, "B", "DXE event");
  ASSERT_EQ(phases.size(), 1u);
  // The setup the notify function does takes virtual time; it ends with its phase.
  EXPECT_GT(EndOf(core, notifies[0]), notifies[0]["ts"].get<double>());
  // Exact equality of doubles works because both ends come from the same tick through the same
  // conversion.
  EXPECT_EQ(EndOf(core, notifies[0]), EndOf(core, phases[0]));
}

TEST(Timeline, ALongBusyWaitIsASliceOfItsLength) {
  const json trace = TimelineOf("dxe/manufacturing-delay.scenario");
  double longest = 0;
  // Long waits are single complete events, so the length is read from the duration instead of from
  // a matching end. Without a match the value stays 0 and the lower limit fails. The upper limit
  // allows 10 ms on top of the four seconds.
  for (const json& e : Named(On(trace, "BoardDxe"), "X", "busy wait")) longest = std::max(longest, e["dur"].get<double>());
  EXPECT_GE(longest, 4'000'000.0);  // the four-second wait, in microseconds
  EXPECT_LT(longest, 4'010'000.0);
}

// Driven by hand: time conversion, and what is still open when the life stops.
TEST(Timeline, ClosesAPhaseTheLifeNeverEndedAtTheLastTimeSeen) {
  const sim::BoardSetup board;
  const sim::Scenario scenario;
  boardsim::TimelineReport timeline(kTimelineTscHz);
  timeline.header({board, scenario});
  // The step opens a slice on the scenario track that gets no explicit end either, so the
  // well-formedness check below covers its closing too.
  timeline.onEvent({0, "", sim::StepEvent{3, "SMM start-up"}});
  timeline.onEvent({2'000, "BoardSmm", sim::PhaseBegin{"SMM start-up", "entry"}});
  timeline.onEvent({3'000, "BoardSmm", sim::PostCodeEvent{0x80, 1, 0xF1}});
  // This access adds no event to the module's track or to the devices track; it only moves the
  // last time seen to 9,000 ticks. The open phase is therefore closed at 9,000 / 2000 = 4.5 µs,
  // not at the post code's 1.5 µs.
  timeline.onAccess({9'000, 0x80, 0xF1, 0, sim::AccessKind::IoWrite, 1}, "BoardSmm");
  const json trace = Finished(timeline);
  ExpectWellFormed(trace);
  const std::vector<json> smm = On(trace, "BoardSmm");
  ASSERT_EQ(smm.size(), 2u);
  EXPECT_EQ(smm[0]["ts"], 1.0);
  EXPECT_EQ(smm[1]["ph"], "E");
  EXPECT_EQ(smm[1]["ts"], 4.5);
  const std::vector<json> devices = On(trace, "devices");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["ts"], 1.5);
  EXPECT_EQ(devices[0]["args"]["value"], "0xF1");
}

// boardsim --timeline as its users run it.
using boardsim_testing::Result;

class TimelineCli : public boardsim_testing::BoardsimProgram {};

// The host stack high-water mark depends on the host build (a sanitizer's
// frames differ from run to run); everything else of the account is exact.
std::string WithoutHostStackFigures(std::string account) {
  constexpr std::string_view kFigure = "host stack high-water mark ";
  // Each pass moves beyond the label, replaces the digits there with N and searches on from that
  // place, so the loop advances even when the label occurs several times. A figure of 5120 and one
  // of 980 both become N and compare equal.
  for (size_t at = account.find(kFigure); at != std::string::npos; at = account.find(kFigure, at)) {
    at += kFigure.size();
    size_t digits = at;
    while (digits < account.size() && std::isdigit(static_cast<unsigned char>(account[digits]))) ++digits;
    account.replace(at, digits - at, "N");
  }
  return account;
}

TEST_F(TimelineCli, WritesTheFileAndLeavesTheAccountAsItWas) {
  struct Case {
    std::string scenario;
    int status;
  };
  for (const Case& c : {Case{"", 0}, Case{BOARD_SOURCE_DIR "/scenarios/halts/smm-halt-f9.scenario", 3}}) {
    SCOPED_TRACE(c.scenario);
    // Both rounds write to the same path. The second must replace the first file's content,
    // because two JSON values in a row would make the parse throw.
    const std::string file = (dir_ / "life.json").string();
    const Result with = run("--timeline " + file + " " + c.scenario);
    EXPECT_EQ(with.status, c.status) << with.err;
    const std::string account = WithoutHostStackFigures(with.out);
    // Proves that the masking found something. If the label's wording changed, the comparison
    // below would again depend on figures that differ between runs.
    EXPECT_NE(account, with.out) << "the account names its host stack figures";
    EXPECT_EQ(account, WithoutHostStackFigures(run(c.scenario).out));
    const json trace = json::parse(boardsim_testing::Slurp(file));
    ExpectWellFormed(trace);
    EXPECT_GT(trace["traceEvents"].size(), 20u);
  }
}

// The folder doesn't exist, so the file can't be opened. Empty standard output shows that the
// refusal came before the life began reporting, and the error has to name both the path and the
// problem.
TEST_F(TimelineCli, AnUnwritablePathIsRefusedBeforeAnythingRuns) {
  const Result r = run("--timeline " + (dir_ / "no-such-folder" / "life.json").string());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_EQ(r.err.rfind("boardsim: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("no-such-folder/life.json"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("cannot write the timeline"), std::string::npos) << r.err;
}

}  // namespace
