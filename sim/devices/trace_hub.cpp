/*
 * Turns each store's address into a master, a channel and an offset, logs it, and gathers it with
 * the other stores of its channel. A flag, or a header that arrives before the flag, closes the
 * message, which is then decoded and appended to the message list.
 */
#include "sim/devices/trace_hub.h"

namespace sim {

uint64_t TraceHub::read(uint64_t, unsigned) { return 0; }

void TraceHub::write(uint64_t address, unsigned width, uint64_t value) {
  if (!accepting()) {
    ++ignored_;
    return;
  }
  const uint64_t offset = address - kBase;
  TraceStore store;
  store.time = clock_.now();
  // For address 0xFE202048 the offset is 0x2048: master 32 + 1 = 33, channel 0x48 / 64 = 1,
  // channel offset 8.
  store.master = static_cast<uint16_t>(kFirstMaster + offset / kMasterSize);
  store.channel = static_cast<uint16_t>((offset % kMasterSize) / kChannelSize);
  store.offset = static_cast<uint8_t>(offset % kChannelSize);
  store.width = static_cast<uint8_t>(width);
  store.value = value;
  store.malformed = !TraceStoreAllowed(store.offset, width);
  stores_.push_back(store);

  const uint32_t key = uint32_t(store.master) << 16 | store.channel;
  const TraceUnit unit{store.time, store.offset, store.width, store.value};
  std::vector<TraceUnit>& units = open_[key];
  const bool header = unit.offset == kTraceTimestamped || unit.offset == kTraceMarkedTimestamped;
  if (header && !units.empty()) close(key, units);  // the message before it never got its flag
  units.push_back(unit);
  if (unit.offset == kTraceFlag) close(key, units);
}

void TraceHub::close(uint32_t key, std::vector<TraceUnit>& units) {
  messages_.push_back(DecodeTraceMessage(static_cast<uint16_t>(key >> 16), static_cast<uint16_t>(key), units));
  // Clearing comes after decoding because `units` is the channel's own open list.
  units.clear();
}

}  // namespace sim
