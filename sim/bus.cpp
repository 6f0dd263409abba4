/*
 * Routes simulated port and memory accesses to the device mapped at the address, and keeps timing,
 * logging and hooks in one fixed order around them. A module's read or write checks the width,
 * notes the time, asks the device about side effects, performs the access, charges the clock and
 * ends in finish, which records it and runs the hooks. peek and poke share the lookup and the
 * masking but leave clock, record and hooks alone. The event queries pass on only times later than
 * the one given.
 */
#include "sim/bus.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace sim {

namespace {

void CheckWidth(unsigned width) {
  if (width != 1 && width != 2 && width != 4 && width != 8) {
    throw std::invalid_argument(fmt::format("access width {} is not 1, 2, 4 or 8", width));
  }
}

CostClass CostOf(Space space) { return space == Space::Io ? CostClass::PortIo : CostClass::Mmio; }

}  // namespace

void Bus::map(Space space, uint64_t first, uint64_t last, Device& device, std::string name) {
  if (last < first) throw std::invalid_argument("empty range for " + name);
  for (const Mapping& m : mappings_) {
    // Both ends are inclusive, so ranges that share one address collide: 0x64-0x6F against a
    // mapped 0x60-0x64 is refused and reported at max(0x64, 0x60) = 0x64.
    if (m.space == space && first <= m.last && m.first <= last) {
      throw std::invalid_argument(fmt::format("{} overlaps {} at {:#x}", name, m.name, std::max(first, m.first)));
    }
  }
  // Only the device's address is kept, so the device must outlive its mapping or be unmapped
  // first.
  mappings_.push_back({space, first, last, &device, std::move(name)});
}

void Bus::unmap(const Device& device) {
  std::erase_if(mappings_, [&](const Mapping& m) { return m.device == &device; });
}

// Ranges in one space never overlap, so the first match is the only one. Only the starting address
// is looked up; the width plays no part.
Device* Bus::find(Space space, uint64_t address) const {
  for (const Mapping& m : mappings_) {
    if (m.space == space && address >= m.first && address <= m.last) return m.device;
  }
  return nullptr;
}

std::string Bus::deviceName(Space space, uint64_t address) const {
  for (const Mapping& m : mappings_) {
    if (m.space == space && address >= m.first && address <= m.last) return m.name;
  }
  return "";
}

uint64_t Bus::peek(Space space, unsigned width, uint64_t address) {
  CheckWidth(width);
  Device* device = find(space, address);
  // The mask cuts a device's answer to the width: 0x12345 read with width 2 gives 0x2345, and an
  // unmapped address gives 0xFFFF.
  return device != nullptr ? device->read(address, width) & AllOnes(width) : AllOnes(width);
}

void Bus::poke(Space space, unsigned width, uint64_t address, uint64_t value) {
  CheckWidth(width);
  if (Device* device = find(space, address)) device->write(address, width, value & AllOnes(width));
}

// Where nothing answers, reads and writes are both quiet: nothing can change.
uint64_t Bus::read(ModuleId module, Space space, unsigned width, uint64_t address) {
  CheckWidth(width);
  const uint64_t time = clock_.now();
  Device* device = find(space, address);
  // Asked before the read, because a read that pops or clears may change the state the answer
  // depends on.
  const bool hasEffect = device != nullptr && device->accessHasEffect(address, width, false);
  const uint64_t value = device != nullptr ? device->read(address, width) & AllOnes(width) : AllOnes(width);
  // Charged even where nothing answers. The record keeps the time from before the charge, while
  // hooks see the clock after it.
  clock_.charge(CostOf(space));
  finish({time, address, value, module, space == Space::Io ? AccessKind::IoRead : AccessKind::MemRead,
          static_cast<uint8_t>(width)},
         hasEffect);
  return value;
}

void Bus::write(ModuleId module, Space space, unsigned width, uint64_t address, uint64_t value) {
  CheckWidth(width);
  const uint64_t time = clock_.now();
  // Masked first, so that the device and the record get the same value.
  value &= AllOnes(width);
  Device* device = find(space, address);
  const bool hasEffect = device != nullptr && device->accessHasEffect(address, width, true);
  if (device != nullptr) device->write(address, width, value);
  clock_.charge(CostOf(space));
  finish({time, address, value, module, space == Space::Io ? AccessKind::IoWrite : AccessKind::MemWrite,
          static_cast<uint8_t>(width)},
         hasEffect);
}

std::optional<uint64_t> Bus::nextDeviceEvent(uint64_t now) const {
  std::optional<uint64_t> next;
  for (const Mapping& m : mappings_) {
    const auto event = m.device->nextEvent(now);
    // With now = 100 and events at 90, 250 and 180, the result is 180: 90 is past and 180 beats
    // 250.
    if (event && *event > now && (!next || *event < *next)) next = event;
  }
  return next;
}

std::optional<uint64_t> Bus::nextEventAt(Space space, uint64_t address, uint64_t now) const {
  const Device* device = find(space, address);
  if (device == nullptr) return std::nullopt;
  const auto event = device->nextEvent(now);
  return event && *event > now ? event : std::nullopt;
}

int Bus::addEventSource(EventSource source) {
  sources_.emplace_back(nextSourceId_, std::move(source));
  return nextSourceId_++;
}

void Bus::removeEventSource(int id) {
  std::erase_if(sources_, [id](const auto& entry) { return entry.first == id; });
}

std::optional<uint64_t> Bus::nextSourceEvent(uint64_t now) const {
  std::optional<uint64_t> next;
  for (const auto& [id, source] : sources_) {
    const auto event = source(now);
    if (event && *event > now && (!next || *event < *next)) next = event;
  }
  return next;
}

int Bus::addAfterAccess(Hook hook) {
  // finish may be iterating over hooks_, and growing the vector could invalidate its iterators.
  if (runningHooks_) throw std::logic_error("a bus hook may not add hooks");
  hooks_.emplace_back(nextHookId_, std::move(hook));
  return nextHookId_++;
}

void Bus::removeAfterAccess(int id) {
  if (runningHooks_) throw std::logic_error("a bus hook may not remove hooks");
  std::erase_if(hooks_, [id](const auto& entry) { return entry.first == id; });
}

void Bus::finish(const Access& access, bool hasEffect) {
  watch_.record(access, hasEffect);
  // Hooks run in place: none may change the list while they run (checked above).
  // They may make accesses of their own (an SMI handler), which run the hooks again.
  const bool outermost = !runningHooks_;
  runningHooks_ = true;
  try {
    for (const auto& [id, hook] : hooks_) hook(access);
    if (testHook_) testHook_(access);
  } catch (...) {
    // Only the outermost call clears the flag. If a nested access cleared it, the hooks still to
    // run in the outer loop could change the list under it.
    if (outermost) runningHooks_ = false;
    throw;
  }
  if (outermost) runningHooks_ = false;
  watch_.finishAccess();
}

}  // namespace sim
