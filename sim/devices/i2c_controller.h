// The PCH serial-IO I2C controller 1 at PCI 0:21:1, a DesignWare-style I2C
// master: its configuration function and its 4 KiB register window at BAR0.
// Written bytes and read commands go through a 64-entry TX FIFO onto a
// simulated bus with I2cTargets on it; received bytes come back through a
// 64-entry RX FIFO. Each address or data byte takes 9 bit times, a STOP one,
// at the bit time the programmed speed gives. Time is lazy, as in the EC
// model: the bus is brought up to the clock on every access.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/i2c_target.h"
#include "sim/devices/pci_config.h"

namespace sim {

enum class I2cPresence : uint8_t {
  Present,       // configuration function and registers
  ConfigHidden,  // the function is hidden from PCI (reads all ones); the registers still decode at the BAR
  Absent,        // neither
};

enum class I2cFault : uint8_t {
  None,
  EnableStatusNeverSets,    // the controller never comes out of disable
  EnableStatusNeverClears,  // disabling stops the bus but the status keeps saying enabled
};

struct I2cControllerConfig {
  I2cPresence presence = I2cPresence::Present;
  uint16_t vendorId = 0x8086;
  uint16_t deviceId = 0x9D61;  // an LP-family serial-IO I2C id
  uint64_t bar = 0xFE022000;   // 0: unassigned, the registers decode nowhere
  I2cFault fault = I2cFault::None;
  // The controller's input clock (ic_clk): the serial-IO clock of this PCH
  // family. SCL takes (HCNT + spike length + 7) + (LCNT + 1) of its cycles.
  uint64_t inputClockHz = 120'000'000;
  // The interrupt mask (0x30) as earlier firmware left it; 0x8FF is its reset
  // value, transmit abort unmasked. The masked status (0x2C) shows only what
  // it lets through; the raw status (0x34) shows everything.
  uint32_t interruptMask = 0x8FF;
  uint64_t enableDelayNs = 2'000;  // from a write of the enable bit to the enable status following it
};

// One transfer, START to STOP, repeated STARTs included.
struct I2cTransfer {
  uint16_t address = 0;
  std::vector<uint8_t> written;  // every byte put on the bus, a refused last one included
  std::vector<uint8_t> read;
  bool acknowledged = false;  // every address phase was acknowledged
  // Data bytes the master was given for this transfer and never put on the
  // bus: the one refused with its address, those the abort flushed from the
  // TX FIFO and those pushed while the abort stayed latched (read commands
  // not counted).
  std::vector<uint8_t> unsent;
  uint64_t sclHz = 0;  // the bus speed at the START
  bool aborted = false;
  uint32_t abortSource = 0;  // the TX abort source bits of the abort
  uint64_t start = 0;
  uint64_t end = 0;  // the end of the STOP
  bool stopped = false;
};

class I2cController : public Device {
 public:
  static constexpr uint8_t kPciDevice = 21;
  static constexpr uint8_t kPciFunction = 1;
  static constexpr uint64_t kWindowSize = 0x1000;
  static constexpr size_t kFifoDepth = 64;

  // Register offsets.
  static constexpr uint32_t kControl = 0x00;
  static constexpr uint32_t kTargetAddress = 0x04;
  static constexpr uint32_t kSlaveAddress = 0x08;
  static constexpr uint32_t kDataCommand = 0x10;
  static constexpr uint32_t kSsSclHigh = 0x14;
  static constexpr uint32_t kSsSclLow = 0x18;
  static constexpr uint32_t kFsSclHigh = 0x1C;
  static constexpr uint32_t kFsSclLow = 0x20;
  static constexpr uint32_t kInterruptStatus = 0x2C;
  static constexpr uint32_t kInterruptMask = 0x30;
  static constexpr uint32_t kRawInterruptStatus = 0x34;
  static constexpr uint32_t kRxThreshold = 0x38;
  static constexpr uint32_t kTxThreshold = 0x3C;
  static constexpr uint32_t kClearAll = 0x40;
  static constexpr uint32_t kClearTxAbort = 0x54;
  static constexpr uint32_t kClearLast = 0x68;
  static constexpr uint32_t kEnable = 0x6C;
  static constexpr uint32_t kStatus = 0x70;
  static constexpr uint32_t kTxLevel = 0x74;
  static constexpr uint32_t kRxLevel = 0x78;
  static constexpr uint32_t kSdaHold = 0x7C;
  static constexpr uint32_t kTxAbortSource = 0x80;
  static constexpr uint32_t kEnableStatus = 0x9C;
  static constexpr uint32_t kComponentParameters = 0xF4;
  static constexpr uint32_t kComponentVersion = 0xF8;
  static constexpr uint32_t kComponentType = 0xFC;

  // Data/command bits.
  static constexpr uint32_t kCommandRead = 1u << 8;
  static constexpr uint32_t kCommandStop = 1u << 9;
  static constexpr uint32_t kCommandRestart = 1u << 10;

  // Interrupt bits (raw status 0x34; the masked status 0x2C is raw AND mask 0x30).
  static constexpr uint32_t kIntRxUnder = 1u << 0;
  static constexpr uint32_t kIntRxOver = 1u << 1;
  static constexpr uint32_t kIntRxFull = 1u << 2;
  static constexpr uint32_t kIntTxOver = 1u << 3;
  static constexpr uint32_t kIntTxEmpty = 1u << 4;
  static constexpr uint32_t kIntTxAbort = 1u << 6;
  static constexpr uint32_t kIntActivity = 1u << 8;
  static constexpr uint32_t kIntStopDetected = 1u << 9;
  static constexpr uint32_t kIntStartDetected = 1u << 10;

  // Status bits.
  static constexpr uint32_t kStatusActivity = 1u << 0;
  static constexpr uint32_t kStatusTxNotFull = 1u << 1;
  static constexpr uint32_t kStatusTxEmpty = 1u << 2;
  static constexpr uint32_t kStatusRxNotEmpty = 1u << 3;
  static constexpr uint32_t kStatusRxFull = 1u << 4;
  static constexpr uint32_t kStatusMasterActivity = 1u << 5;

  // TX abort sources.
  static constexpr uint32_t kAbort7BitAddressNoAck = 1u << 0;
  static constexpr uint32_t kAbort10BitAddressNoAck = 1u << 1;
  static constexpr uint32_t kAbortDataNoAck = 1u << 3;

  I2cController(const VirtualClock& clock, I2cControllerConfig config);

  // Puts the configuration function into `pci` and maps the register window
  // on `bus`, as far as the presence and the BAR say.
  void attach(Bus& bus, PciConfigSpace& pci);
  // Takes the configuration function and the register window off again.
  void detach(Bus& bus, PciConfigSpace& pci);
  // A controller changed while the board was off: the new configuration and
  // every register at its reset value. Targets and the transfer record stay.
  void powerOn(const I2cControllerConfig& config);
  // A target on the bus at a 7-bit address.
  void connect(uint8_t address, I2cTarget& target);

  // Registers are 32 bits wide; an access is split into the registers it
  // covers, and a narrower write writes the whole register with the missing
  // bytes as zero (the controller decodes registers, not byte lanes).
  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;
  // The next end of a byte, address or STOP on the bus, or change of the
  // enable status.
  std::optional<uint64_t> nextEvent(uint64_t now) const override;
  // Reads of the data register (pops the RX FIFO) and of the clear registers.
  bool accessHasEffect(uint64_t address, unsigned width, bool write) const override;

  const I2cControllerConfig& config() const { return config_; }
  uint64_t base() const { return base_; }
  // Views at the clock's time.
  bool enableStatus() {
    catchUp();
    return enableStatus_;
  }
  const std::vector<I2cTransfer>& transfers() {
    catchUp();
    return transfers_;
  }

 private:
  enum class PhaseKind : uint8_t { Address, Data, Stop };
  struct Phase {
    PhaseKind kind;
    uint64_t end;
  };
  struct EnableChange {
    bool status;
    uint64_t at;
  };

  uint32_t readRegister(uint32_t offset);
  void writeRegister(uint32_t offset, uint32_t value);
  uint32_t rawInterrupts() const;
  uint32_t status() const;
  uint32_t clearInterrupts(uint32_t bits);
  void pushCommand(uint32_t value);
  void writeEnable(bool enable);
  void finishDisable(uint64_t at);

  // The bus.
  void catchUp() { advanceTo(clock_.now()); }
  void advanceTo(uint64_t time);
  std::optional<uint64_t> nextScheduled() const;
  void startWork();
  void startPhase(PhaseKind kind);
  void finishPhase();
  void abort(uint32_t source);
  bool active() const { return phase_.has_value() || inTransfer_; }
  uint64_t bitTicks(unsigned bits) const;
 public:
  // SCL frequency the selected speed's counts give, in Hz (rounded down).
  uint64_t sclHz() const;
  // Fixed parts of the SCL period, in input clock cycles: the high phase
  // takes HCNT + spike length + 7, the low phase LCNT + 1. The spike
  // suppression length is its reset value; nothing here programs it.
  static constexpr uint32_t kSpikeLength = 5;
  static constexpr uint32_t kHighOverhead = kSpikeLength + 7;
  static constexpr uint32_t kLowOverhead = 1;

 private:
  uint64_t sclCycles() const;
  bool tenBitAddressing() const { return (control_ & (1u << 4)) != 0; }
  I2cTarget* addressedTarget() const;
  I2cTransfer* openTransfer();

  const VirtualClock& clock_;
  I2cControllerConfig config_;
  uint64_t base_ = 0;
  std::map<uint8_t, I2cTarget*> targets_;

  // Registers and bus state, all set by powerOn.
  uint32_t control_ = 0;
  uint32_t targetAddress_ = 0;
  uint32_t slaveAddress_ = 0;
  uint32_t ssHigh_ = 0, ssLow_ = 0, fsHigh_ = 0, fsLow_ = 0;
  uint32_t interruptMask_ = 0;
  uint32_t rxThreshold_ = 0;
  uint32_t txThreshold_ = 0;
  uint32_t sdaHold_ = 0;
  uint32_t latched_ = 0;      // interrupt bits that stay until cleared
  uint32_t abortSource_ = 0;  // bits 22..0 of the TX abort source
  uint32_t flushed_ = 0;      // commands flushed by aborts since the last clear
  bool enableBit_ = false;
  bool enableStatus_ = false;
  std::optional<EnableChange> enableChange_;

  std::deque<uint32_t> tx_;
  std::deque<uint8_t> rx_;
  uint64_t busTime_ = 0;  // the time the bus has been brought up to
  std::optional<Phase> phase_;
  std::optional<uint32_t> current_;  // the command being carried out
  bool currentAddressed_ = false;    // its address phase is done
  bool inTransfer_ = false;          // between a START and its STOP
  bool segmentRead_ = false;         // direction since the last (repeated) START
  I2cTarget* selected_ = nullptr;    // the target that acknowledged this transfer
  std::vector<I2cTransfer> transfers_;
  // The transfer whose abort is latched: what is pushed until the abort is
  // cleared is flushed on its account.
  std::optional<size_t> abortedTransfer_;
};

}  // namespace sim
