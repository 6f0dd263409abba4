// The PCH sideband register window at 0xFD000000: address = base | port << 16
// | offset. It holds the GPIO communities of the board's PCH family (pad
// ownership, pad configuration, SMI enable, and SMI status, which is
// write-one-to-clear) and the posting-flush register at 0xFDC73418. Other
// ports do not answer.
#pragma once

#include <array>
#include <map>
#include <span>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/gpio_layout.h"

namespace sim {

// A write that reached a GPIO SMI enable or status register.
struct GpioSmiWrite {
  uint64_t time;
  uint64_t address;  // of the 32-bit register
  bool status;       // status (write-one-to-clear) or enable
  uint32_t written;  // the written bytes in their register position
  uint32_t before;
  uint32_t after;
};

class SidebandWindow : public Device {
 public:
  static constexpr uint64_t kBase = 0xFD000000;
  static constexpr uint64_t kSize = 0x01000000;
  static constexpr uint64_t kFlushAddress = 0xFDC73418;

  SidebandWindow(const VirtualClock& clock, PchFamily family);

  // The GPIO registers lose their contents when the PCH core well powers down.
  void resetGpio();

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  PchFamily family() const { return family_; }
  static uint64_t Address(uint8_t port, uint16_t offset) { return kBase | uint64_t(port) << 16 | offset; }

  uint32_t register32(uint8_t port, uint16_t offset) const;
  // A GPIO community's whole window, as the simulator looks at it; empty where the port has none.
  std::span<const uint8_t> communityBytes(uint8_t port) const;
  void setRegister32(uint8_t port, uint16_t offset, uint32_t value);

  // Pad-level views of the registers.
  void setPadOwnership(GpioPadRef pad, uint8_t owner);
  void setPadInputLevel(GpioPadRef pad, bool high);
  // A pad event sets the pad's SMI status bit, as the hardware does.
  void raisePadEvent(GpioPadRef pad);
  bool padSmiStatus(GpioPadRef pad) const;
  bool padSmiEnable(GpioPadRef pad) const;
  // Pads whose SMI status and enable bits are both set.
  std::vector<GpioPadRef> pendingGpiSmis() const;

  uint64_t flushReads() const { return flushReads_; }
  const std::vector<GpioSmiWrite>& smiWrites() const { return smiWrites_; }

 private:
  using Community = std::array<uint8_t, 0x10000>;

  Community* community(uint8_t port);
  const Community* community(uint8_t port) const;
  bool isSmiStatusByte(uint8_t port, uint32_t offset) const;
  // The SMI register holding this byte: its offset and whether it is a status register.
  std::optional<std::pair<uint16_t, bool>> smiRegisterAt(uint8_t port, uint32_t offset) const;
  const GpioGroupLayout& group(GpioPadRef pad) const;
  void setPadBit(const GpioGroupLayout& g, uint16_t registerOffset, unsigned pad, bool on);

  const VirtualClock& clock_;
  PchFamily family_;
  std::map<uint8_t, Community> communities_;
  uint64_t flushReads_ = 0;
  std::vector<GpioSmiWrite> smiWrites_;
};

}  // namespace sim
