// Simple legacy ports: the post-code port pair 0x80/0x81, which captures every
// code written (each write has effect: it is a new code), and the delay port
// 0xED, which absorbs writes.
#pragma once

#include <vector>

#include "sim/bus.h"

namespace sim {

struct PostCode {
  uint64_t time;
  uint16_t port;
  uint8_t width;
  uint16_t value;
};

class PostCodePort : public Device {
 public:
  static constexpr uint16_t kFirstPort = 0x80;
  static constexpr uint16_t kLastPort = 0x81;

  explicit PostCodePort(const VirtualClock& clock) : clock_(clock) {}

  // Reads return the last byte latched at the port, as a post-code display does.
  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  const std::vector<PostCode>& codes() const { return codes_; }

 private:
  const VirtualClock& clock_;
  uint8_t latch_[2] = {0xFF, 0xFF};
  std::vector<PostCode> codes_;
};

class DelayPort : public Device {
 public:
  static constexpr uint16_t kPort = 0xED;
  uint64_t read(uint64_t, unsigned width) override { return AllOnes(width); }
  void write(uint64_t, unsigned, uint64_t) override { ++writes_; }
  // Nothing reads what was written: a delay write inside a busy wait changes nothing.
  bool accessHasEffect(uint64_t, unsigned, bool) const override { return false; }
  uint64_t writes() const { return writes_; }

 private:
  uint64_t writes_ = 0;
};

}  // namespace sim
