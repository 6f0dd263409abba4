// Virtual time of the simulated board, counted in TSC ticks. Every access
// costs a fixed time from one table, converted at the board's TSC frequency.
#pragma once

#include <cstdint>

namespace sim {

inline constexpr uint64_t kDefaultTscHz = 2'000'000'000;

enum class CostClass : uint8_t { PortIo, Mmio, ReadTsc, Pause, CpuState };

// Nanoseconds per access: port I/O crosses the slow legacy path, uncached
// MMIO a posted fabric round trip, instructions that stay in the core cost a
// few nanoseconds.
struct CostTable {
  uint32_t portIoNs = 1000;
  uint32_t mmioNs = 250;
  uint32_t readTscNs = 8;
  uint32_t pauseNs = 5;
  uint32_t cpuStateNs = 1;
};

class VirtualClock {
 public:
  explicit VirtualClock(uint64_t tscHz = kDefaultTscHz, CostTable costs = {});

  uint64_t now() const { return now_; }
  uint64_t tscHz() const { return tscHz_; }
  void advance(uint64_t ticks) { now_ += ticks; }
  // Moves time on over a busy wait without charging its accesses; counted
  // apart, so that a report can tell how much time passed that way.
  void skip(uint64_t ticks) {
    now_ += ticks;
    skipped_ += ticks;
  }
  uint64_t skippedTicks() const { return skipped_; }
  void charge(CostClass cost) { now_ += costTicks_[static_cast<int>(cost)]; }
  uint64_t costTicks(CostClass cost) const { return costTicks_[static_cast<int>(cost)]; }

  uint64_t ticksFromNanoseconds(uint64_t ns) const;
  uint64_t nanosecondsFromTicks(uint64_t ticks) const;

 private:
  uint64_t tscHz_;
  uint64_t now_ = 0;
  uint64_t skipped_ = 0;
  uint64_t costTicks_[5];
};

}  // namespace sim
