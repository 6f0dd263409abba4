// The DXE phase in a board's life: every shipped DXE scenario run with the
// real modules, asserting on what the account reports and on the board.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

#include "tests/boardsim/shipped_life.h"
#include "sim/devices/spi_flash_part.h"
#include "tools/boardsim/board_file.h"

namespace {

using boardsim_testing::Run;
using boardsim_testing::RunScenario;

// Events of one kind caused by one module, or by anyone when module is empty.
template <typename T>
std::vector<T> Of(const Run& run, const std::string& module = "") {
  // The bodies are copied out in event order without their module or time. A test that needs
  // either, or the order between kinds, has to walk observer.events itself.
  std::vector<T> found;
  for (const sim::Event& e : run.observer.events) {
    const T* body = std::get_if<T>(&e.body);
    if (body != nullptr && (module.empty() || e.module == module)) found.push_back(*body);
  }
  return found;
}

// Returns the values left in the EC byte, in the order BoardDxe wrote them. Comparing the whole
// list also catches a repeated write, and an empty list means that no write was made.
std::vector<uint8_t> EcWritesTo(const Run& run, uint16_t address) {
  std::vector<uint8_t> values;
  for (const auto& w : Of<sim::EcRamWriteEvent>(run, "BoardDxe")) {
    if (w.address == address) values.push_back(w.after);
  }
  return values;
}

// The 19 bytes are compared as a whole, so a command that is shortened or differs in one byte
// counts as not sent.
const std::vector<uint8_t> kSetupCommand = {0x05, 0x00, 0x3D, 0x03, 0x06, 0x00, 0x07, 0x00, 0x0D, 0x14,
                                            0x03, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// The transfer must be complete: a pure write to 0x15 that ended with a stop and was not aborted.
// A command the pad never acknowledged does not count.
bool SentSetupCommand(const Run& run) {
  const auto transfers = Of<sim::I2cTransferEvent>(run);
  return std::any_of(transfers.begin(), transfers.end(), [](const sim::I2cTransferEvent& t) {
    return t.address == 0x15 && t.written == kSetupCommand && t.read.empty() && t.stopped && !t.aborted;
  });
}

// Takes bits 2:1 of the CMOS byte as it stands after the run: 0 for no pad, 1 for the first
// vendor, 2 for the second. A byte of 0x04, for example, gives 2.
uint8_t TouchpadField(Run& run) { return (run.life->board().cmos().byte(0xF3) >> 1) & 3; }

// Collects ends and not begins, so a phase that never finished is missing from the result.
std::vector<sim::PhaseEnd> Phases(const Run& run, const std::string& name) {
  std::vector<sim::PhaseEnd> found;
  for (const auto& end : Of<sim::PhaseEnd>(run)) {
    if (end.phase == name) found.push_back(end);
  }
  return found;
}

TEST(DxeLife, TheDefaultLifeShowsTheWholeSetup) {
  auto run = RunScenario("default.scenario");
  EXPECT_EQ(TouchpadField(*run), 2);
  EXPECT_TRUE(SentSetupCommand(*run));
  // Exactly one write is expected; a second one, even of the same value, would fail.
  EXPECT_EQ(EcWritesTo(*run, 0x73), (std::vector<uint8_t>{0xC5}));
  EXPECT_EQ(EcWritesTo(*run, 0x616), (std::vector<uint8_t>{0x5A}));  // 0x5B with bit 0 cleared
  const auto tsc = Of<sim::TscFrequencyEvent>(*run);
  ASSERT_EQ(tsc.size(), 1u);
  EXPECT_EQ(tsc[0].source, "PIT measurement");
  // The frequency is measured and not copied, so 0.2 % is allowed: 4 MHz around 2 GHz.
  EXPECT_NEAR(static_cast<double>(tsc[0].hz), 2e9, 2e9 * 0.002);
  ASSERT_EQ(Phases(*run, "DXE").size(), 1u);
  // The entry point's return value is found in the phase's result text; 0x0 is EFI_SUCCESS.
  EXPECT_NE(Phases(*run, "DXE")[0].result.find("returned 0x0;"), std::string::npos);
  EXPECT_GT(run->life->dxeStackUse(), 0u);
  // BoardSmm, started in the DXE phase, still reports telemetry after it.
  EXPECT_EQ(Of<sim::MemoryWriteEvent>(*run, "BoardSmm").size(), 2u);
}

// The first address answers with a known vendor, so the search stops there and 0x15 is never
// asked.
TEST(DxeLife, TouchpadOfTheFirstVendorAtTheFirstAddress) {
  auto run = RunScenario("dxe/touchpad-vendor1.scenario");
  EXPECT_EQ(TouchpadField(*run), 1);
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].address, 0x2C);
  // 30 bytes is the full length of a HID over I2C descriptor.
  EXPECT_EQ(transfers[0].read.size(), 30u);
  EXPECT_FALSE(SentSetupCommand(*run));
}

// The pad at 0x2C answers but is of neither known vendor, so the search goes on to 0x15. That
// makes three transfers: two descriptor reads and the command.
TEST(DxeLife, AnotherVendorFirstThenTheSecondVendorGetsItsCommand) {
  auto run = RunScenario("dxe/touchpad-other-then-vendor2.scenario");
  EXPECT_EQ(TouchpadField(*run), 2);
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0].address, 0x2C);
  EXPECT_EQ(transfers[1].address, 0x15);
  EXPECT_TRUE(SentSetupCommand(*run));
}

TEST(DxeLife, NoTouchpadLeavesTheFieldZeroAndSendsNoCommand) {
  auto run = RunScenario("dxe/no-touchpad.scenario");
  EXPECT_EQ(TouchpadField(*run), 0);
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  ASSERT_EQ(transfers.size(), 2u);
  // Both addresses are tried and nobody acknowledges, so each transfer ends aborted. This differs
  // from a missing controller, where there are no transfers at all.
  for (const auto& t : transfers) EXPECT_TRUE(t.aborted);
  EXPECT_FALSE(SentSetupCommand(*run));
}

TEST(DxeLife, TheVendorIsRememberedAcrossBoots) {
  auto run = RunScenario("dxe/touchpad-remembered.scenario");
  const auto transfers = Of<sim::I2cTransferEvent>(*run);
  // First boot: 0x2C (absent), 0x15 descriptor, the command; second: the command only.
  ASSERT_EQ(transfers.size(), 4u);
  // The fourth transfer belongs to the second boot. It is the command itself, with no descriptor
  // read before it, so the vendor came from what the first boot stored.
  EXPECT_EQ(transfers[3].written, kSetupCommand);
  EXPECT_EQ(TouchpadField(*run), 2);
}

// When the variable protocol is installed later, the setup has to run from its notification, which
// is reported as a separate "DXE event" phase.
TEST(DxeLife, TheSetupWaitsForTheVariableProtocol) {
  auto run = RunScenario("dxe/variable-arch-later.scenario");
  // Nothing of the setup in the entry point's phase: only the TSC measurement.
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  const auto events = Phases(*run, "DXE event");
  ASSERT_EQ(events.size(), 1u);
  // The event phase must have done some work; one that ended without a memory access would mean
  // that the notification did nothing.
  EXPECT_GT(events[0].memoryAccesses, 0u);
  EXPECT_EQ(EcWritesTo(*run, 0x73), (std::vector<uint8_t>{0xC5}));
  EXPECT_TRUE(SentSetupCommand(*run));
  // The EC writes happened after the entry point's phase ended.
  size_t entryEnd = 0, firstEcWrite = 0;
  // Indices in the event list stand for time here, because events are kept in the order they
  // happened.
  for (size_t i = 0; i < run->observer.events.size(); ++i) {
    const auto& body = run->observer.events[i].body;
    if (const auto* end = std::get_if<sim::PhaseEnd>(&body); end && end->phase == "DXE") entryEnd = i;
    // Zero means not found yet, so only the first EC write is kept. If there is none it stays zero
    // and the comparison below fails, as it should.
    if (std::holds_alternative<sim::EcRamWriteEvent>(body) && run->observer.events[i].module == "BoardDxe" &&
        firstEcWrite == 0) {
      firstEcWrite = i;
    }
  }
  EXPECT_GT(firstEcWrite, entryEnd);
}

// The manufacturing data changes two things seen here: the byte written to EC address 0x73 is 0x51
// instead of 0xC5, and the entry point waits.
TEST(DxeLife, ManufacturingDataSelectsTheEcValueAndAsksForTheDelay) {
  auto run = RunScenario("dxe/manufacturing-delay.scenario");
  EXPECT_EQ(EcWritesTo(*run, 0x73), (std::vector<uint8_t>{0x51}));
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  // At the board's 2 GHz, 8,000,000,000 ticks are 4 seconds. The upper bound adds 8 million ticks
  // for the overshoot and 20 million, or 10 ms, for the rest of the setup.
  EXPECT_GT(dxe[0].ticks, 8'000'000'000u);
  EXPECT_LT(dxe[0].ticks, 8'000'000'000u + 8'000'000u + 20'000'000u) << "0.1 % overshoot and the setup's 10 ms";
}

TEST(DxeLife, RuntimeImagePointersAreConvertedAtTheSwitch) {
  // With the conversion protocol there at load, the flash pointers are
  // registered too; installed later, it only ever sees its own pointer.
  const std::pair<const char*, const char*> cases[] = {
      {"dxe/runtime-virtual.scenario",
       "5 pointer variables converted; BoardDxe.so!board_dxe::pointerConversion: 0x"},
      {"dxe/pointer-conversion-later.scenario", "1 pointer variable converted; BoardDxe.so!board_dxe::pointerConversion"},
  };
  for (const auto& [scenario, converted] : cases) {
    auto run = RunScenario(scenario);
    const auto events = Phases(*run, "DXE event");
    // back() on an empty list is undefined, so the list is checked first.
    ASSERT_FALSE(events.empty()) << scenario;
    // rfind with position 0 can match only at the start, so this tests for a prefix. The last
    // event is taken because the address switch comes after the other notifications.
    EXPECT_EQ(events.back().result.rfind(converted, 0), 0u) << scenario << ": " << events.back().result;
    ASSERT_NE(run->life->dxe(), nullptr);
    // The simulated DXE core records misuse of its services, so a conversion can print the right
    // text and still fail here.
    EXPECT_EQ(run->life->dxe()->defects().size(), 0u) << scenario;
  }
}

TEST(DxeLife, TheFlashLayerSeesBootServicesEndAndItsPointersFollowTheSwitch) {
  auto run = RunScenario("dxe/runtime-virtual.scenario");
  const auto events = Phases(*run, "DXE event");
  // Two notifications in a fixed order: the end of boot services first, then the change to virtual
  // addresses.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].result, "BoardDxe's flash layer saw boot services end");
  // Both full examples move by the same offset, 0xFFFF800000000000: 0xFFA00000 becomes
  // 0xFFFF8000FFA00000. The last two entries stop after 0x because the test does not fix those
  // addresses.
  for (const char* converted : {"board_dxe::FlashWindowBase: 0xFFA00000 → 0xFFFF8000FFA00000",
                                "board_dxe::SpiBar: 0xFE010000 → 0xFFFF8000FE010000", "board_dxe::FlashProtocol: 0x",
                                "board_dxe::CurrentFlashDevice: 0x"}) {
    EXPECT_NE(events[1].result.find(converted), std::string::npos) << converted << " in " << events[1].result;
  }
}

// Each source has its own figure (table 2.4 GHz, HOB 2.2 GHz, the board's
// TSC 2 GHz), and the label comes from what BoardDxe did, so a source taken
// for another shows in both.
TEST(DxeLife, EachTscSourceIsReported) {
  // In the implausible case a figure is offered but rejected, so the PIT is measured instead. In
  // the last two cases the measurement itself is given up, which is reported as source "none" with
  // a frequency of 0.
  const struct {
    const char* scenario;
    const char* source;
    double hz;
  } cases[] = {
      {"dxe/tsc-from-table.scenario", "configuration table", 2.4e9},
      {"dxe/tsc-from-hob.scenario", "GUID HOB", 2.2e9},
      {"dxe/tsc-measured.scenario", "PIT measurement", 2e9},
      {"dxe/tsc-implausible.scenario", "PIT measurement", 2e9},
      {"dxe/pit-port61-all-ones.scenario", "none", 0},
      {"dxe/pit-smi-in-window.scenario", "none", 0},
  };
  for (const auto& c : cases) {
    auto run = RunScenario(c.scenario);
    const auto tsc = Of<sim::TscFrequencyEvent>(*run);
    ASSERT_EQ(tsc.size(), 1u) << c.scenario;
    EXPECT_EQ(tsc[0].source, c.source) << c.scenario;
    // The tolerance scales with the figure, so for the "none" cases it is 0 and the frequency must
    // be exactly 0.
    EXPECT_NEAR(static_cast<double>(tsc[0].hz), c.hz, c.hz * 0.002) << c.scenario;
    EXPECT_EQ(EcWritesTo(*run, 0x73).size(), 1u) << c.scenario;  // the setup runs whatever the frequency
  }
}

// With a counter that never moves the wait has to end by itself. A frequency event is still
// reported, with 0 Hz, and the later setup must not depend on it.
TEST(DxeLife, ADeadPitPublishesNoFrequencyAndTheSetupStillRuns) {
  auto run = RunScenario("dxe/dead-pit.scenario");
  const auto tsc = Of<sim::TscFrequencyEvent>(*run);
  ASSERT_EQ(tsc.size(), 1u);
  EXPECT_EQ(tsc[0].hz, 0u);
  EXPECT_EQ(EcWritesTo(*run, 0x73).size(), 1u);
  // Bits 0 and 1 of port 0x61 are the timer 2 gate and the speaker; the failed measurement must
  // not leave either of them on.
  EXPECT_EQ(run->life->board().pit().port61() & 0x03, 0x00) << "port 0x61 given back";
}

TEST(DxeLife, AnAbsentI2cControllerMeansNoTransferAtAll) {
  auto run = RunScenario("dxe/absent-i2c.scenario");
  // Not even aborted transfers are expected: without a controller nothing is started on the bus.
  EXPECT_TRUE(Of<sim::I2cTransferEvent>(*run).empty());
  EXPECT_EQ(TouchpadField(*run), 0);
  EXPECT_EQ(EcWritesTo(*run, 0x73).size(), 1u);
}

TEST(DxeLife, ADeadEcCostsSecondsButNothingIsWrittenBack) {
  auto run = RunScenario("dxe/dead-ec.scenario");
  // Makes sure that the scenario really set this fault; otherwise the checks below would be about
  // a healthy EC.
  EXPECT_EQ(run->life->board().ec().config().fault, sim::EcFault::ObfNeverSet);
  // The EC takes bytes: a write does arrive, so the missing one is the firmware's choice.
  EXPECT_EQ(EcWritesTo(*run, 0x73).size(), 1u);
  // 0x616 is changed by reading it and clearing bit 0. Since the EC never delivers the value read,
  // there is nothing valid to write back. The write to 0x73 needs no read first and so still
  // happens.
  EXPECT_TRUE(EcWritesTo(*run, 0x616).empty());
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  // Each EC wait has to time out; at 2 GHz all of them together, with the rest of the entry, must
  // stay below 3 seconds.
  EXPECT_LT(static_cast<double>(dxe[0].ticks) / 2e9, 3.0);
}

TEST(DxeLife, OnAForeignBoardTheEntryReturnsWithAMeasuredFrequencyAndStoresNothing) {
  const sim::BoardSetup foreign = boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/foreign-pc.toml");
  auto run = RunScenario("dxe/foreign-board.scenario", foreign);
  const auto dxe = Phases(*run, "DXE");
  ASSERT_EQ(dxe.size(), 1u);
  EXPECT_NE(dxe[0].result.find("returned 0x0;"), std::string::npos) << dxe[0].result;
  // This board's TSC runs at 3 GHz, so the ticks are divided by 3e9 and not by the default board's
  // 2e9.
  EXPECT_LT(static_cast<double>(dxe[0].ticks) / 3e9, 8.0) << "within a few seconds";
  const auto tsc = Of<sim::TscFrequencyEvent>(*run);
  ASSERT_EQ(tsc.size(), 1u);
  EXPECT_NEAR(static_cast<double>(tsc[0].hz), 3e9, 3e9 * 0.002);
  // The firmware must change no memory contents on a machine it does not know. Stores that nothing
  // answers are a separate matter, checked from the access log below.
  EXPECT_TRUE(Of<sim::MemoryWriteEvent>(*run, "BoardDxe").empty());
  EXPECT_EQ(run->life->board().flash().droppedWrites(), 0u);

  // Every store BoardDxe made: only the fixed registers of this board's own
  // devices, which on this machine answer nothing; none anywhere else.
  struct Register {
    // True for an I/O port, false for a memory address; the two spaces are kept apart because the
    // same number can occur in both.
    bool port;
    // Both ends are included.
    uint64_t first, last;
  };
  const Register onPurpose[] = {
      {true, 0x42, 0x43},  {true, 0x61, 0x61},  {true, 0x72, 0x73},  {true, 0x80, 0x81},
      {true, 0xED, 0xED},  {true, 0x25C, 0x25D},
      {false, 0xFDAE01A8, 0xFDAE01AB},  // the GPIO SMI enable the EC guard clears and restores
  };
  std::map<std::string, uint64_t> elsewhere;
  // Keyed by the value stored, so its size is the number of different values and not the number of
  // stores.
  std::map<uint64_t, uint64_t> guardStores;
  const sim::AccessLog& log = run->life->board().log();
  sim::ForEachAccess(log.entries(), [&](const sim::Access& a, bool) {
    const bool port = a.kind == sim::AccessKind::IoWrite;
    // Only writes made by BoardDxe are judged; reads and other modules' accesses are skipped.
    if ((!port && a.kind != sim::AccessKind::MemWrite) || log.moduleName(a.module) != "BoardDxe") return;
    const bool allowed = std::any_of(std::begin(onPurpose), std::end(onPurpose), [&](const Register& r) {
      // The whole access has to fit in the range. A 4-byte store at 0xFDAE01A8 ends at 0xFDAE01AB
      // and passes, while a 2-byte write at port 0x43 would reach 0x44 and be reported.
      return r.port == port && a.address >= r.first && a.address + a.width - 1 <= r.last;
    });
    if (!allowed) ++elsewhere[fmt::format("{} 0x{:X}", port ? "port" : "address", a.address)];
    if (!port && a.address == 0xFDAE01A8) ++guardStores[a.value];
  });
  // The text after << is evaluated only when the check fails, that is, when the map has an entry,
  // so begin() is never dereferenced on an empty map.
  EXPECT_TRUE(elsewhere.empty()) << elsewhere.size() << " registers, first " << elsewhere.begin()->first;
  EXPECT_EQ(guardStores.size(), 2u) << "the guard clears its bit, then puts it back";

  // The account says so: stores where nothing answers, by register.
  const auto strays = Of<sim::StrayStoresEvent>(*run, "BoardDxe");
  // The stray stores are gathered into one event for the module, with one item per register.
  ASSERT_EQ(strays.size(), 1u);
  const auto guard = std::find_if(strays[0].stores.begin(), strays[0].stores.end(),
                                  [](const sim::StrayStore& s) { return !s.port && s.address == 0xFDAE01A8; });
  ASSERT_NE(guard, strays[0].stores.end());
  // Four stores in all, although the map above holds only two values: the count adds up every
  // store, repeated values included.
  EXPECT_EQ(guard->count, 4u);
  EXPECT_EQ(guard->width, 4u);
}

// The counterpart of the foreign board. No module is named, so the check covers every module in
// the life.
TEST(DxeLife, OnTheBoardItIsMadeForNoStoreGoesWhereNothingAnswers) {
  auto run = RunScenario("default.scenario");
  EXPECT_TRUE(Of<sim::StrayStoresEvent>(*run).empty());
}

// What the flash support reported in one DXE entry.
struct FlashWalk {
  // Empty when the entry reported no flash layer at all, which differs from a layer reported with
  // zero sizes.
  std::optional<sim::FlashLayerEvent> layer;
  // Kept in the order asked, which is what the tests on the walk compare.
  std::vector<sim::FlashCandidateEvent> candidates;
  // Empty when identification never ran. A walk that ran and matched nothing still sets it, with
  // found false.
  std::optional<sim::FlashIdentifiedEvent> identified;

  std::vector<uint32_t> tokens() const {
    std::vector<uint32_t> found;
    for (const auto& c : candidates) found.push_back(c.token);
    return found;
  }
  std::vector<std::string> results() const {
    std::vector<std::string> found;
    for (const auto& c : candidates) found.push_back(c.result);
    return found;
  }
};

// One walk per DXE entry, in boot order.
std::vector<FlashWalk> FlashWalks(const Run& run) {
  // A walk opens when a DXE phase begins, and the flash events that follow go to the latest one,
  // so two boots give two walks.
  std::vector<FlashWalk> walks;
  for (const sim::Event& e : run.observer.events) {
    // The name has to be exactly "DXE"; a "DXE event" phase must not open a walk of its own, or
    // one boot would be counted twice.
    if (const auto* begin = std::get_if<sim::PhaseBegin>(&e.body); begin && begin->phase == "DXE") walks.emplace_back();
    // Events before the first DXE entry have no walk to go to, and back() on an empty list would
    // be undefined.
    if (walks.empty()) continue;
    if (const auto* layer = std::get_if<sim::FlashLayerEvent>(&e.body)) walks.back().layer = *layer;
    if (const auto* c = std::get_if<sim::FlashCandidateEvent>(&e.body)) walks.back().candidates.push_back(*c);
    if (const auto* id = std::get_if<sim::FlashIdentifiedEvent>(&e.body)) walks.back().identified = *id;
  }
  return walks;
}

// BoardDxe's calls to a service family ("Pcd.", "TokenPcd.", "SpiFlash.").
std::vector<sim::ServiceEvent> CallsTo(const Run& run, const std::string& prefix) {
  std::vector<sim::ServiceEvent> found;
  for (const auto& s : Of<sim::ServiceEvent>(run, "BoardDxe")) {
    // The match is at the start of the name, so "Pcd." does not pick up "TokenPcd." calls and each
    // family has to be asked for separately.
    if (s.service.starts_with(prefix)) found.push_back(s);
  }
  return found;
}

// Counts memory reads and writes by any module whose first byte lies in the range, both ends
// included. An access that starts below the range and runs into it is not counted.
size_t AccessesBetween(const Run& run, uint64_t first, uint64_t last) {
  return std::count_if(run.observer.accesses.begin(), run.observer.accesses.end(), [&](const sim::Access& a) {
    return (a.kind == sim::AccessKind::MemRead || a.kind == sim::AccessKind::MemWrite) && a.address >= first &&
           a.address <= last;
  });
}

void ExpectNoDxeDefects(const Run& run, const std::string& scenario) {
  // An ASSERT leaves only the function it stands in, so after a null here the calling test carries
  // on. It does keep the next line from dereferencing null.
  ASSERT_NE(run.life->dxe(), nullptr) << scenario;
  EXPECT_TRUE(run.life->dxe()->defects().empty()) << scenario;
}

// An empty name stands for the built-in board, anything else for a file among the shipped boards.
sim::BoardSetup Board(const std::string& name) {
  return name.empty() ? boardsim::DefaultBoard() : boardsim::LoadBoardFile(BOARD_SOURCE_DIR "/boards/" + name);
}

constexpr uint32_t kGeneric = sim::kGenericSfdpPartId;

TEST(DxeFlashLife, TheDefaultLifeReportsTheFlashPostCodeOnPortAndTraceHub) {
  auto run = RunScenario("default.scenario");
  const auto codes = Of<sim::PostCodeEvent>(*run, "BoardDxe");
  // Other post codes may come before or after; it is enough that 0x41 appears on port 0x80. The
  // trace hub must carry the same code as text, as its first message.
  EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [](const auto& c) { return c.port == 0x80 && c.value == 0x41; }));
  const auto messages = Of<sim::TraceMessageEvent>(*run, "BoardDxe");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].message.text, "TraceHub : POSTCODE=<41>\r\n");
  EXPECT_FALSE(messages[0].message.malformed);
  const auto walks = FlashWalks(*run);
  ASSERT_EQ(walks.size(), 1u);
  ASSERT_TRUE(walks[0].identified);
  EXPECT_EQ(walks[0].identified->token, 0x101u);
  // The new flash details: why the first entry failed, what was read, the part's SPI parameters.
  ASSERT_EQ(walks[0].candidates.size(), 2u);
  EXPECT_EQ(walks[0].candidates[0].status, "EFI_UNSUPPORTED");
  // The reason shows both sides of the comparison. Only the first byte pair differs from a match
  // in size terms: both identifiers end in 0x18, so the maker and type bytes are what reject the
  // entry.
  EXPECT_EQ(walks[0].candidates[0].reason, "identifier mismatch: read EF 40 18, the entry has C2 20 18");
  ASSERT_EQ(walks[0].candidates[1].reads.size(), 1u);
  EXPECT_EQ(walks[0].candidates[1].reads[0].bytes, (std::vector<uint8_t>{0xEF, 0x40, 0x18}));
  ASSERT_TRUE(walks[0].identified->spi);
  // 0x1000000 bytes is 16 MiB, erased in 4 KiB blocks with instruction 0x20.
  EXPECT_EQ(walks[0].identified->spi->deviceSize, 0x1000000u);
  EXPECT_EQ(walks[0].identified->spi->eraseBlockSize, 0x1000u);
  EXPECT_EQ(walks[0].identified->spi->eraseInstruction, 0x20);
  EXPECT_EQ(walks[0].identified->spi->idLength, 3);
}

// The first boot asks 0x100, then finds 0x101 and stores its token. The second boot starts from
// the stored token and so never asks 0x100.
TEST(DxeFlashLife, TheJedecIdentifierFindsThePartAndTheNextBootStartsFromIt) {
  auto run = RunScenario("dxe/flash-jedec.scenario");
  const auto walks = FlashWalks(*run);
  ASSERT_EQ(walks.size(), 2u);
  EXPECT_EQ(walks[0].tokens(), (std::vector<uint32_t>{0x100, 0x101}));
  EXPECT_EQ(walks[0].results(), (std::vector<std::string>{"no match", "match"}));
  EXPECT_NE(walks[0].candidates[0].probe.find("EF 40 18"), std::string::npos) << walks[0].candidates[0].probe;
  ASSERT_TRUE(walks[0].identified);
  const sim::FlashIdentifiedEvent& first = *walks[0].identified;
  EXPECT_TRUE(first.found);
  EXPECT_EQ(first.token, 0x101u);
  EXPECT_EQ(first.name, "W25Q128JV");
  // Zero stands for nothing remembered; the second walk must show 0x101 here instead.
  EXPECT_EQ(first.rememberedBefore, 0u);
  EXPECT_EQ(first.kind, 3u);
  EXPECT_EQ(first.partId, 0x001840EFu);
  EXPECT_EQ(first.sizeCode, 8);  // 16 MiB = 64 KiB << 8
  // Block size times block count has to give the same size as the size code: 4096 × 4096 is 16
  // MiB.
  EXPECT_EQ(first.blockSize, 4096u);
  EXPECT_EQ(first.blockCount, 4096u);

  EXPECT_EQ(walks[1].tokens(), (std::vector<uint32_t>{0x101}));
  EXPECT_EQ(walks[1].results(), (std::vector<std::string>{"match"}));
  ASSERT_TRUE(walks[1].identified);
  EXPECT_EQ(walks[1].identified->rememberedBefore, 0x101u);
  EXPECT_EQ(walks[1].identified->token, 0x101u);
  EXPECT_EQ(walks[1].identified->partId, 0x001840EFu);
  // The stored token is what links the two boots, so it is read from the database itself and not
  // only from the events.
  EXPECT_EQ(run->life->pcd().value32(sim::kIdentifiedFlashPartToken), 0x101u);
  // Two JEDEC reads in the first boot, one in the second.
  EXPECT_EQ(CallsTo(*run, "SpiFlash.ReadJedecId").size(), 3u);
  ExpectNoDxeDefects(*run, "dxe/flash-jedec.scenario");
}

TEST(DxeFlashLife, EachBoardsPartIsIdentifiedByItsOwnWalk) {
  struct Case {
    const char* scenario;
    const char* board;
    std::vector<uint32_t> tokens;
    std::vector<std::string> results;
    // The token stored before the walk, 0 for none.
    uint32_t rememberedBefore;
    uint32_t token;
    // 3 is an SPI part; 0 and 1 are the parallel parts identified with three command cycles and
    // with one.
    uint32_t kind;
    uint32_t partId;
    // The part holds 64 KiB shifted left by this code: 7 is 8 MiB and 4 is 1 MiB.
    uint8_t sizeCode;
    uint32_t blockSize;
    uint32_t blockCount;
    // Tells only whether the SPI flash protocol was there. It can be true without an SPI
    // controller, as the last case shows.
    bool protocolFound;
  };
  // Size code and geometry must agree in every row: 4096 × 2048 is 8 MiB, code 7, and both 4096 ×
  // 256 and 0x10000 × 16 are 1 MiB, code 4. A remembered token that the table lacks is still
  // reported as a candidate, but it is passed over without being loaded.
  const Case cases[] = {
      {"dxe/flash-sfdp-generic.scenario", "spi-mx25l6433f.toml",
       {0x100, 0x101, 0x102, 0x103, 0x104, 0x105, kGeneric},
       {"no match", "no match", "no match", "no match", "no match", "no match", "match"},
       0, kGeneric, 3, kGeneric, 7, 4096, 2048, true},
      {"dxe/flash-parallel-three-cycle.scenario", "lpc-sst49lf008a.toml",
       {0x100, 0x101, 0x102, 0x103, 0x104},
       {"no match", "no match", "no match", "no match", "match"},
       0, 0x104, 0, 0x5ABF, 4, 4096, 256, false},
      {"dxe/flash-parallel-one-cycle.scenario", "fwh-82802ac.toml",
       {0x100, 0x101, 0x102, 0x103, 0x104, 0x105},
       {"no match", "no match", "no match", "no match", "no match", "match"},
       0, 0x105, 1, 0xAC89, 4, 0x10000, 16, false},
      {"dxe/flash-remembered-gone.scenario", "flash-remembered-gone.toml",
       {0x999, kGeneric},
       {"not loaded: the part table does not list it", "match"},
       0x999, kGeneric, 3, kGeneric, 8, 4096, 4096, true},
      {"dxe/flash-no-spi-controller.scenario", "no-spi-controller.toml",
       {0x100, 0x101},
       {"no match", "match"},
       0, 0x101, 3, 0x001840EF, 8, 4096, 4096, true},
  };
  for (const Case& c : cases) {
    auto run = RunScenario(c.scenario, Board(c.board));
    const auto walks = FlashWalks(*run);
    // One boot gives one walk; the assertion also guards walks[0].
    ASSERT_EQ(walks.size(), 1u) << c.scenario;
    const FlashWalk& walk = walks[0];
    ASSERT_TRUE(walk.layer) << c.scenario;
    EXPECT_EQ(walk.layer->protocolFound, c.protocolFound) << c.scenario;
    EXPECT_EQ(walk.tokens(), c.tokens) << c.scenario;
    EXPECT_EQ(walk.results(), c.results) << c.scenario;
    ASSERT_TRUE(walk.identified) << c.scenario;
    const sim::FlashIdentifiedEvent& id = *walk.identified;
    EXPECT_TRUE(id.found) << c.scenario;
    EXPECT_EQ(id.rememberedBefore, c.rememberedBefore) << c.scenario;
    EXPECT_EQ(id.token, c.token) << c.scenario;
    EXPECT_EQ(id.kind, c.kind) << c.scenario;
    EXPECT_EQ(id.partId, c.partId) << c.scenario;
    EXPECT_EQ(id.sizeCode, c.sizeCode) << c.scenario;
    EXPECT_EQ(id.blockSize, c.blockSize) << c.scenario;
    EXPECT_EQ(id.blockCount, c.blockCount) << c.scenario;
    // A match has to be stored whatever kind of entry made it, the generic one included, so that
    // the next boot can start from it.
    EXPECT_EQ(run->life->pcd().value32(sim::kIdentifiedFlashPartToken), c.token) << c.scenario;
    ExpectNoDxeDefects(*run, c.scenario);
  }
}

TEST(DxeFlashLife, AnSfdpPartIsAskedForItsIdentifierByEveryEntryThenForItsTables) {
  auto run = RunScenario("dxe/flash-sfdp-generic.scenario", Board("spi-mx25l6433f.toml"));
  const auto jedec = CallsTo(*run, "SpiFlash.ReadJedecId");
  // The table has six specific entries, but 0x104 and 0x105 are parallel parts and send no SPI
  // command, which leaves four reads.
  ASSERT_EQ(jedec.size(), 4u) << "one read per specific SPI entry";
  for (const auto& call : jedec) EXPECT_NE(call.detail.find("C2 20 17"), std::string::npos) << call.detail;
  EXPECT_FALSE(CallsTo(*run, "SpiFlash.ReadSfdp").empty());
  const auto walks = FlashWalks(*run);
  ASSERT_EQ(walks.size(), 1u);
  ASSERT_TRUE(walks[0].layer);
  EXPECT_EQ(walks[0].layer->flashSize, 8u << 20) << "the descriptor's one 8 MiB component";
}

// The pointer in an SFDP parameter header is three bytes wide. This part puts its table at 0x100,
// where the low byte alone is 0, so code that used only that byte would read the header again as
// if it were the table.
TEST(DxeFlashLife, AnSfdpTableAboveTheFirst256BytesIsReadWhereItsWholePointerSays) {
  const sim::BoardSetup board = Board("spi-sfdp-high-table.toml");
  auto run = RunScenario("dxe/flash-sfdp-high-table.scenario", board);
  const auto walks = FlashWalks(*run);
  ASSERT_EQ(walks.size(), 1u);
  const FlashWalk& walk = walks[0];
  ASSERT_FALSE(walk.candidates.empty());
  const sim::FlashCandidateEvent& generic = walk.candidates.back();
  EXPECT_EQ(generic.token, kGeneric);
  EXPECT_EQ(generic.result, "match");
  // A status is given only for a candidate that failed, so for a match it is empty.
  EXPECT_TRUE(generic.status.empty()) << generic.reason;

  // The header, then nine of the table's sixteen words at 0x100: the pointer's three bytes.
  const std::vector<uint8_t> space = sim::BuildSfdp(*board.config.spiFlash);
  ASSERT_EQ(generic.reads.size(), 2u);
  EXPECT_EQ(generic.reads[0].address, 0u);
  // The expected bytes are built from the board's own configuration. 16 bytes cover the 8-byte
  // SFDP header and the first 8-byte parameter header.
  EXPECT_EQ(generic.reads[0].bytes, std::vector<uint8_t>(space.begin(), space.begin() + 16));
  EXPECT_EQ(generic.reads[0].bytes[11], 16) << "a basic table of 16 words";
  // SFDP stores the number of parameter headers less one, so 2 means three.
  EXPECT_EQ(generic.reads[0].bytes[6], 2) << "three parameter headers";
  // The pointer is stored low byte first in bytes 12 to 14, so 00 01 00 gives 0x100. The shifts
  // bind more tightly than the ors, so no brackets are needed.
  const uint32_t pointer = generic.reads[0].bytes[12] | generic.reads[0].bytes[13] << 8 | generic.reads[0].bytes[14] << 16;
  EXPECT_EQ(pointer, 0x100u);
  EXPECT_EQ(generic.reads[1].address, 0x100u);
  // Nine words of four bytes, which is why the comparison below ends at 0x124.
  EXPECT_EQ(generic.reads[1].count, 36u);
  EXPECT_EQ(generic.reads[1].bytes, std::vector<uint8_t>(space.begin() + 0x100, space.begin() + 0x124));
  // Where the pointer's low byte alone leads, the SFDP header itself: no 4 KiB erase there.
  EXPECT_NE(space[pointer & 0xFF] & 3, 1);

  ASSERT_TRUE(walk.identified);
  const sim::FlashIdentifiedEvent& id = *walk.identified;
  EXPECT_TRUE(id.found);
  EXPECT_EQ(id.token, kGeneric);
  EXPECT_EQ(id.sizeCode, 8);
  EXPECT_EQ(id.blockSize, 4096u);
  EXPECT_EQ(id.blockCount, 4096u);
  ASSERT_TRUE(id.spi);
  EXPECT_EQ(id.spi->deviceSize, 0x1000000u);
  EXPECT_EQ(id.spi->eraseBlockSize, 0x1000u);
  // 0xD7 and not the usual 0x20 shows that the instruction was taken from the part's table and not
  // from a fixed default.
  EXPECT_EQ(id.spi->eraseInstruction, 0xD7);
  // Comparing with the full mask requires both bits; testing for non-zero would accept either one.
  EXPECT_EQ(id.spi->flags & 0x408u, 0x408u) << "64-byte writes, non-volatile protection";
  ExpectNoDxeDefects(*run, "dxe/flash-sfdp-high-table.scenario");
}

// Each board has a part that no specific entry lists, so the decision falls to the generic entry,
// and each case breaks one condition that entry needs.
TEST(DxeFlashLife, EachFailedCandidateSaysWhyFromWhatThePartAnswered) {
  struct Case {
    const char* name;
    std::string board;
    std::string status;
    // Only the beginning is compared, since the reason may go on with more detail.
    std::string reason;  // how the generic entry's reason begins
  };
  // An identifier that matches no specific SPI entry; the cases add one deviation each to this
  // text.
  const std::string unlisted = "[spi-flash]\nname = \"X\"\njedec-id = [0x9D, 0x60, 0x18]\n";
  // The sizes sit at the limits. 0x20000000 bytes are 2^32 bits, which the density field can
  // express only with bit 31 set. 0x10000000 / 4096 is 65536 blocks, one more than 16 bits hold.
  // 0x800 / 4096 rounds down to 0 blocks.
  const Case cases[] = {
      {"no 4 KiB erase", unlisted + "erase-4k-opcode = \"none\"\n", "EFI_UNSUPPORTED", "no 4 KiB erase"},
      {"erase instruction 0xFF", unlisted + "erase-4k-opcode = 0xFF\n", "EFI_UNSUPPORTED", "erase instruction 0xFF"},
      {"density bit 31", "[spi]\ncomponents = [512]\n" + unlisted + "size = 0x20000000\n", "EFI_UNSUPPORTED",
       "density bit 31 set: 2^32 bits"},
      {"too many blocks", "[spi]\ncomponents = [256]\n" + unlisted + "size = 0x10000000\n", "EFI_UNSUPPORTED",
       "block count 65536 does not fit 16 bits"},
      {"smaller than a block", unlisted + "size = 0x800\n", "EFI_UNSUPPORTED", "block count 0"},
      {"no SFDP, no erase block", unlisted + "sfdp = false\n", "EFI_UNSUPPORTED",
       "no SFDP signature; the entry's erase block size 0"},
  };
  for (const Case& c : cases) {
    auto run = RunScenario("dxe/flash-sfdp-generic.scenario", boardsim::ParseBoard(c.board, "b.toml"));
    const auto walks = FlashWalks(*run);
    ASSERT_EQ(walks.size(), 1u) << c.name;
    const FlashWalk& walk = walks[0];
    ASSERT_FALSE(walk.candidates.empty()) << c.name;
    for (const sim::FlashCandidateEvent& e : walk.candidates) {
      EXPECT_EQ(e.result, "no match") << c.name << " " << e.token;
      EXPECT_EQ(e.status, "EFI_UNSUPPORTED") << c.name << " " << e.token;
      // Parallel entries read no JEDEC identifier and the generic entry decides by SFDP, so this
      // reason applies only to the specific SPI entries.
      if (e.kind == "SPI" && e.token != kGeneric) {
        EXPECT_TRUE(e.reason.starts_with("identifier mismatch: read 9D 60 18, the entry has ")) << e.reason;
        ASSERT_EQ(e.reads.size(), 1u) << c.name;
        EXPECT_EQ(e.reads[0].command, "JEDEC identifier");
        EXPECT_EQ(e.reads[0].bytes, (std::vector<uint8_t>{0x9D, 0x60, 0x18}));
      }
    }
    const sim::FlashCandidateEvent& generic = walk.candidates.back();
    EXPECT_EQ(generic.token, kGeneric) << c.name;
    EXPECT_EQ(generic.status, c.status) << c.name;
    EXPECT_TRUE(generic.reason.starts_with(c.reason)) << c.name << ": " << generic.reason;
    ASSERT_FALSE(generic.reads.empty()) << c.name;
    for (const sim::SpiReadView& read : generic.reads) {
      EXPECT_EQ(read.command, "SFDP") << c.name;
      // Every read has to carry all the bytes asked for, since the account explains the failure
      // from them.
      EXPECT_EQ(read.bytes.size(), read.count) << c.name;
    }
    ASSERT_TRUE(walk.identified) << c.name;
    EXPECT_FALSE(walk.identified->found) << c.name;
    // Without a match there must be no SPI parameters left over from a candidate that was tried.
    EXPECT_FALSE(walk.identified->spi) << c.name;
  }
}

// A candidate event has to come after everything that led to it, so that the account can be read
// from top to bottom. The test looks back from each candidate for its header fetch and the SPI
// reads made since.
TEST(DxeFlashLife, EachCandidateFollowsTheCallsThatDecidedIt) {
  auto run = RunScenario("dxe/flash-sfdp-generic.scenario", Board("spi-mx25l6433f.toml"));
  const auto& events = run->observer.events;
  size_t candidates = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const auto* c = std::get_if<sim::FlashCandidateEvent>(&events[i].body);
    if (c == nullptr) continue;
    ++candidates;
    // Its header fetch and every SPI read since come before it; the next candidate's header after it.
    const std::string header = fmt::format("part header 0x{:X}", c->token);
    // Ends up as the last fetch of this candidate's header before the event; an earlier one is
    // overwritten.
    std::optional<size_t> fetched;
    size_t readsBefore = 0;
    for (size_t k = 0; k < i; ++k) {
      const auto* s = std::get_if<sim::ServiceEvent>(&events[k].body);
      if (s == nullptr) continue;
      if (s->service == "Pcd.GetPtr" && s->detail.starts_with(header)) {
        fetched = k;
        // The count starts again with each fetch, so only the reads after the last one are held
        // against the candidate.
        readsBefore = 0;
      } else if (fetched && s->service.starts_with("SpiFlash.")) {
        ++readsBefore;
      }
    }
    ASSERT_TRUE(fetched) << header;
    // The reads in the event must be exactly the calls seen on the protocol, none left out and
    // none carried over from the candidate before.
    EXPECT_EQ(readsBefore, c->reads.size()) << header;
    EXPECT_LE(events[*fetched].time, events[i].time) << header;
    // Between the fetch and the event no other candidate's header may appear, or the event would
    // have been reported too late.
    for (size_t k = *fetched + 1; k < i; ++k) {
      const auto* s = std::get_if<sim::ServiceEvent>(&events[k].body);
      EXPECT_FALSE(s != nullptr && s->service == "Pcd.GetPtr" && s->detail.starts_with("part header") &&
                   !s->detail.starts_with(header))
          << header << " comes after another candidate's header: " << s->detail;
    }
  }
  // Six specific entries and the generic one. Without this count the loop would pass even if no
  // candidate had been reported.
  EXPECT_EQ(candidates, 7u);
}

TEST(DxeFlashLife, ParallelPartsAreLeftInReadArrayMode) {
  // The firmware hub enters its identifier mode on the three-cycle entry's
  // 0x90 already and ignores that entry's 0xF0: only the 82802AC entry's
  // 0xFF gives the flash contents back.
  const std::tuple<const char*, const char*, sim::ParallelFlashMode> cases[] = {
      {"dxe/flash-parallel-three-cycle.scenario", "lpc-sst49lf008a.toml", sim::ParallelFlashMode::ReadArray},
      {"dxe/flash-parallel-one-cycle.scenario", "fwh-82802ac.toml", sim::ParallelFlashMode::Identifier},
  };
  // The third value is the mode expected at the 0xF0 cycle: the first part obeys it, the second
  // stays in identifier mode until a later 0xFF.
  for (const auto& [scenario, board, afterF0] : cases) {
    auto run = RunScenario(scenario, Board(board));
    const sim::ParallelFlash* part = run->life->board().flash().parallelFlash();
    ASSERT_NE(part, nullptr) << scenario;
    // The final state matters because a part left in identifier mode returns identifier bytes
    // where code expects the flash contents.
    EXPECT_EQ(part->mode(), sim::ParallelFlashMode::ReadArray) << scenario;
    EXPECT_EQ(part->identifierEntries(), 1u) << scenario;
    const auto& cycles = part->cycles();
    // Finds the first 0xF0 cycle, which is the one that ends the three-cycle entry's attempt.
    const auto f0 = std::find_if(cycles.begin(), cycles.end(), [](const auto& c) { return c.value == 0xF0; });
    ASSERT_NE(f0, cycles.end()) << scenario;
    EXPECT_EQ(f0->mode, afterF0) << scenario;
    EXPECT_TRUE(CallsTo(*run, "SpiFlash.").empty()) << scenario << ": no SPI flash protocol to call";
    ExpectNoDxeDefects(*run, scenario);
  }
}

TEST(DxeFlashLife, TheRememberedTokenGoneFromTheTableIsNeverAskedAbout) {
  // A database that never answers a question about a token it lacks: the
  // life ends in a hang verdict unless the walk first sees the token listed.
  sim::BoardSetup board = Board("flash-remembered-gone.toml");
  // The strictest answer is chosen on purpose: with a milder one, a question about the missing
  // token could go unnoticed.
  board.pcdUndefinedAnswer = sim::PcdUndefinedAnswer::Hang;
  auto run = RunScenario("dxe/flash-remembered-gone.scenario", board);
  // hang() is empty when the life ran through; the service name after << is read only when the
  // check fails.
  EXPECT_FALSE(run->life->hang()) << run->life->hang()->service;
  ASSERT_NE(run->life->dxe(), nullptr);
  EXPECT_EQ(run->life->dxe()->defectsOf(sim::DxeDefect::UnknownPcdToken), 0u);
  // The hang verdict alone would not show which question was asked, so the size queries are
  // searched for the token as well.
  for (const auto& call : CallsTo(*run, "Pcd.GetSize")) {
    EXPECT_EQ(call.detail.find("0x999"), std::string::npos) << call.detail;
  }
  // The generic entry was found by its SFDP, not by a JEDEC identifier.
  EXPECT_TRUE(CallsTo(*run, "SpiFlash.ReadJedecId").empty());
  EXPECT_FALSE(CallsTo(*run, "SpiFlash.ReadSfdp").empty());
}

TEST(DxeFlashLife, WithoutAnSpiControllerNoRegisterIsTouched) {
  // The controller missing from the bus, or left off the board altogether.
  const std::pair<const char*, sim::BoardSetup> boards[] = {
      {"presence absent", Board("no-spi-controller.toml")},
      {"devices absent", boardsim::ParseBoard("[devices]\nabsent = [\"spi\"]\n", "b.toml")},
  };
  // Supplies the register window's default address, which is the range watched for both boards and
  // for the control run at the end.
  const sim::SpiControllerConfig defaults;
  for (const auto& [what, board] : boards) {
    auto run = RunScenario("dxe/flash-no-spi-controller.scenario", board);
    // The last address is included, hence the - 1. No module is named, so an access by anyone
    // fails.
    EXPECT_EQ(AccessesBetween(*run, defaults.bar, defaults.bar + sim::SpiController::kWindowSize - 1), 0u) << what;
    const auto walks = FlashWalks(*run);
    ASSERT_EQ(walks.size(), 1u) << what;
    ASSERT_TRUE(walks[0].layer) << what;
    // The layer still reports, but with zeros and no regions, instead of leaving the event out.
    EXPECT_EQ(walks[0].layer->spiBar, 0u) << what;
    EXPECT_EQ(walks[0].layer->flashSize, 0u) << what;
    EXPECT_TRUE(walks[0].layer->regions.empty()) << what;
  }
  // The default board's controller is read through that window.
  auto run = RunScenario("dxe/flash-jedec.scenario");
  // The control: the same range does see accesses on the default board, so the zeros above are not
  // due to watching the wrong addresses.
  EXPECT_GT(AccessesBetween(*run, defaults.bar, defaults.bar + sim::SpiController::kWindowSize - 1), 0u);
}

// The walk still goes through all seven entries. SPI entries fail for want of a protocol to ask,
// while parallel entries do not need it and are tried as usual.
TEST(DxeFlashLife, WithoutTheFlashProtocolSpiEntriesCannotBeAsked) {
  auto run = RunScenario("dxe/flash-protocol-absent.scenario");
  const auto walks = FlashWalks(*run);
  ASSERT_EQ(walks.size(), 1u);
  const FlashWalk& walk = walks[0];
  ASSERT_TRUE(walk.layer);
  EXPECT_FALSE(walk.layer->protocolFound);
  EXPECT_EQ(walk.tokens(), (std::vector<uint32_t>{0x100, 0x101, 0x102, 0x103, 0x104, 0x105, kGeneric}));
  for (const auto& c : walk.candidates) {
    EXPECT_EQ(c.result, "no match") << c.token;
    if (c.kind == "SPI") {
      EXPECT_EQ(c.probe, "no SPI flash protocol to ask") << c.token;
    }
  }
  EXPECT_TRUE(CallsTo(*run, "SpiFlash.").empty());
  ASSERT_TRUE(walk.identified);
  // The walk ran and found nothing, which is reported as an event with found false and not by
  // leaving the event out.
  EXPECT_FALSE(walk.identified->found);
  ExpectNoDxeDefects(*run, "dxe/flash-protocol-absent.scenario");
}

// Without the part database there is no table to walk, so there must be no candidates, no service
// calls and no probing of the flash window, while the controller layer reports independently.
TEST(DxeFlashLife, WithoutTheDatabaseIdentificationTouchesNothing) {
  const char* const scenarios[] = {"dxe/flash-no-database.scenario", "dxe/flash-no-token-pcd.scenario"};
  for (const char* scenario : scenarios) {
    auto run = RunScenario(scenario);
    const auto walks = FlashWalks(*run);
    ASSERT_EQ(walks.size(), 1u) << scenario;
    EXPECT_TRUE(walks[0].layer) << scenario << ": the controller layer still reports";
    EXPECT_TRUE(walks[0].candidates.empty()) << scenario;
    // No event at all is expected here, unlike a walk that ends without a match.
    EXPECT_FALSE(walks[0].identified) << scenario;
    EXPECT_TRUE(CallsTo(*run, "Pcd.").empty()) << scenario;
    EXPECT_TRUE(CallsTo(*run, "TokenPcd.").empty()) << scenario;
    EXPECT_TRUE(CallsTo(*run, "SpiFlash.").empty()) << scenario;
    // The range is the last 1 MiB below 4 GiB, where a parallel probe would send its command
    // cycles.
    EXPECT_EQ(AccessesBetween(*run, 0xFFF00000, 0xFFFFFFFF), 0u) << scenario << ": no parallel probe";
    // The stored token must remain 0, so a later boot does not start from a part that was never
    // identified.
    EXPECT_EQ(run->life->pcd().value32(sim::kIdentifiedFlashPartToken), 0u) << scenario;
    ExpectNoDxeDefects(*run, scenario);
  }
}

}  // namespace
