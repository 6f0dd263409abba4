/*
 * Tests whether an SMI landing in the middle of a phase leaves the board in a different state from
 * the same SMI taken right after the phase. A plain life is run first to log its accesses, and the
 * log gives the points where the SMI can be raised. Each point then costs one more life, whose end
 * state is compared byte by byte with that of a serial life for the same phase. Points are found
 * again by their offset from the phase's start in the access log, so a life must repeat the plain
 * one exactly up to its point. Differences, unmet expectations and a changed exit status all end
 * up as problem lines in the outcome.
 */
#include "tools/campaign/interleaving.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "sim/devices/cmos.h"
#include "sim/devices/ec.h"
#include "sim/devices/gpio_layout.h"
#include "sim/devices/sideband.h"

namespace campaign {

namespace {

// boardsim's exit statuses.
constexpr int kHalted = 3;
constexpr int kHung = 4;
constexpr int kExpectationFailed = 5;
constexpr int kImageStopped = 6;

// Problems listed one byte each, up to this many; the count covers them all.
constexpr size_t kListedDifferences = 32;

// A phase name not listed here passes through unchanged, so a new phase still gets a key.
std::string PhaseKey(const std::string& phase) {
  if (phase == "PEI") return "pei";
  if (phase == "DXE") return "dxe";
  if (phase == "DXE event") return "dxe-event";
  if (phase == "SMM start-up") return "smm-start";
  if (phase == "SMI") return "smi";
  return phase;
}

// Indexed by the enumerator's value, so the strings must stay in the order of sim::AccessKind, and
// a new kind needs its string here.
const char* KindName(sim::AccessKind kind) {
  static const char* const kKinds[] = {"io-read", "io-write", "mem-read", "mem-write", "cpu", "repeat"};
  return kKinds[static_cast<size_t>(kind)];
}

// Keeps what an outcome reports: each phase's virtual duration and the SMIs.
class OutcomeObserver : public sim::LifeObserver {
 public:
  // The frequency is the divisor in ticksToNs and must not be zero.
  explicit OutcomeObserver(uint64_t tscHz) : tscHz_(tscHz) {}
  void onEvent(const sim::Event& event) override {
    if (const auto* end = std::get_if<sim::PhaseEnd>(&event.body)) {
      phases.push_back({PhaseKey(end->phase), ticksToNs(end->ticks)});
    } else if (std::holds_alternative<sim::SmiEvent>(event.body)) {
      ++smis;
    }
  }
  // The product is taken in 128 bits because 64 bits would overflow after about 18.4 billion
  // ticks, some 6 seconds at 3 GHz. The division rounds down: 3,000,000 ticks at 3 GHz give
  // 1,000,000 ns.
  uint64_t ticksToNs(uint64_t ticks) const {
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1000000000u / tscHz_);
  }

  std::vector<PhaseTime> phases;
  size_t smis = 0;

 private:
  uint64_t tscHz_;
};

// The order of the tests is the priority: a life that hung and also missed an expectation returns
// 5, not 4, and an emulation fault hides everything else.
int ExitStatus(const sim::Life& life) {
  if (life.emulationFault()) return kImageStopped;
  const auto& expectations = life.expectations();
  const bool failed = std::any_of(expectations.begin(), expectations.end(),
                                  [](const sim::ExpectationEvent& e) { return !e.met; });
  if (failed) return kExpectationFailed;
  if (life.hang()) return kHung;
  return life.haltCode() ? kHalted : 0;
}

struct LifeRun {
  LifeOutcome outcome;
  EndState state;
  size_t smis = 0;
};

// Runs the scenario once; `hooks` builds the phase hooks for the life it is given.
LifeRun RunLife(const sim::BoardSetup& setup, const sim::ModulePaths& modules, const sim::Scenario& scenario,
                const std::function<sim::PhaseHooks(sim::Life&)>& hooks) {
  sim::Life life(setup, modules);
  // The hooks capture the life they act on, so they can only be built once it exists, and they
  // must be set before run() starts the first phase.
  if (hooks) life.setPhaseHooks(hooks(life));
  OutcomeObserver observer(life.board().clock().tscHz());
  life.run(scenario, observer);
  LifeRun run;
  run.outcome.status = ExitStatus(life);
  run.outcome.virtualNs = observer.ticksToNs(life.board().clock().now());
  run.outcome.phases = std::move(observer.phases);
  for (const sim::ExpectationEvent& e : life.expectations()) {
    if (!e.met) run.outcome.problems.push_back(fmt::format("line {}: expected {}, found {}", e.line, e.expected, e.found));
  }
  run.smis = observer.smis;
  // Copied out while the life still exists; the life and its board are gone when this function
  // returns.
  run.state = ReadEndState(life);
  return run;
}

// Does nothing when the SMM core has no pad for the GPI.
void RaiseInterleavedEvent(sim::SmmCore& smm) {
  // Outside SMM its SMI runs at once; inside, the pad's status waits until SMM is left.
  if (const auto pad = smm.padOfGpi(kInterleavedGpi)) smm.raisePadEvent(*pad);
}

// The accesses by which a module changes what the pad-70 handler also uses:
// the CMOS index and data ports, the EC mailbox and the GPIO communities.
bool WritesSharedDevice(const sim::Access& access, const std::vector<uint8_t>& gpioPorts) {
  // Only writes count. A phase that merely reads these devices leaves nothing for the handler to
  // disturb and does not qualify by this test.
  if (access.kind == sim::AccessKind::IoWrite) {
    return access.address == sim::CmosDevice::kIndexPort || access.address == sim::CmosDevice::kDataPort ||
           access.address == sim::EcDevice::kDataPort || access.address == sim::EcDevice::kCommandPort;
  }
  if (access.kind != sim::AccessKind::MemWrite || access.address < sim::SidebandWindow::kBase ||
      access.address >= sim::SidebandWindow::kBase + sim::SidebandWindow::kSize) {
    return false;
  }
  // The sideband port is bits 16 to 23 of the address, and the cast drops the bits above: an
  // address ending in AF0123 belongs to port 0xAF.
  const auto port = static_cast<uint8_t>(access.address >> 16);
  return std::find(gpioPorts.begin(), gpioPorts.end(), port) != gpioPorts.end();
}

// Several groups can sit behind one port, so each port is kept once, in the order first met.
std::vector<uint8_t> GpioPorts(sim::PchFamily family) {
  std::vector<uint8_t> ports;
  for (const sim::GpioGroupLayout& group : sim::GpioLayout(family)) {
    if (std::find(ports.begin(), ports.end(), group.port) == ports.end()) ports.push_back(group.port);
  }
  return ports;
}

// Walks the union of both sides' pages in ascending order, so the differences come out sorted by
// address. If only `found` has page 0x1000 and its byte 5 is 0x7F, the result is one difference at
// 0x1005 with reference 0 and found 0x7F.
void ComparePages(const std::map<uint64_t, std::vector<uint8_t>>& reference,
                  const std::map<uint64_t, std::vector<uint8_t>>& found, const std::string& where,
                  std::vector<ByteDifference>& differences) {
  // A page one side never wrote reads as zero there.
  std::vector<uint64_t> pages;
  for (const auto& [page, bytes] : reference) pages.push_back(page);
  for (const auto& [page, bytes] : found) {
    if (!reference.contains(page)) pages.push_back(page);
  }
  std::sort(pages.begin(), pages.end());
  for (const uint64_t page : pages) {
    const auto r = reference.find(page);
    const auto f = found.find(page);
    if (r != reference.end() && f != found.end() && r->second == f->second) continue;
    const size_t size = std::max(r != reference.end() ? r->second.size() : 0, f != found.end() ? f->second.size() : 0);
    for (size_t i = 0; i < size; ++i) {
      const uint8_t a = r != reference.end() && i < r->second.size() ? r->second[i] : 0;
      const uint8_t b = f != found.end() && i < f->second.size() ? f->second[i] : 0;
      if (a != b) differences.push_back({where, page + i, a, b});
    }
  }
}

}  // namespace

EndState ReadEndState(sim::Life& life) {
  sim::Board& board = life.board();
  EndState state;
  // Indexes 0x80 to 0xFF, the 128 bytes of the upper bank.
  for (size_t i = 0; i < state.cmos.size(); ++i) state.cmos[i] = board.cmos().byte(static_cast<uint8_t>(0x80 + i));
  state.ecRam.resize(0x10000);
  // The counter is wider than the address on purpose: a 16-bit one would wrap to 0 before reaching
  // 0x10000 and the loop would not end.
  for (size_t a = 0; a < state.ecRam.size(); ++a) state.ecRam[a] = board.ec().ram(static_cast<uint16_t>(a));
  for (const uint8_t port : GpioPorts(board.sideband().family())) {
    const auto bytes = board.sideband().communityBytes(port);
    state.gpio[port].assign(bytes.begin(), bytes.end());
  }
  // Both memories share one map keyed by page address. This relies on their pages not coinciding,
  // since SMRAM, read second, would replace the bytes of main memory.
  for (const sim::RamDevice* ram : {&life.mainMemory(), &life.smramMemory()}) {
    for (const uint64_t page : ram->pages()) {
      std::vector<uint8_t>& bytes = state.memory[page];
      bytes.resize(4096);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = ram->byte(page + i);
    }
  }
  return state;
}

std::vector<ByteDifference> CompareEndStates(const EndState& reference, const EndState& found) {
  std::vector<ByteDifference> differences;
  for (size_t i = 0; i < reference.cmos.size(); ++i) {
    if (reference.cmos[i] != found.cmos[i]) differences.push_back({"CMOS", 0x80 + i, reference.cmos[i], found.cmos[i]});
  }
  // Equal EC RAM ends the loop before its first pass; a shorter side reads as zero beyond its end.
  for (size_t a = 0; reference.ecRam != found.ecRam && a < std::max(reference.ecRam.size(), found.ecRam.size()); ++a) {
    const uint8_t r = a < reference.ecRam.size() ? reference.ecRam[a] : 0;
    const uint8_t f = a < found.ecRam.size() ? found.ecRam[a] : 0;
    if (r != f) differences.push_back({"EC RAM", a, r, f});
  }
  // Keyed again by the full address of each port's window, so that ComparePages reports sideband
  // addresses rather than offsets within a community.
  std::map<uint64_t, std::vector<uint8_t>> gpioReference, gpioFound;
  for (const auto& [port, bytes] : reference.gpio) gpioReference[sim::SidebandWindow::Address(port, 0)] = bytes;
  for (const auto& [port, bytes] : found.gpio) gpioFound[sim::SidebandWindow::Address(port, 0)] = bytes;
  ComparePages(gpioReference, gpioFound, "GPIO", differences);
  ComparePages(reference.memory, found.memory, "memory", differences);
  return differences;
}

// The width argument pads the address to the size usual for its space. A CMOS byte at 0x85 that is
// 1 instead of 0 reads "CMOS 0x85 is 0x01, serially 0x00".
std::string DescribeDifference(const ByteDifference& d) {
  const unsigned digits = d.where == "CMOS" ? 2 : d.where == "EC RAM" ? 4 : 8;
  return fmt::format("{} 0x{:0{}X} is 0x{:02X}, serially 0x{:02X}", d.where, d.address, digits, d.found, d.reference);
}

InterleavingPlan PlanInterleavings(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                                   const sim::Scenario& scenario) {
  struct Seen {
    size_t ordinal;
    std::string name;
    std::string module;
    size_t mark;
    size_t end = 0;
    bool smmPresent;
  };
  std::vector<Seen> seen;
  sim::Life life(setup, modules);
  // The begin hook records where the phase's log share starts and whether SMM is present at that
  // moment. Its end is first set to the same mark, so a phase whose end hook does not run counts
  // as empty and is dropped below. The end hook finds its record by ordinal, which requires
  // ordinals to count from 0 in the order the phases begin.
  life.setPhaseHooks({[&](const sim::PhaseMoment& m) {
                        seen.push_back({m.ordinal, m.name, m.module, m.logMark, m.logMark, life.smm() != nullptr});
                      },
                      [&](const sim::PhaseMoment& m) { seen.at(m.ordinal).end = life.board().log().size(); }});
  OutcomeObserver observer(life.board().clock().tscHz());
  life.run(scenario, observer);

  const sim::AccessLog& log = life.board().log();
  const auto& entries = log.entries();
  const std::vector<uint8_t> gpioPorts = GpioPorts(life.board().sideband().family());
  InterleavingPlan plan;
  for (const Seen& phase : seen) {
    // Without BoardSmm in SMRAM no pad-70 handler can run inside the phase.
    if (!phase.smmPresent) continue;
    const auto first = entries.begin() + static_cast<std::ptrdiff_t>(phase.mark);
    const auto last = entries.begin() + static_cast<std::ptrdiff_t>(phase.end);
    // One write to a shared device is enough to take in the whole phase, including the accesses
    // before it and those to other devices.
    if (std::none_of(first, last, [&](const sim::Access& a) { return WritesSharedDevice(a, gpioPorts); })) continue;
    InterleavedPhase interleaved{phase.ordinal, phase.name, phase.module, phase.end - phase.mark, 0};
    for (size_t k = 0; k < interleaved.entries; ++k) {
      const sim::Access& access = entries[phase.mark + k];
      // The index k still counts the skipped processor entries, because RunInterleaving adds it to
      // the log mark. A phase logging a read, a processor operation and a write gives points 0 and
      // 2.
      if (access.kind == sim::AccessKind::Cpu) continue;
      plan.points.push_back({phase.ordinal, phase.name, log.moduleName(access.module), k, access});
      ++interleaved.points;
    }
    plan.phases.push_back(interleaved);
  }
  return plan;
}

SerialReference RunSerialReference(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                                   const sim::Scenario& scenario, size_t phase) {
  bool raised = false;
  LifeRun run = RunLife(setup, modules, scenario, [&](sim::Life& life) {
    sim::PhaseHooks hooks;
    hooks.end = [&life, &raised, phase](const sim::PhaseMoment& m) {
      // The event is raised only at the end of the wanted phase, and not in a life without SMM or
      // one that has already halted.
      if (m.ordinal != phase || life.smm() == nullptr || life.haltCode()) return;
      raised = true;
      RaiseInterleavedEvent(*life.smm());
    };
    return hooks;
  });
  if (!raised) run.outcome.problems.push_back(fmt::format("the life has no phase {} with BoardSmm in SMRAM", phase));
  run.outcome.detail = {{"phase", phase}, {"smis", run.smis}};
  return {phase, std::move(run.state), std::move(run.outcome), run.smis};
}

LifeOutcome RunInterleaving(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                            const sim::Scenario& scenario, const InterleavingPoint& point,
                            const SerialReference& reference) {
  // Stays empty if the callback never runs, which is how a life that ended or took another path
  // before the point is noticed.
  std::optional<size_t> firedAfter;
  LifeRun run = RunLife(setup, modules, scenario, [&](sim::Life& life) {
    sim::PhaseHooks hooks;
    hooks.begin = [&life, &firedAfter, &point](const sim::PhaseMoment& m) {
      if (m.ordinal != point.phase || life.smm() == nullptr) return;
      sim::SmmCore* smm = life.smm();
      sim::Board* board = &life.board();
      // Copied because the callback runs later, after this hook has returned; `firedAfter` can be
      // captured by reference since it outlives the life.
      const size_t mark = m.logMark;
      // Right after the access that makes the log this long; inside SMM the event waits for its end.
      smm->raiseAt({mark + point.access + 1, std::nullopt, true}, [smm, board, mark, &firedAfter] {
        // Turns the log length back into an access index. With mark 1000 and access 7 the event is
        // due at length 1008, and 1008 - 1000 - 1 gives 7; a larger result means the log had
        // already grown further.
        firedAfter = board->log().size() - mark - 1;
        RaiseInterleavedEvent(*smm);
      });
    };
    return hooks;
  });

  // The problems already hold this life's unmet expectations; the comparison adds to them.
  LifeOutcome outcome = std::move(run.outcome);
  const std::vector<ByteDifference> differences = CompareEndStates(reference.state, run.state);
  for (size_t i = 0; i < differences.size() && i < kListedDifferences; ++i) {
    outcome.problems.push_back(DescribeDifference(differences[i]));
  }
  // With 40 differing bytes, 32 are listed and this line reports the other 8.
  if (differences.size() > kListedDifferences) {
    outcome.problems.push_back(fmt::format("and {} more differing bytes", differences.size() - kListedDifferences));
  }
  if (!firedAfter) {
    outcome.problems.push_back(fmt::format("no pad-70 event was raised: phase {} never made access {}", point.phase,
                                           point.access));
  } else if (*firedAfter != point.access) {
    outcome.problems.push_back(
        fmt::format("the pad-70 event came after access {} of phase {}, not {}", *firedAfter, point.phase, point.access));
  }
  if (outcome.status != reference.outcome.status) {
    outcome.problems.push_back(
        fmt::format("the life ended with status {}, serially with {}", outcome.status, reference.outcome.status));
  }
  // The SMI counts are reported but not compared, because two events taken by one SMI lower the
  // count without changing the end state.
  outcome.detail = {
      {"phase", point.phase},
      {"phase_name", point.phaseName},
      {"module", point.module},
      {"access", point.access},
      {"after",
       {{"kind", KindName(point.after.kind)},
        {"width", point.after.width},
        {"address", point.after.address},
        {"value", point.after.value}}},
      {"fired_after", firedAfter ? nlohmann::json(*firedAfter) : nlohmann::json(nullptr)},
      {"differing_bytes", differences.size()},
      {"reference_smis", reference.smis},
      {"smis", run.smis},
  };
  return outcome;
}

LifeOutcome RunInterleaving(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                            const sim::Scenario& scenario, const InterleavingPoint& point) {
  return RunInterleaving(setup, modules, scenario, point, RunSerialReference(setup, modules, scenario, point.phase));
}

// A map keeps its elements in place when others are added, so the returned reference stays valid
// as long as the runner. For N points of one phase this makes N + 1 lives instead of 2N.
const SerialReference& InterleavingRunner::reference(size_t phase) {
  auto it = references_.find(phase);
  if (it == references_.end()) {
    it = references_.emplace(phase, RunSerialReference(setup_, modules_, scenario_, phase)).first;
  }
  return it->second;
}

LifeOutcome InterleavingRunner::run(const InterleavingPoint& point) {
  return RunInterleaving(setup_, modules_, scenario_, point, reference(point.phase));
}

}  // namespace campaign
