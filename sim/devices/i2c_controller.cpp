#include "sim/devices/i2c_controller.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {

// Reset values. This controller is built for fast mode at most, so a speed
// field of 0 or 3 (high speed) reads back as 2 (fast), as the IP does.
constexpr uint32_t kControlReset = 0x7D;  // master, fast, 10-bit addressing, restart enable, slave disabled
constexpr uint32_t kControlWritable = 0x7FF;
constexpr uint32_t kAddressReset = 0x055;
constexpr uint32_t kSsHighReset = 0x0190;
constexpr uint32_t kSsLowReset = 0x01D6;
constexpr uint32_t kFsHighReset = 0x003C;
constexpr uint32_t kFsLowReset = 0x0082;
constexpr uint32_t kInterruptMaskWritable = 0xFFF;
constexpr uint32_t kSdaHoldReset = 0x0001;
// The IP's shortest SCL high and low counts; smaller values act as these.
constexpr uint32_t kMinHighCount = 6;
constexpr uint32_t kMinLowCount = 8;

constexpr uint32_t kMasterMode = 1u << 0;
constexpr uint32_t kSpeedShift = 1;
constexpr uint32_t kSpeedStandard = 1;
constexpr uint32_t kSpeedFast = 2;
constexpr uint32_t kRestartEnable = 1u << 5;

// Depths of 64, fast mode at most, 32-bit registers.
constexpr uint32_t kComponentParametersValue = 0x003F3F8A;
constexpr uint32_t kComponentVersionValue = 0x3132302A;
constexpr uint32_t kComponentTypeValue = 0x44570140;

constexpr uint32_t kClearableInterrupts = 0xFEB;  // all but the two FIFO level bits

// The individual clear registers 0x44..0x68, in order.
constexpr uint32_t kClearBits[] = {
    1u << 0,   // rx under
    1u << 1,   // rx over
    1u << 3,   // tx over
    1u << 5,   // read request
    1u << 6,   // tx abort
    1u << 7,   // rx done
    1u << 8,   // activity
    1u << 9,   // stop detected
    1u << 10,  // start detected
    1u << 11,  // general call
};

bool IsClearRegister(uint32_t offset) {
  return offset >= I2cController::kClearAll && offset <= I2cController::kClearLast;
}

}  // namespace

I2cController::I2cController(const VirtualClock& clock, I2cControllerConfig config) : clock_(clock) { powerOn(config); }

void I2cController::powerOn(const I2cControllerConfig& config) {
  if (config.inputClockHz == 0) throw std::invalid_argument("I2C input clock must be above 0");
  if (I2cTransfer* transfer = openTransfer()) {  // power went while the transfer was on the bus
    transfer->end = clock_.now();
    transfer->stopped = true;
  }
  config_ = config;
  control_ = kControlReset;
  targetAddress_ = kAddressReset;
  slaveAddress_ = kAddressReset;
  ssHigh_ = kSsHighReset;
  ssLow_ = kSsLowReset;
  fsHigh_ = kFsHighReset;
  fsLow_ = kFsLowReset;
  interruptMask_ = config.interruptMask & kInterruptMaskWritable;
  rxThreshold_ = 0;
  txThreshold_ = 0;
  sdaHold_ = kSdaHoldReset;
  latched_ = 0;
  abortSource_ = 0;
  flushed_ = 0;
  enableBit_ = false;
  enableStatus_ = false;
  enableChange_.reset();
  tx_.clear();
  rx_.clear();
  busTime_ = clock_.now();
  phase_.reset();
  current_.reset();
  currentAddressed_ = false;
  inTransfer_ = false;
  segmentRead_ = false;
  selected_ = nullptr;
  abortedTransfer_.reset();
}

void I2cController::attach(Bus& bus, PciConfigSpace& pci) {
  const uint64_t base = config_.bar & ~(kWindowSize - 1);
  if (config_.presence == I2cPresence::Present) {
    PciConfigSpace::Config& function = pci.addFunction(0, kPciDevice, kPciFunction, config_.vendorId, config_.deviceId);
    StoreLittleEndian(&function[0x04], 2, 0x0006);    // memory decode and bus master, as earlier firmware left them
    function[0x08] = 0x21;                            // revision
    StoreLittleEndian(&function[0x09], 3, 0x0C8000);  // serial bus controller, other
    StoreLittleEndian(&function[0x10], 4, (base & 0xFFFFFFFF) | 0x4);  // 64-bit memory BAR
    StoreLittleEndian(&function[0x14], 4, base >> 32);
  }
  if (config_.presence != I2cPresence::Absent && base != 0) {
    base_ = base;
    bus.map(Space::Memory, base_, base_ + kWindowSize - 1, *this, "i2c1");
  }
}

void I2cController::detach(Bus& bus, PciConfigSpace& pci) {
  if (config_.presence == I2cPresence::Present) pci.removeFunction(0, kPciDevice, kPciFunction);
  bus.unmap(*this);
  base_ = 0;
}

void I2cController::connect(uint8_t address, I2cTarget& target) {
  if (address > 0x7F) throw std::invalid_argument(fmt::format("I2C address {:#x} is not a 7-bit address", address));
  if (!targets_.emplace(address, &target).second) {
    throw std::invalid_argument(fmt::format("two I2C targets at address {:#04x}", address));
  }
}

// --- registers ---------------------------------------------------------------

uint32_t I2cController::rawInterrupts() const {
  uint32_t raw = latched_;
  if (rx_.size() > rxThreshold_) raw |= kIntRxFull;
  if (enableBit_ && tx_.size() <= txThreshold_) raw |= kIntTxEmpty;
  return raw;
}

uint32_t I2cController::status() const {
  uint32_t value = 0;
  if (active()) value |= kStatusActivity | kStatusMasterActivity;
  if (tx_.size() < kFifoDepth) value |= kStatusTxNotFull;
  if (tx_.empty()) value |= kStatusTxEmpty;
  if (!rx_.empty()) value |= kStatusRxNotEmpty;
  if (rx_.size() == kFifoDepth) value |= kStatusRxFull;
  return value;
}

// Reading a clear register returns 1 if one of its bits was set.
uint32_t I2cController::clearInterrupts(uint32_t bits) {
  if (active()) bits &= ~kIntActivity;  // activity stays while the bus is busy
  const bool wasSet = (latched_ & bits) != 0;
  latched_ &= ~bits;
  if ((bits & kIntTxAbort) != 0) {
    abortSource_ = 0;
    flushed_ = 0;
    abortedTransfer_.reset();
  }
  return wasSet ? 1 : 0;
}

uint32_t I2cController::readRegister(uint32_t offset) {
  if (IsClearRegister(offset)) {
    if (offset == kClearAll) return clearInterrupts(kClearableInterrupts);
    const uint32_t index = (offset - kClearAll) / 4 - 1;
    return index < std::size(kClearBits) ? clearInterrupts(kClearBits[index]) : 0;
  }
  switch (offset) {
    case kControl: return control_;
    case kTargetAddress: return targetAddress_;
    case kSlaveAddress: return slaveAddress_;
    case kDataCommand: {
      if (rx_.empty()) {
        latched_ |= kIntRxUnder;
        return 0;
      }
      const uint8_t byte = rx_.front();
      rx_.pop_front();
      return byte;
    }
    case kSsSclHigh: return ssHigh_;
    case kSsSclLow: return ssLow_;
    case kFsSclHigh: return fsHigh_;
    case kFsSclLow: return fsLow_;
    case kInterruptStatus: return rawInterrupts() & interruptMask_;
    case kInterruptMask: return interruptMask_;
    case kRawInterruptStatus: return rawInterrupts();
    case kRxThreshold: return rxThreshold_;
    case kTxThreshold: return txThreshold_;
    case kEnable: return enableBit_ ? 1 : 0;
    case kStatus: return status();
    case kTxLevel: return static_cast<uint32_t>(tx_.size());
    case kRxLevel: return static_cast<uint32_t>(rx_.size());
    case kSdaHold: return sdaHold_;
    case kTxAbortSource: return abortSource_ | std::min<uint32_t>(flushed_, 0x1FF) << 23;
    case kEnableStatus: return enableStatus_ ? 1 : 0;
    case kComponentParameters: return kComponentParametersValue;
    case kComponentVersion: return kComponentVersionValue;
    case kComponentType: return kComponentTypeValue;
    default: return 0;
  }
}

void I2cController::writeRegister(uint32_t offset, uint32_t value) {
  // Addressing and timing take writes only while the controller is disabled.
  const bool disabled = !enableBit_;
  switch (offset) {
    case kControl:
      if (disabled) {
        const uint32_t speed = (value >> kSpeedShift) & 3;
        control_ = value & kControlWritable;
        if (speed == 0 || speed == 3) control_ = (control_ & ~(3u << kSpeedShift)) | kSpeedFast << kSpeedShift;
      }
      break;
    case kTargetAddress:
      if (disabled) targetAddress_ = value & 0x1FFF;
      break;
    case kSlaveAddress:
      if (disabled) slaveAddress_ = value & 0x3FF;
      break;
    case kDataCommand: pushCommand(value); break;
    case kSsSclHigh:
      if (disabled) ssHigh_ = value & 0xFFFF;
      break;
    case kSsSclLow:
      if (disabled) ssLow_ = value & 0xFFFF;
      break;
    case kFsSclHigh:
      if (disabled) fsHigh_ = value & 0xFFFF;
      break;
    case kFsSclLow:
      if (disabled) fsLow_ = value & 0xFFFF;
      break;
    case kSdaHold:
      if (disabled) sdaHold_ = value & 0xFFFFFF;
      break;
    case kInterruptMask: interruptMask_ = value & kInterruptMaskWritable; break;
    case kRxThreshold: rxThreshold_ = std::min<uint32_t>(value & 0xFF, kFifoDepth - 1); break;
    case kTxThreshold: txThreshold_ = std::min<uint32_t>(value & 0xFF, kFifoDepth - 1); break;
    case kEnable: writeEnable((value & 1) != 0); break;  // the abort bit (1) is not modelled
    default: break;
  }
}

void I2cController::pushCommand(uint32_t value) {
  if (!enableBit_) return;  // the FIFOs are held empty while disabled
  if ((latched_ & kIntTxAbort) != 0) {
    ++flushed_;  // after an abort the FIFO takes nothing until the abort is cleared
    if (abortedTransfer_ && (value & kCommandRead) == 0) {
      transfers_[*abortedTransfer_].unsent.push_back(static_cast<uint8_t>(value));
    }
    return;
  }
  if (tx_.size() >= kFifoDepth) {
    latched_ |= kIntTxOver;
    return;
  }
  tx_.push_back(value & 0x7FF);
}

void I2cController::writeEnable(bool enable) {
  if (enable == enableBit_) return;
  enableBit_ = enable;
  if (enable) {
    if (config_.fault != I2cFault::EnableStatusNeverSets) {
      enableChange_ = EnableChange{true, busTime_ + clock_.ticksFromNanoseconds(config_.enableDelayNs)};
    }
    return;
  }
  // Disabling waits for the bus: the byte on it finishes, then a STOP.
  if (!active()) finishDisable(busTime_);
}

void I2cController::finishDisable(uint64_t at) {
  tx_.clear();
  rx_.clear();
  current_.reset();
  if (config_.fault == I2cFault::EnableStatusNeverClears) {
    enableChange_.reset();
    return;
  }
  enableChange_ = EnableChange{false, at + clock_.ticksFromNanoseconds(config_.enableDelayNs)};
}

uint64_t I2cController::read(uint64_t address, unsigned width) {
  catchUp();
  const uint64_t offset = address - base_;
  uint64_t value = 0;
  for (uint64_t reg = offset & ~uint64_t(3); reg < offset + width; reg += 4) {
    const uint64_t bits = readRegister(static_cast<uint32_t>(reg));
    for (uint64_t byte = std::max(reg, offset); byte < std::min(reg + 4, offset + width); ++byte) {
      value |= (bits >> (8 * (byte - reg)) & 0xFF) << (8 * (byte - offset));
    }
  }
  return value;
}

void I2cController::write(uint64_t address, unsigned width, uint64_t value) {
  catchUp();
  const uint64_t offset = address - base_;
  for (uint64_t reg = offset & ~uint64_t(3); reg < offset + width; reg += 4) {
    uint32_t bits = 0;
    for (uint64_t byte = std::max(reg, offset); byte < std::min(reg + 4, offset + width); ++byte) {
      bits |= static_cast<uint32_t>(value >> (8 * (byte - offset)) & 0xFF) << (8 * (byte - reg));
    }
    writeRegister(static_cast<uint32_t>(reg), bits);
  }
  catchUp();  // a command or enable takes effect now, not at the next access
}

bool I2cController::accessHasEffect(uint64_t address, unsigned width, bool write) const {
  if (write) return true;
  const uint64_t offset = address - base_;
  for (uint64_t reg = offset & ~uint64_t(3); reg < offset + width; reg += 4) {
    if (reg == kDataCommand || IsClearRegister(static_cast<uint32_t>(reg))) return true;
  }
  return false;
}

// --- the bus -----------------------------------------------------------------

// One SCL period in input clock cycles, from the counts of the speed the
// control register selects: each speed has its own pair, and the other
// pair plays no part.
uint64_t I2cController::sclCycles() const {
  const bool standard = ((control_ >> kSpeedShift) & 3) == kSpeedStandard;
  const uint64_t high = std::max(standard ? ssHigh_ : fsHigh_, kMinHighCount);
  const uint64_t low = std::max(standard ? ssLow_ : fsLow_, kMinLowCount);
  return high + kHighOverhead + low + kLowOverhead;
}

uint64_t I2cController::sclHz() const { return config_.inputClockHz / sclCycles(); }

uint64_t I2cController::bitTicks(unsigned bits) const {
  const auto cycles = static_cast<unsigned __int128>(bits) * sclCycles() * clock_.tscHz();
  return std::max<uint64_t>(1, static_cast<uint64_t>((cycles + config_.inputClockHz - 1) / config_.inputClockHz));
}

I2cTarget* I2cController::addressedTarget() const {
  if (tenBitAddressing()) return nullptr;  // the targets here answer 7-bit addresses only
  const auto it = targets_.find(static_cast<uint8_t>(targetAddress_ & 0x7F));
  return it == targets_.end() ? nullptr : it->second;
}

I2cTransfer* I2cController::openTransfer() {
  if (transfers_.empty() || transfers_.back().stopped) return nullptr;
  return &transfers_.back();
}

std::optional<uint64_t> I2cController::nextScheduled() const {
  std::optional<uint64_t> next;
  if (phase_) next = phase_->end;
  if (enableChange_ && (!next || enableChange_->at < *next)) next = enableChange_->at;
  return next;
}

void I2cController::advanceTo(uint64_t time) {
  for (;;) {
    startWork();
    const auto next = nextScheduled();
    if (!next || *next > time) break;
    busTime_ = *next;
    if (phase_ && phase_->end == *next) {
      finishPhase();
    } else {
      enableStatus_ = enableChange_->status;
      enableChange_.reset();
    }
  }
  busTime_ = std::max(busTime_, time);
}

std::optional<uint64_t> I2cController::nextEvent(uint64_t now) const {
  // Bringing the bus up to `now` is what the next access does anyway; it is
  // no change anyone could observe.
  const_cast<I2cController*>(this)->advanceTo(now);
  return nextScheduled();
}

// What the master does next from an idle moment, if anything.
void I2cController::startWork() {
  if (phase_) return;
  if (inTransfer_ && !enableBit_) {  // disabling ends a held transfer
    startPhase(PhaseKind::Stop);
    return;
  }
  if (!enableStatus_ || !enableBit_ || (control_ & kMasterMode) == 0) return;
  if (!current_) {
    if (tx_.empty()) return;  // a transfer without STOP holds the bus meanwhile
    current_ = tx_.front();
    tx_.pop_front();
    currentAddressed_ = false;
  }
  const bool read = (*current_ & kCommandRead) != 0;
  if (!inTransfer_) {
    segmentRead_ = read;
    startPhase(PhaseKind::Address);
  } else if (!currentAddressed_ && (read != segmentRead_ || (*current_ & kCommandRestart) != 0)) {
    if ((control_ & kRestartEnable) != 0) {
      segmentRead_ = read;
      startPhase(PhaseKind::Address);
    } else {
      startPhase(PhaseKind::Stop);  // without repeated starts: STOP, then a new START
    }
  } else {
    startPhase(PhaseKind::Data);
  }
}

void I2cController::startPhase(PhaseKind kind) {
  if (kind == PhaseKind::Address && !inTransfer_) {
    inTransfer_ = true;
    latched_ |= kIntStartDetected | kIntActivity;
    I2cTransfer transfer;
    transfer.address = static_cast<uint16_t>(targetAddress_ & (tenBitAddressing() ? 0x3FF : 0x7F));
    transfer.acknowledged = true;
    transfer.sclHz = sclHz();
    transfer.start = busTime_;
    transfers_.push_back(std::move(transfer));
  } else if (kind == PhaseKind::Address) {
    latched_ |= kIntStartDetected;
  }
  phase_ = Phase{kind, busTime_ + bitTicks(kind == PhaseKind::Stop ? 1 : 9)};
}

void I2cController::finishPhase() {
  const PhaseKind kind = phase_->kind;
  phase_.reset();
  I2cTransfer* transfer = openTransfer();
  switch (kind) {
    case PhaseKind::Address: {
      I2cTarget* target = addressedTarget();
      if (target == nullptr || !target->addressed(segmentRead_, sclHz())) {
        transfer->acknowledged = false;
        abort(tenBitAddressing() ? kAbort10BitAddressNoAck : kAbort7BitAddressNoAck);
        return;
      }
      selected_ = target;
      currentAddressed_ = true;
      if (!enableBit_) {  // disabling: the address was the last byte
        current_.reset();
        startPhase(PhaseKind::Stop);
      }
      return;
    }
    case PhaseKind::Data: {
      const uint32_t command = *current_;
      current_.reset();
      if ((command & kCommandRead) != 0) {
        const uint8_t byte = selected_->readByte();
        transfer->read.push_back(byte);
        if (rx_.size() < kFifoDepth) {
          rx_.push_back(byte);
        } else {
          latched_ |= kIntRxOver;  // the byte is lost
        }
      } else {
        const auto byte = static_cast<uint8_t>(command);
        transfer->written.push_back(byte);
        if (!selected_->writeByte(byte)) {
          abort(kAbortDataNoAck);
          return;
        }
      }
      if ((command & kCommandStop) != 0 || !enableBit_) startPhase(PhaseKind::Stop);
      return;
    }
    case PhaseKind::Stop:
      if (selected_ != nullptr) selected_->stop();
      selected_ = nullptr;
      inTransfer_ = false;
      latched_ |= kIntStopDetected;
      transfer->end = busTime_;
      transfer->stopped = true;
      if (!enableBit_) finishDisable(busTime_);
      return;
  }
}

// A refused address or byte: the TX FIFO is flushed and the master stops.
void I2cController::abort(uint32_t source) {
  latched_ |= kIntTxAbort;
  abortSource_ |= source;
  flushed_ += static_cast<uint32_t>(tx_.size());
  if (I2cTransfer* transfer = openTransfer()) {
    transfer->aborted = true;
    transfer->abortSource |= source;
    // The command on the bus when a target refused its address never went out either.
    if (current_ && !currentAddressed_ && (*current_ & kCommandRead) == 0) {
      transfer->unsent.push_back(static_cast<uint8_t>(*current_));
    }
    for (const uint32_t command : tx_) {
      if ((command & kCommandRead) == 0) transfer->unsent.push_back(static_cast<uint8_t>(command));
    }
    abortedTransfer_ = transfers_.size() - 1;
  }
  tx_.clear();
  current_.reset();
  startPhase(PhaseKind::Stop);
}

}  // namespace sim
