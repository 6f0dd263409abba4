// A touchpad that speaks HID over I2C: a write message starts with a 16-bit
// register number (low byte first) that sets the register pointer; a read
// (after a repeated or a new START) returns the register's bytes from the
// start — the 30-byte HID descriptor for the descriptor register, zeros for
// any other. Every write message is recorded with all its bytes. On a bus
// faster than it follows it acknowledges nothing.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "sim/devices/i2c_target.h"

namespace sim {

using HidDescriptor = std::array<uint8_t, 30>;

// A plausible descriptor: wHIDDescLength 30, bcdVersion 1.00, the report
// descriptor, input, output, command and data registers following the
// descriptor register, vendor id at bytes 20-21, product id at 22-23,
// version at 24-25, four reserved bytes.
HidDescriptor MakeHidDescriptor(uint16_t vendorId, uint16_t productId, uint16_t descriptorRegister = 0x0001,
                                uint16_t versionId = 0x0100);

// The descriptor register a touchpad at this I2C address answers unless
// told otherwise: this board's 0x2C footprint takes a part with 0x0020, the
// others parts with 0x0001. Board files and scenario steps share the rule.
constexpr uint16_t DefaultDescriptorRegister(uint8_t address) { return address == 0x2C ? 0x0020 : 0x0001; }

enum class TouchpadFitting : uint8_t {
  Fitted,
  Absent,       // not fitted on this unit: its address goes unanswered
  RefusesData,  // answers its address but acknowledges no byte written to it
};

struct HidTouchpadConfig {
  uint8_t address = 0x15;
  uint16_t descriptorRegister = 0x0001;
  HidDescriptor descriptor{};
  TouchpadFitting fitting = TouchpadFitting::Fitted;
  // The fastest SCL it follows (fast mode); on a faster bus it misses its
  // own address and does not acknowledge.
  uint64_t maxSclHz = 400'000;
};

class HidTouchpad : public I2cTarget {
 public:
  explicit HidTouchpad(HidTouchpadConfig config) : config_(config) {}

  bool addressed(bool read, uint64_t sclHz) override;
  bool writeByte(uint8_t byte) override;
  uint8_t readByte() override;
  void stop() override;

  const HidTouchpadConfig& config() const { return config_; }
  uint16_t registerPointer() const { return register_; }
  // Every write message, all its bytes, the register number included.
  const std::vector<std::vector<uint8_t>>& writes() const { return writes_; }
  // Bytes sent to the master.
  uint64_t bytesRead() const { return bytesRead_; }

 private:
  HidTouchpadConfig config_;
  uint16_t register_ = 0;
  bool writing_ = false;
  size_t readIndex_ = 0;
  uint64_t bytesRead_ = 0;
  std::vector<std::vector<uint8_t>> writes_;
};

}  // namespace sim
