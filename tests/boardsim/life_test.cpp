// Each shipped scenario run on the simulated board with the real BoardPei
// module, asserting on what the life reports and on the board afterwards.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/boardsim/shipped_life.h"
#include "tools/boardsim/board_file.h"

namespace {

// The CMOS writes that changed a byte (the account also shows those that did not).
std::vector<sim::CmosChangeEvent> CmosBytesChanged(const boardsim_testing::Run& run) {
  std::vector<sim::CmosChangeEvent> changed;
  for (const auto& write : run.observer.all<sim::CmosChangeEvent>()) {
    if (write.before != write.after) changed.push_back(write);
  }
  return changed;
}

using sim::EcCommandEvent;
using sim::GpioSmiEvent;

using boardsim_testing::Run;
using boardsim_testing::RunScenario;

// Keeps the data bytes of EC commands with code 0xC8, in the order sent. Tests compare the whole
// list, so a missing, extra or reordered report fails as surely as a wrong byte.
std::vector<std::vector<uint8_t>> BootPathReports(const sim::RecordingObserver& observer) {
  std::vector<std::vector<uint8_t>> reports;
  for (const EcCommandEvent& c : observer.all<EcCommandEvent>()) {
    if (c.command == 0xC8) reports.push_back(c.data);
  }
  return reports;
}

// The service name must match exactly, so "notify" and "NotifyPpi" are counted apart. Each
// comparison adds 0 or 1.
size_t Count(const sim::RecordingObserver& observer, const std::string& service) {
  size_t n = 0;
  for (const auto& s : observer.all<sim::ServiceEvent>()) n += s.service == service;
  return n;
}

TEST(Life, ColdBootReportsBootPathTwoAndArmsNothing) {
  auto run = RunScenario("cold-boot.scenario");
  EXPECT_EQ(BootPathReports(run->observer), (std::vector<std::vector<uint8_t>>{{0x01, 0x02}}));
  const auto ramWrites = run->observer.all<sim::EcRamWriteEvent>();
  // ASSERT ends the test here when the count is wrong, which keeps the indexing below within the
  // vector.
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
  // The same scenario and the same expectations run on two boards, so the board name goes into the
  // messages that could not otherwise tell which one failed.
  for (const sim::BoardSetup& board : {boardsim::DefaultBoard(), h}) {
    auto run = RunScenario("s3-resume-armed.scenario", board);
    EXPECT_EQ(BootPathReports(run->observer), (std::vector<std::vector<uint8_t>>{{0x01, 0x01}})) << board.name;
    const auto cmos = CmosBytesChanged(*run);
    ASSERT_EQ(cmos.size(), 1u);
    EXPECT_EQ(cmos[0].index, 0xF2);
    EXPECT_EQ(cmos[0].before, 0x01);
    EXPECT_EQ(cmos[0].after, 0x00);
    // Bit 22 is ORed into the enable register, then into the status register.
    const auto smi = run->observer.all<GpioSmiEvent>();
    ASSERT_EQ(smi.size(), 2u) << board.name;
    EXPECT_EQ(smi[0].address, 0xFDAE01A0u);
    EXPECT_FALSE(smi[0].status);
    // 1 << 22 is 0x00400000. Since the bit is ORed in, a written value of just this bit also shows
    // that the register had no other bit set before.
    EXPECT_EQ(smi[0].written, 0x00400000u);
    EXPECT_EQ(smi[1].address, 0xFDAE0180u);
    EXPECT_TRUE(smi[1].status);
    EXPECT_EQ(smi[1].written, 0x00400000u);
    sim::Board& b = run->life->board();
    EXPECT_EQ(b.cmos().byte(0xF2), 0x00);
    // The pair is group 2, pad 22, the pad whose SMI source reads "GPI 70 (group 2 pad 22)".
    EXPECT_TRUE(b.sideband().padSmiEnable({2, 22}));
  }
}

TEST(Life, S4AndS5ResumesResetTheBootPathWhichS3ThenReports) {
  auto run = RunScenario("s4-s5-resume.scenario");
  EXPECT_EQ(BootPathReports(run->observer),
            (std::vector<std::vector<uint8_t>>{{0x01, 0x02}, {0x01, 0x02}, {0x01, 0x02}}));
  const auto cmos = CmosBytesChanged(*run);
  // Both changes go from 0x08 to 0x10, so the byte went back to 0x08 between them by a route that
  // leaves no CmosChangeEvent; a recorded one would make a third entry.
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

// Returns the recorded memory writes wherever they landed; the smram flag of an event tells the
// two kinds apart. An empty result therefore means that no memory write was recorded at all.
std::vector<sim::MemoryWriteEvent> Stores(const sim::RecordingObserver& observer) {
  return observer.all<sim::MemoryWriteEvent>();
}

TEST(Life, DefaultLifeStoresTelemetryBeforeAndAfterS3) {
  auto run = RunScenario("default.scenario");
  EXPECT_EQ(BootPathReports(run->observer).size(), 2u);
  // Two pad-70 events, one before S3 and one after the resume: BoardSmm
  // stayed in SMRAM, BoardPei re-armed the pad.
  const auto stores = Stores(run->observer);
  ASSERT_EQ(stores.size(), 2u);
  EXPECT_EQ(stores[0].address, 0x00100045u);
  EXPECT_EQ(stores[0].width, 2);
  EXPECT_EQ(stores[0].value, 0x1234u);
  EXPECT_EQ(stores[1].address, 0x00100045u);
  EXPECT_EQ(stores[1].value, 0x1278u);
  EXPECT_FALSE(stores[0].smram);
  sim::Board& board = run->life->board();
  // Both stores hit the same two bytes, so a 16-bit read after the life finds the later value,
  // 0x1278, and no trace of 0x1234.
  EXPECT_EQ(board.bus().peek(sim::Space::Memory, 2, 0x00100045), 0x1278u);
  const auto smis = run->observer.all<sim::SmiEvent>();
  size_t gpiSmis = 0;
  // rfind with position 0 can match only at the start, which makes this a prefix test: "GPI 70
  // (group 2 pad 22)" counts, while SMIs from other sources are passed over.
  for (const auto& smi : smis) gpiSmis += smi.source.rfind("GPI 70", 0) == 0;
  EXPECT_EQ(gpiSmis, 2u);
  // The EC saw the telemetry sequence for each event.
  size_t telemetryCommands = 0;
  for (const EcCommandEvent& c : run->observer.all<EcCommandEvent>()) telemetryCommands += c.command == 0xB2;
  EXPECT_EQ(telemetryCommands, 2u);
  EXPECT_GT(run->life->smmStackUse(), 0u);
}

TEST(Life, TelemetryWaitsForAnAddressThenKeepsIt) {
  auto run = RunScenario("smm-telemetry.scenario");
  const auto stores = Stores(run->observer);
  ASSERT_EQ(stores.size(), 2u) << "nothing is stored while the address is 0";
  // Both entries are checked against one address, so a handler that read the address again and
  // followed a new one would fail on the second store.
  for (const auto& store : stores) {
    EXPECT_EQ(store.address, 0x2045u) << "the first address read is kept";
    EXPECT_EQ(store.value, 0x1234u);
  }
}

TEST(Life, NoStoreOverlapsSmram) {
  auto run = RunScenario("smm-guards-smram.scenario");
  // No store would also be the outcome if the pad event had never been served. The SMI count below
  // rules that out.
  EXPECT_TRUE(Stores(run->observer).empty());
  EXPECT_EQ(run->observer.all<sim::SmiEvent>().size(), 1u) << "the event itself was handled";
}

TEST(Life, OutsideSmmBoardSmmRegistersNothing) {
  auto run = RunScenario("smm-outside-smm.scenario");
  // The SMM core must exist even though nothing registers with it; the two counts below go through
  // this pointer.
  ASSERT_NE(run->life->smm(), nullptr);
  EXPECT_EQ(run->life->smm()->registrationsWith("gpi"), 0u);
  EXPECT_EQ(run->life->smm()->registrationsWith("sx"), 0u);
  EXPECT_TRUE(Stores(run->observer).empty());
}

TEST(Life, EverySmiSourceReachesTheHubsHandlers) {
  auto run = RunScenario("smm-sources.scenario");
  std::vector<std::string> handlers;
  // Flattens the handler names of all SMIs into one list, so the comparison below checks the order
  // of the SMIs as well as that of the handlers. An SMI that no handler served adds nothing.
  for (const auto& smi : run->observer.all<sim::SmiEvent>()) {
    for (const auto& h : smi.handlers) handlers.push_back(h);
  }
  // SW SMIs reach the hub only through the two notifications; the power
  // button and sleep entry reach its registered handlers.
  EXPECT_EQ(handlers, (std::vector<std::string>{"notify: protocol {CC89C099-...}", "notify: protocol {8DCD8FB0-...}",
                                                "power-button: power button", "sx: S5 entry"}));
}

// The shipped scenario of relayed installs, with callbacks for 0xA0 and 0xA1
// put into the hub's SW table once BoardSmm has started (the firmware itself
// registers none): each call records the SMI it ran in.
struct RelayedCall {
  uint64_t value;
  std::string smi;
  // Memberwise equality, which EXPECT_EQ needs to compare two vectors of calls.
  bool operator==(const RelayedCall&) const = default;
};
// The callback is a plain function pointer with no context argument, so its results go through
// globals. They outlive a test, hence the clear before the run.
std::vector<RelayedCall> gRelayedCalls;
// Not owned. Set just before the run and reset after it; RecordRelayedCall and RelayObserver
// dereference it unchecked, so neither may be used outside that span.
sim::Life* gRelayLife = nullptr;

// Takes the last SMI record as the current one. This relies on the core adding the record before
// it calls the handlers; otherwise the name would be that of the previous SMI.
void RecordRelayedCall(uint64_t value, uint64_t) {
  gRelayedCalls.push_back({value, gRelayLife->smm()->smis().back().source});
}

// Records like its base and also uses the end of SMM start-up as the moment to register the
// callbacks: BoardSmm has started by then, and the later steps of the scenario have not yet run.
class RelayObserver : public sim::RecordingObserver {
 public:
  void onEvent(const sim::Event& event) override {
    RecordingObserver::onEvent(event);
    const auto* end = std::get_if<sim::PhaseEnd>(&event.body);
    if (end == nullptr || end->phase != "SMM start-up") return;
    using RegisterSw = efi::EFI_STATUS (*)(uint64_t, void (*)(uint64_t, uint64_t));
    // The symbol is looked up by its mangled C++ name, which encodes the parameter types. Changing
    // the function's signature changes the name, and both this string and RegisterSw must then
    // follow.
    const auto registerSw = gRelayLife->smmModule()->entry<RegisterSw>("_ZN9board_smm18RegisterSwCallbackEmPFvmmE");
    EXPECT_EQ(registerSw(0xA0, &RecordRelayedCall), efi::EFI_SUCCESS);
    EXPECT_EQ(registerSw(0xA1, &RecordRelayedCall), efi::EFI_SUCCESS);
  }
};

TEST(Life, ARelayedInstallCountsOnlyInAnSmiWhoseSaveStateShowsTheWrite) {
  const std::string path = BOARD_SOURCE_DIR "/scenarios/smm-relayed-sw-values.scenario";
  // Built by hand instead of through RunScenario, because the globals need the life's address
  // before it runs and the observer is a special one.
  sim::Life life(boardsim::DefaultBoard(), sim::DefaultModulePaths(BOARD_MODULE_DIR));
  RelayObserver observer;
  gRelayedCalls.clear();
  gRelayLife = &life;
  life.run(boardsim::ParseScenario(boardsim::ReadInputFile(path), path), observer);
  gRelayLife = nullptr;

  // The third call shows that a relayed install can also count in an SMI that is not a software
  // one, here the S5 entry.
  EXPECT_EQ(gRelayedCalls,
            (std::vector<RelayedCall>{
                {0xA0, "SW SMI 0xA0 from CPU 1"}, {0xA1, "SW SMI 0xA1 from CPU 3"}, {0xA0, "S5 entry"}}));
  // Every install reached the hub: what decided was the save state alone.
  size_t notifications = 0;
  for (const auto& smi : observer.all<sim::SmiEvent>()) {
    notifications += std::count_if(smi.handlers.begin(), smi.handlers.end(),
                                   [](const std::string& h) { return h.rfind("notify: ", 0) == 0; });
  }
  // Seven notifications against the three calls above: the other installs arrived too, but ran no
  // callback.
  EXPECT_EQ(notifications, 7u);
}

// Runs scenario text given in the test, with one step on each line. The name "inline.scenario"
// takes the place of a file path for the parser. The life stays in the returned Run, so tests can
// still question the board and the SMM core.
std::unique_ptr<Run> RunScenarioText(const std::string& text, const sim::BoardSetup& board = boardsim::DefaultBoard()) {
  auto run = std::make_unique<Run>();
  run->life = std::make_unique<sim::Life>(board, sim::DefaultModulePaths(BOARD_MODULE_DIR));
  run->life->run(boardsim::ParseScenario(text, "inline.scenario"), run->observer);
  return run;
}

TEST(Life, APadEventBeforeSmmStartUpIsServedOnceBoardSmmRegistersThePad) {
  // The pad event comes before smm-start. The two EC RAM bytes form the stored value, low byte
  // first: 0x34 at 0x0830 and 0x12 at 0x0831 give 0x1234.
  auto run = RunScenarioText(
      "cmos 0xF6 0x86\ncmos 0xE2 0x10\nec-ram 0x0830 0x34\nec-ram 0x0831 0x12\nboot cold\npad-event 70\n"
      "smm-start\n");
  const auto smis = run->observer.all<sim::SmiEvent>();
  ASSERT_EQ(smis.size(), 1u);
  EXPECT_EQ(smis[0].source, "GPI 70 (group 2 pad 22)");
  const auto stores = Stores(run->observer);
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].address, 0x00100045u);
  EXPECT_EQ(stores[0].value, 0x1234u);
  // It came with the start-up, not with the pad event (no handler then).
  std::string phase;
  std::string phaseOfSmi;
  // Remembers the latest phase begun while walking the events, and gives that name to the SMI.
  // With no SMI the name stays empty and the check fails.
  for (const sim::Event& e : run->observer.events) {
    if (const auto* begin = std::get_if<sim::PhaseBegin>(&e.body)) phase = begin->phase;
    if (std::holds_alternative<sim::SmiEvent>(e.body)) phaseOfSmi = phase;
  }
  EXPECT_EQ(phaseOfSmi, "SMM start-up");
}

TEST(Life, AProcessorTheBoardDoesNotHaveIsReportedNotFollowed) {
  // Four processors are numbered 0 to 3, so 4 is the first number out of range. Both steps that
  // use it must report it: the register step as a service note, the SMI step as its phase result.
  auto run = RunScenarioText("boot cold\nsmm-start\ncpu-registers 4 rax 0xA0 rdx 0xB2\nsw-smi 0xA0 cpu 4\n");
  EXPECT_TRUE(run->life->smm()->smis().empty());
  const auto ends = run->observer.all<sim::PhaseEnd>();
  ASSERT_FALSE(ends.empty());
  EXPECT_EQ(ends.back().result, "the board has 4 processors: there is no CPU 4");
  const auto notes = run->observer.all<sim::ServiceEvent>();
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().detail, "the board has 4 processors: there is no CPU 4: nothing set");
}

TEST(Life, WithAnEcThatNeverTakesAByteEachPad70SmiEndsWithinMilliseconds) {
  sim::BoardSetup board = boardsim::DefaultBoard();
  board.config.ecFault = sim::EcFault::IbfStuck;
  auto run = RunScenario("default.scenario", board);
  const sim::SmmCore* smm = run->life->smm();
  ASSERT_NE(smm, nullptr);
  const double tscHz = static_cast<double>(run->life->board().clock().tscHz());
  size_t pad70 = 0;
  for (const sim::SmiRecord& smi : smm->smis()) {
    if (smi.source.rfind("GPI 70", 0) != 0) continue;
    ++pad70;
    // Clock ticks to milliseconds: at 2 GHz, 20,000,000 ticks give 1e3 * 2e7 / 2e9 = 10 ms.
    const double milliseconds = 1e3 * static_cast<double>(smi.end - smi.time) / tscHz;
    // One EC wait runs out (about 10 ms); then the handler gives up on the EC.
    EXPECT_GT(milliseconds, 9.0) << smi.source;
    // The upper bound leaves room for one wait of about 10 ms but not for two, so a handler that
    // kept trying the EC would fail here.
    EXPECT_LT(milliseconds, 20.0) << smi.source;
  }
  // Without this count the loop would also pass if it had found no pad-70 SMI to measure.
  EXPECT_EQ(pad70, 2u);
  EXPECT_TRUE(Stores(run->observer).empty()) << "no value, nothing stored";
}

// Each parameter pairs a scenario file in the halts folder with the code the life must halt with.
class LifeHalt : public ::testing::TestWithParam<std::pair<const char*, uint8_t>> {};

TEST_P(LifeHalt, EndsTheLifeAndReportsTheCode) {
  const auto& [scenario, code] = GetParam();
  auto run = RunScenario(std::string("halts/") + scenario);
  ASSERT_TRUE(run->life->haltCode());
  EXPECT_EQ(*run->life->haltCode(), code);
  const auto halts = run->observer.all<sim::HaltEvent>();
  ASSERT_EQ(halts.size(), 1u);
  EXPECT_EQ(halts[0].code, code);
  EXPECT_TRUE(run->observer.all<sim::SmiEvent>().empty()) << "nothing runs after the halt";
  // The halt code must also be the last POST code shown, so nothing may post another after it.
  EXPECT_EQ(run->life->board().postCodes().codes().back().value, code);
}

INSTANTIATE_TEST_SUITE_P(SmmStartUp, LifeHalt,
                         ::testing::Values(std::pair{"smm-halt-f1.scenario", uint8_t{0xF1}},
                                           std::pair{"smm-halt-f5-smst.scenario", uint8_t{0xF5}},
                                           std::pair{"smm-halt-f5-variable.scenario", uint8_t{0xF5}},
                                           std::pair{"smm-halt-f7.scenario", uint8_t{0xF7}},
                                           std::pair{"smm-halt-f8.scenario", uint8_t{0xF8}},
                                           std::pair{"smm-halt-f9.scenario", uint8_t{0xF9}},
                                           std::pair{"smm-halt-fa.scenario", uint8_t{0xFA}},
                                           std::pair{"smm-halt-fc.scenario", uint8_t{0xFC}},
                                           std::pair{"smm-halt-fe.scenario", uint8_t{0xFE}}),
                         [](const auto& info) {
                           std::string name = info.param.first;
                           // "smm-halt-" has 9 characters. For "smm-halt-f5-smst.scenario" the dot
                           // is at 16, so 16 - 9 = 7 characters remain: "f5-smst".
                           name = name.substr(9, name.find('.') - 9);  // after "smm-halt-"
                           // Test names may hold only letters, digits and underscores, so
                           // "f5-smst" becomes "f5_smst".
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(Life, EventsComeInTimeOrderWithTheAccessesThatCausedThem) {
  auto run = RunScenario("s3-resume-armed.scenario");
  uint64_t last = 0;
  for (const sim::Event& e : run->observer.events) {
    // Equal times are allowed, since several events may share one clock reading; only a step back
    // fails.
    EXPECT_GE(e.time, last);
    last = e.time;
  }
  EXPECT_FALSE(run->observer.accesses.empty());
}

TEST(Life, ADeadEcCostsTimeoutsButNeverHangsTheBoot) {
  sim::BoardSetup board = boardsim::DefaultBoard();
  // Takes the EC off the board altogether, unlike the stuck-buffer fault above, where it is
  // present but takes no byte.
  board.config.absent.insert(sim::DeviceKind::Ec);
  auto run = RunScenario("s3-resume-armed.scenario", board);
  const auto ends = run->observer.all<sim::PhaseEnd>();
  // One finished phase shows that the boot came to its end in spite of the timeouts.
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_NE(ends[0].result.find("0x00000000"), std::string::npos);
  EXPECT_TRUE(run->life->board().sideband().padSmiEnable({2, 22})) << "the rest of the boot still ran";
}

}  // namespace
