// Busy waits that cost no host time. Firmware waits by polling: reading the
// TSC and pausing until a deadline, or reading a status register until a
// device changes it. Charged one access at a time, a four-second delay is
// hundreds of millions of accesses. The watch sees every access a module
// makes and, once the module has gone round the same cycle of accesses
// without effect several times, it stops logging them one by one (one Repeat
// entry stands for them) and moves virtual time on at the end of each cycle:
//  - a cycle that reads the TSC: by a step that grows with the time already
//    waited (1/kStepDivisor of it), never past a device's next event, so the
//    wait ends at most about 0.1 % late;
//  - a cycle that reads no TSC: to where its read of a device comes right at
//    that device's next event, when there is one. A loop that polls what
//    nothing will change is bounded by its own count and keeps costing its
//    accesses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/access_log.h"
#include "sim/clock.h"

namespace sim {

class Bus;

class WaitWatch {
 public:
  static constexpr unsigned kMaxPeriod = 32;      // longest cycle recognised, in accesses
  static constexpr unsigned kSightings = 4;       // times a cycle is seen in a row before it counts as a wait
  static constexpr uint64_t kStepDivisor = 2048;  // a TSC wait moves on by this fraction of the time waited

  struct Stats {
    uint64_t runs = 0;               // waits fast-forwarded (Repeat entries made)
    uint64_t collapsedAccesses = 0;  // accesses that Repeat entries stand for
  };

  WaitWatch(VirtualClock& clock, AccessLog& log, const Bus& bus) : clock_(clock), log_(log), bus_(bus) {}
  WaitWatch(const WaitWatch&) = delete;
  WaitWatch& operator=(const WaitWatch&) = delete;

  // A module's access, made and charged already. `hasEffect` says whether
  // doing it again could change anything (see Device::accessHasEffect).
  // Logged, or counted into the running wait's Repeat entry.
  void record(const Access& access, bool hasEffect);
  // Called once the access's after-access hooks have run: at the end of a
  // cycle, moves time on. An SMI raised by a hook has interrupted the wait by
  // then, so it comes exactly when it was due.
  void finishAccess();

  // Ends the running wait and forgets what came before: the flow of accesses
  // was interrupted (an SMI, a module started).
  void interrupt() { forget(); }

  // Off, every access is logged one by one and time is never moved.
  void setEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  const Stats& stats() const { return stats_; }

 private:
  // What makes two accesses the same step of a cycle; the value of a TSC read
  // does not count.
  struct Signature {
    uint64_t address = 0;
    uint64_t value = 0;
    ModuleId module = 0;
    AccessKind kind = AccessKind::IoRead;
    uint8_t width = 0;
    bool operator==(const Signature&) const = default;
  };
  // A register the cycle reads, and how long into the cycle it is read.
  struct PolledRead {
    bool io;
    uint64_t address;
    uint64_t offset;
  };
  struct Run {
    unsigned period = 1;
    bool hasEntry = false;    // its Repeat entry is in the log (made by the first access counted into it)
    unsigned position = 0;    // accesses into the current cycle
    uint64_t start = 0;       // when the first access counted into it began
    uint64_t cycleStart = 0;  // when the current cycle began
    bool readsTsc = false;
    std::vector<PolledRead> polled;  // the bus reads of the last cycle counted in
    uint64_t counted = 0;            // accesses counted into it
    // Per position in the cycle, bit p-1: the access there equals the one p
    // accesses earlier. Once the whole window lies inside the run, the match
    // counts follow from these, and are brought up to date only when the
    // run ends (`pending` accesses are not in them yet).
    std::array<uint32_t, kMaxPeriod> matches{};
    uint64_t pending = 0;
  };

  static Signature SignatureOf(const Access& access);
  const Signature& before(unsigned distance) const { return recent_[(seen_ - distance) % kMaxPeriod]; }
  void forget();
  void remember(const Signature& signature);
  // remember() for an access that continues the run: its match counts wait.
  void rememberInRun(const Signature& signature);
  // Brings the match counts up to date with the run's pending accesses.
  void applyPending();
  void logOne(const Access& access);
  void establishIfCycling();
  void countIntoRun(const Access& access);
  std::optional<uint64_t> nextPolledEvent(uint64_t now) const;

  VirtualClock& clock_;
  AccessLog& log_;
  const Bus& bus_;
  bool enabled_ = true;
  Stats stats_;

  std::array<Signature, kMaxPeriod> recent_{};  // the last accesses seen, as a ring
  uint64_t seen_ = 0;                           // accesses seen since the watch last forgot
  // matched_[p]: how many accesses in a row matched the one p positions earlier.
  std::array<uint64_t, kMaxPeriod + 1> matched_{};
  std::optional<Run> run_;
  bool cycleEnded_ = false;  // the last access recorded ended a cycle of the run
  // Where the last access left the log and the clock; anything else means
  // someone else wrote the log or moved time, and the wait is over.
  size_t expectedLogSize_ = 0;
  uint64_t expectedTime_ = 0;
};

}  // namespace sim
