/*
 * Runs one scenario on a board altered by one fault and turns what happened into a LifeOutcome.
 * RunScenarioLife parses the scenario, picks the board, puts the fault in it, and lets the Life
 * report its events to a Collector, which turns them into phase times and problems. Implied works
 * out, from the scenario and the fault alone, whether the firmware should halt and with which
 * codes. The two are then compared, so a life can have problems although its firmware did exactly
 * what the scenario expected.
 */
#include "tools/campaign/scenario_life.h"

#include <fmt/format.h>

#include <set>

#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"

namespace campaign {

namespace {

// boardsim's exit statuses.
constexpr int kHalted = 3;
constexpr int kHung = 4;
constexpr int kExpectationFailed = 5;
constexpr int kImageStopped = 6;

// Implied needs this because an SMM fault can halt only a scenario that has a step starting SMM.
template <typename Step>
bool Has(const sim::Scenario& scenario) {
  for (const sim::ScenarioStep& step : scenario.steps) {
    if (std::holds_alternative<Step>(step.action)) return true;
  }
  return false;
}

// What the checks need of a life's events, kept as they come.
class Collector : public sim::LifeObserver {
 public:
  // Life and checks are held by reference, so both must outlive the collector.
  Collector(sim::Life& life, const LifeChecks& checks, uint64_t tscHz) : life_(life), checks_(checks), tscHz_(tscHz) {}

  // Each event takes at most one branch, and kinds without a branch are dropped.
  void onEvent(const sim::Event& event) override {
    if (std::holds_alternative<sim::PhaseBegin>(event.body)) {
      // BoardSmm reads the area's address in a phase and may keep it for later ones.
      if (const uint64_t area = sharedArea(); area != 0) areas_.insert(area);
    } else if (const auto* end = std::get_if<sim::PhaseEnd>(&event.body)) {
      const uint64_t ns = Nanoseconds(end->ticks);
      phases.push_back({end->phase, ns});
      // The bound itself still passes: with 10 s, exactly 10,000,000,000 ns is no problem and one
      // more is.
      if (static_cast<double>(ns) > checks_.phaseVirtualSeconds * 1e9) {
        problems.push_back(fmt::format("the {} phase took {:.3f} s of virtual time (bound {} s)", end->phase,
                                       static_cast<double>(ns) / 1e9, checks_.phaseVirtualSeconds));
      }
    } else if (const auto* store = std::get_if<sim::MemoryWriteEvent>(&event.body)) {
      noteMemoryStore(event.module, *store);
    } else if (const auto* strays = std::get_if<sim::StrayStoresEvent>(&event.body)) {
      for (const sim::StrayStore& s : strays->stores) {
        if (!allowed(s)) {
          problems.push_back(fmt::format("{} stored {} time(s) to {} 0x{:X}, where nothing answers", event.module,
                                         s.count, s.port ? "port" : "address", s.address));
        }
      }
    } else if (const auto* defect = std::get_if<sim::DefectEvent>(&event.body)) {
      problems.push_back(fmt::format("defect ({}): {}", defect->kind, defect->detail));
    }
  }

  // Multiplying in double avoids the 64-bit overflow that ticks * 1e9 would reach above about 18.4
  // billion ticks. Example: 3,000,000,000 ticks at 2 GHz give 1,500,000,000 ns; fractions are cut
  // off.
  uint64_t Nanoseconds(uint64_t ticks) const {
    return static_cast<uint64_t>(static_cast<double>(ticks) * 1e9 / static_cast<double>(tscHz_));
  }

  std::vector<PhaseTime> phases;
  std::vector<std::string> problems;

 private:
  void noteMemoryStore(const std::string& module, const sim::MemoryWriteEvent& store) {
    if (store.smram) {
      // Only SMM code writes SMRAM, and BoardSmm is the one module that runs there.
      if (module != "BoardSmm") problems.push_back(fmt::format("{} stored into SMRAM at 0x{:X}", module, store.address));
      return;
    }
    // Outside SMRAM, main memory is the OS's and the other drivers': the one
    // place a module writes there is the shared area CMOS 0xE0-0xE3 names
    // (or named when BoardSmm read it).
    bool inArea = false;
    for (const uint64_t area : areas_) {
      // The whole store must fit. With an area at 0x1000, 4 bytes at 0x1FFC end at 0x2000 and
      // pass, while 8 bytes there end at 0x2004 and do not.
      inArea = inArea || (store.address >= area && store.address + store.width <= area + kSharedAreaSize);
    }
    if (module != "BoardSmm" || !inArea) {
      problems.push_back(fmt::format("{} stored {} byte(s) into main memory at 0x{:X}, outside the shared area", module,
                                     store.width, store.address));
    }
  }

  // Joins the four CMOS bytes, lowest first: 00 10 00 00 gives 0x1000. Zero means no area is
  // named, and onEvent then records none.
  uint64_t sharedArea() {
    uint64_t area = 0;
    for (unsigned i = 0; i < 4; ++i) area |= uint64_t{life_.board().cmos().byte(static_cast<uint8_t>(0xE0 + i))} << (8 * i);
    return area;
  }

  // One range must hold the entire store; two adjoining ranges are not joined. Since last is
  // inclusive, a range 0x70-0x71 admits 2 bytes at 0x70 but not 2 bytes at 0x71.
  bool allowed(const sim::StrayStore& s) const {
    for (const StoreRange& r : checks_.strayStoresAllowed) {
      if (r.port == s.port && s.address >= r.first && s.address + s.width - 1 <= r.last) return true;
    }
    return false;
  }

  static constexpr uint64_t kSharedAreaSize = 0x1000;
  sim::Life& life_;
  const LifeChecks& checks_;
  // Grows over the life, so an area stays valid for stores after CMOS names another one.
  std::set<uint64_t> areas_;
  uint64_t tscHz_;
};

// Takes the first step that expects a halt equal to a given value; other comparisons name no
// single code and are passed over.
std::optional<uint8_t> ExpectedHalt(const sim::Scenario& scenario) {
  for (const sim::ScenarioStep& step : scenario.steps) {
    const auto* expect = std::get_if<sim::ExpectStep>(&step.action);
    if (expect != nullptr && expect->subject == sim::ExpectSubject::Halt &&
        expect->comparison == sim::Comparison::Equal && expect->value) {
      return static_cast<uint8_t>(*expect->value);
    }
  }
  return std::nullopt;
}

}  // namespace

ImpliedStatus Implied(const sim::Scenario& scenario, const Fault& fault) {
  ImpliedStatus implied;
  // BoardSmm asks whether it runs in SMM through SMM Base2: without Base2 it
  // halts first; started outside SMM, it leaves before any other halt.
  bool outsideSmm = fault.name == "smm:not-in-smm";
  bool base2Missing = fault.name == "smm:base2-missing";
  for (const sim::ScenarioStep& step : scenario.steps) {
    if (const auto* start = std::get_if<sim::SmmStartStep>(&step.action)) {
      // The fault's name or any one start step is enough to set these flags.
      outsideSmm = outsideSmm || start->faults.notInSmm;
      base2Missing = base2Missing || start->faults.base2Missing;
    }
  }
  // This case replaces the others: the scenario's own expected halt is left out, because the
  // firmware never gets that far. The fault table must keep this name with a halt code, as both
  // are dereferenced unchecked.
  if (base2Missing && Has<sim::SmmStartStep>(scenario)) {
    implied.haltCodes.push_back(*FindFault("smm:base2-missing")->haltCode);
  } else if (!outsideSmm) {
    // Both codes may end up in the list, the scenario's own and the fault's; RunScenarioLife
    // accepts either one.
    if (const auto own = ExpectedHalt(scenario)) implied.haltCodes.push_back(*own);
    if (fault.haltCode && fault.phase == "smm-start" && Has<sim::SmmStartStep>(scenario)) {
      implied.haltCodes.push_back(*fault.haltCode);
    }
  }
  // Outside SMM with Base2 present the list stays empty, which implies a life that runs to its
  // end.
  implied.status = implied.haltCodes.empty() ? 0 : kHalted;
  return implied;
}

LifeOutcome RunScenarioLife(const ScenarioLife& spec, const sim::ModulePaths& modules, const LifeChecks& checks) {
  LifeOutcome outcome;
  const sim::Scenario scenario = boardsim::ParseScenario(spec.scenarioText, spec.scenarioPath);
  // A given boardPath wins over the scenario's board, and the word "default" selects the built-in
  // board instead of a file.
  sim::BoardSetup board = spec.boardPath ? (*spec.boardPath == "default" ? boardsim::DefaultBoard()
                                                                          : boardsim::LoadBoardFile(*spec.boardPath))
                                         : boardsim::ScenarioBoard(scenario);
  const Fault& fault = spec.fault != nullptr ? *spec.fault : *FindFault("none");
  // The fault goes in before the check and before the Life is built, so both work with the altered
  // board.
  ApplyToBoard(fault, board);
  boardsim::CheckScenarioOnBoard(scenario, board);

  sim::Life life(board, modules);
  Collector collector(life, checks, board.config.tscHz);
  life.run(scenario, collector);

  // What the firmware did, then whether the scenario's own expectations held.
  int firmware = 0;
  // Only one status is kept: an emulation fault outranks a hang, and a hang outranks a halt code.
  if (life.emulationFault()) {
    firmware = kImageStopped;
  } else if (life.hang()) {
    firmware = kHung;
  } else if (life.haltCode()) {
    firmware = kHalted;
  }
  nlohmann::json failedExpectations = nlohmann::json::array();
  for (const sim::ExpectationEvent& e : life.expectations()) {
    if (!e.met) failedExpectations.push_back(fmt::format("line {}: expected {}, found {}", e.line, e.expected, e.found));
  }
  // A failed expectation hides the firmware's status here, so the comparison with the implied
  // status below uses firmware instead. A halt with a failed expectation is reported as 5 but
  // compared as 3.
  outcome.status = !failedExpectations.empty() ? kExpectationFailed : firmware;
  outcome.phases = collector.phases;
  outcome.problems = collector.problems;
  outcome.virtualNs = collector.Nanoseconds(life.board().clock().now());

  const ImpliedStatus implied = Implied(scenario, fault);
  if (firmware != implied.status) {
    // The dereferences hold because firmware is kHalted or kHung only when the matching optional
    // was set above.
    std::string what = firmware == kHalted   ? fmt::format("halted with 0x{:02X}", *life.haltCode())
                       : firmware == kHung   ? "hung in " + life.hang()->service
                       : firmware == kImageStopped ? "stopped on the emulated processor"
                                                   : "ran to its end";
    outcome.problems.push_back(fmt::format("the firmware {}; the fault implies {}", what,
                                           implied.status == kHalted ? "a halt" : "a life that runs to its end"));
  } else if (firmware == kHalted) {
    bool known = false;
    for (const unsigned code : implied.haltCodes) known = known || code == *life.haltCode();
    if (!known) outcome.problems.push_back(fmt::format("halted with 0x{:02X}, which the fault does not imply", *life.haltCode()));
  }
  // Without a fault, the scenario's own expectations are the verdict; with
  // one, they tell what the fault changed.
  if (fault.name == "none" && !failedExpectations.empty()) {
    for (const auto& e : failedExpectations) outcome.problems.push_back("expectation failed: " + e.get<std::string>());
  }
  outcome.detail["firmware_status"] = firmware;
  // Recorded whenever present, even if a higher-ranking status was chosen for firmware.
  if (life.haltCode()) outcome.detail["halt"] = *life.haltCode();
  if (life.hang()) outcome.detail["hang"] = life.hang()->service;
  outcome.detail["expectations_failed"] = failedExpectations;
  outcome.detail["expectations"] = life.expectations().size();
  return outcome;
}

}  // namespace campaign
