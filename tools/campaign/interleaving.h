// The every-SMI-interleaving kind of life: a pad-70 SMI raised after each
// access of every phase in which a module writes what BoardSmm's pad-70
// handler also uses (CMOS, the EC mailbox, GPIO registers), each run
// compared with the serial order, the same life with that SMI taken right
// after the phase. Equal end states mean the interleaving changed nothing
// the serial order would not have.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/life/life.h"
#include "tools/campaign/life_outcome.h"

namespace campaign {

// The GPI whose SMI is interleaved: BoardSmm's telemetry pad.
inline constexpr uint64_t kInterleavedGpi = 70;

// What a life leaves on the board that an SMI could change: the upper CMOS
// bank, EC RAM, the GPIO communities and every page of main memory and SMRAM
// that was written (the shared area among them).
struct EndState {
  std::array<uint8_t, 128> cmos{};
  std::vector<uint8_t> ecRam;                          // 64 KiB
  std::map<uint8_t, std::vector<uint8_t>> gpio;        // sideband port: its 64 KiB window
  std::map<uint64_t, std::vector<uint8_t>> memory;     // page address: 4 KiB
};

EndState ReadEndState(sim::Life& life);

struct ByteDifference {
  std::string where;  // "CMOS", "EC RAM", "GPIO", "memory"
  uint64_t address;   // CMOS index, EC RAM address, sideband or physical address
  uint8_t reference;
  uint8_t found;
};

// Every byte in which `found` differs from `reference`, in order.
std::vector<ByteDifference> CompareEndStates(const EndState& reference, const EndState& found);
std::string DescribeDifference(const ByteDifference& difference);

// A phase the plan interleaves.
struct InterleavedPhase {
  size_t ordinal = 0;  // among all the life's phases, in the order they run
  std::string name;    // "PEI", "DXE", "DXE event", "SMI"
  std::string module;  // the phase's own module or core
  size_t entries = 0;  // its share of the access log in the plain life
  size_t points = 0;   // of which the SMI can follow (bus accesses and fast-forwarded waits)
};

// One life of the campaign: the pad-70 event comes right after `access`.
struct InterleavingPoint {
  size_t phase = 0;    // ordinal of the phase
  std::string phaseName;
  std::string module;  // the module that made the access
  size_t access = 0;   // index in the phase's share of the log
  sim::Access after;   // that access, as the plain life made it
};

struct InterleavingPlan {
  std::vector<InterleavedPhase> phases;
  std::vector<InterleavingPoint> points;
};

// Runs the life once without any SMI of its own and lists, for every phase
// that writes the CMOS ports, the EC mailbox or the GPIO registers while
// BoardSmm is in SMRAM, a point after each access the SMI can follow.
// Processor operations (flags, cli/sti, rdtsc, pause) are no points: they
// change no device, and the board raises SMIs between bus accesses.
InterleavingPlan PlanInterleavings(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                                   const sim::Scenario& scenario);

// The serial order for one phase: the life with the pad-70 event raised
// right after the phase, and what it ends as. That is the right order for
// each kind of phase:
//  - BoardPei on an S3 resume: pad 70's enable is clear from power-on until
//    the arming stores it, so an earlier event only sets the pad's status and
//    its SMI comes with the enable store; after the phase it comes at once.
//  - BoardDxe's phases: the SMI runs between two accesses, as on hardware.
//  - SMI phases: an event inside SMM is held until the SMI ends (SMIs do not
//    nest), which is where the reference raises it; inside BoardSmm's own
//    pad-70 handler the pad's status is still set, and the dispatcher's
//    acknowledgement takes both events: one SMI fewer, the same end state.
struct SerialReference {
  size_t phase = 0;
  EndState state;
  LifeOutcome outcome;
  size_t smis = 0;
};

SerialReference RunSerialReference(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                                   const sim::Scenario& scenario, size_t phase);

// The life with the pad-70 event raised after the point's access, compared
// with the serial reference of its phase: every differing byte is a problem.
LifeOutcome RunInterleaving(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                            const sim::Scenario& scenario, const InterleavingPoint& point,
                            const SerialReference& reference);

// The same, running the point's serial reference first: two lives.
LifeOutcome RunInterleaving(const sim::BoardSetup& setup, const sim::ModulePaths& modules,
                            const sim::Scenario& scenario, const InterleavingPoint& point);

// Runs points of one plan, making each phase's reference once, when first needed.
class InterleavingRunner {
 public:
  InterleavingRunner(sim::BoardSetup setup, sim::ModulePaths modules, sim::Scenario scenario)
      : setup_(std::move(setup)), modules_(std::move(modules)), scenario_(std::move(scenario)) {}

  LifeOutcome run(const InterleavingPoint& point);
  const SerialReference& reference(size_t phase);

 private:
  sim::BoardSetup setup_;
  sim::ModulePaths modules_;
  sim::Scenario scenario_;
  std::map<size_t, SerialReference> references_;
};

}  // namespace campaign
