// The trace hub's software-trace window at 0xFE200000-0xFE3FFFFF: 8 KiB per
// master from master 32 on, 64 bytes per channel. Reads return zero (the
// window is there); stores are recorded in order and, per channel, gathered
// into messages that are decoded when their flag arrives. While the PMC's
// trace-hub disable bit is set the hub takes no stores at all.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/pmc.h"
#include "sim/devices/trace_decoder.h"

namespace sim {

struct TraceHubConfig {
  bool on = true;  // off: the window is not mapped and reads all ones
};

// Every store the hub accepted.
struct TraceStore {
  uint64_t time = 0;
  uint16_t master = 0;
  uint16_t channel = 0;
  uint8_t offset = 0;
  uint8_t width = 0;  // bytes
  uint64_t value = 0;
  bool malformed = false;  // a width the channel does not take at that offset
};

class TraceHub : public Device {
 public:
  static constexpr uint64_t kBase = 0xFE200000;
  static constexpr uint64_t kLast = 0xFE3FFFFF;
  static constexpr uint16_t kFirstMaster = 32;
  static constexpr uint64_t kMasterSize = 8192;
  static constexpr uint64_t kChannelSize = 64;

  // `pmc` is the board's PMC whose disable bit gates the hub; null when the
  // board has none.
  TraceHub(const VirtualClock& clock, const Pmc* pmc) : clock_(clock), pmc_(pmc) {}

  static uint64_t ChannelAddress(uint16_t master, uint16_t channel) {
    return kBase + (uint64_t(master) - kFirstMaster) * kMasterSize + uint64_t(channel) * kChannelSize;
  }

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  bool accepting() const { return pmc_ == nullptr || !pmc_->traceHubDisabled(); }
  const std::vector<TraceStore>& stores() const { return stores_; }
  // Stores dropped while the PMC kept the hub disabled.
  uint64_t ignoredStores() const { return ignored_; }
  // Messages in the order they ended (flag, or cut short by a new header).
  const std::vector<DecodedTraceMessage>& messages() const { return messages_; }

 private:
  void close(uint32_t key, std::vector<TraceUnit>& units);

  const VirtualClock& clock_;
  const Pmc* pmc_;
  std::vector<TraceStore> stores_;
  uint64_t ignored_ = 0;
  std::map<uint32_t, std::vector<TraceUnit>> open_;  // master << 16 | channel: stores since the header
  std::vector<DecodedTraceMessage> messages_;
};

}  // namespace sim
