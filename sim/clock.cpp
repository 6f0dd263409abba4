/*
 * Converts between nanoseconds and ticks, and turns the cost table into ticks once, at
 * construction, so that charging an access is a plain addition.
 */
#include "sim/clock.h"

#include <stdexcept>

namespace sim {

VirtualClock::VirtualClock(uint64_t tscHz, CostTable costs) : tscHz_(tscHz) {
  if (tscHz == 0) throw std::invalid_argument("TSC frequency must be above 0");
  // The order must match CostClass, whose values index costTicks_.
  const uint32_t ns[] = {costs.portIoNs, costs.mmioNs, costs.readTscNs, costs.pauseNs, costs.cpuStateNs};
  for (int i = 0; i < 5; ++i) costTicks_[i] = ticksFromNanoseconds(ns[i]);
}

uint64_t VirtualClock::ticksFromNanoseconds(uint64_t ns) const {
  // The 128-bit product cannot overflow; the division rounds down, so 1 ns at 1.5 GHz is 1 tick.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * tscHz_ / 1'000'000'000u);
}

uint64_t VirtualClock::nanosecondsFromTicks(uint64_t ticks) const {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1'000'000'000u / tscHz_);
}

}  // namespace sim
