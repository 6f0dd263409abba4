#include "sim/devices/pit.h"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

uint32_t FromBcd(uint16_t value) {
  return (value >> 12 & 0xF) * 1000u + (value >> 8 & 0xF) * 100u + (value >> 4 & 0xF) * 10u + (value & 0xF);
}

uint16_t ToBcd(uint32_t value) {
  return static_cast<uint16_t>((value / 1000 % 10) << 12 | (value / 100 % 10) << 8 | (value / 10 % 10) << 4 |
                               value % 10);
}

}  // namespace

// --- one counter -----------------------------------------------------------
//
// A run starts with the clock that loads the count register into the
// counting element; d_ counts the clocks since, and OUT and the element
// follow from d_ and the mode:
//   mode 0, 1  OUT high from terminal count (d = n) on;
//   mode 4, 5  OUT low for the one clock of terminal count;
//   mode 2     OUT low for the last clock of every period of n clocks;
//   mode 3     OUT high for the first (n + 1) / 2 clocks of every period of n,
//              the element counting down by two in each half.
// Modes 0, 2, 3 and 4 count only while the gate is high; modes 1 and 5 start
// on a rising gate (the trigger). A rising gate reloads modes 2 and 3, and a
// low gate holds their OUT high.

unsigned PitCounter::mode() const {
  const unsigned m = (control_ >> 1) & 7;
  return m >= 6 ? m - 4 : m;  // 6 and 7 are modes 2 and 3
}

uint32_t PitCounter::initialCount() const {
  const uint32_t value = bcd() ? FromBcd(countRegister_) % 10000 : countRegister_;
  return value == 0 ? modulus() : value;  // 0 is the largest count
}

uint32_t PitCounter::element() const {
  if (run_ != Run::Counting) return stoppedElement_;
  const uint32_t m = modulus();
  switch (mode()) {
    case 2: return static_cast<uint32_t>((n_ - d_ % n_) % m);
    case 3: {
      const uint64_t p = d_ % n_;
      const uint64_t inHalf = p < halfPeriod() ? p : p - halfPeriod();
      const uint64_t start = (n_ & 1) != 0 ? n_ - 1 : n_;  // odd counts run from n - 1
      return static_cast<uint32_t>((start - 2 * inHalf) % m);
    }
    default: return static_cast<uint32_t>((n_ + m - d_ % m) % m);  // counts on past terminal count
  }
}

uint16_t PitCounter::count() const {
  const uint32_t value = element();
  return bcd() ? ToBcd(value) : static_cast<uint16_t>(value);
}

bool PitCounter::countingEnabled() const { return mode() == 1 || mode() == 5 || gate_; }

bool PitCounter::out() const {
  if (outputHeld_) return *outputHeld_;
  const unsigned m = mode();
  if ((m == 2 || m == 3) && !gate_) return true;
  if (run_ != Run::Counting) return stoppedOut_;
  switch (m) {
    case 0:
    case 1: return d_ >= n_;
    case 4:
    case 5: return d_ != n_;
    case 2: return d_ % n_ != n_ - 1;
    default: return d_ % n_ < halfPeriod();
  }
}

uint8_t PitCounter::status() const {
  return static_cast<uint8_t>((out() ? 0x80 : 0) | (nullCount_ ? 0x40 : 0) | control_);
}

void PitCounter::stop() {
  if (run_ == Run::Counting) {
    stoppedOut_ = out();
    stoppedElement_ = element();
  }
  run_ = Run::Stopped;
}

void PitCounter::load() {
  n_ = initialCount();
  d_ = 0;
  run_ = Run::Counting;
  nullCount_ = false;
  newCountAtReload_ = false;
}

void PitCounter::program(uint8_t control) {
  stop();
  control_ = control & 0x3F;
  haveCount_ = false;
  writeHighNext_ = false;
  readHighNext_ = false;
  nullCount_ = true;
  newCountAtReload_ = false;
  latchedCount_.reset();
  latchedStatus_.reset();
  stoppedOut_ = mode() != 0;  // a control word drops OUT in mode 0, raises it in the others
}

void PitCounter::preset(uint8_t control, uint16_t count) {
  program(control);
  writeByte(static_cast<uint8_t>(readWrite() == 2 ? count >> 8 : count));
  if (readWrite() == 3) writeByte(static_cast<uint8_t>(count >> 8));
  if (run_ == Run::LoadPending) load();
  completedCount_.reset();
}

void PitCounter::writeByte(uint8_t value) {
  switch (readWrite()) {
    case 0: return;  // never programmed
    case 1: countRegister_ = value; break;
    case 2: countRegister_ = static_cast<uint16_t>(value << 8); break;
    default:
      if (!writeHighNext_) {
        countRegister_ = static_cast<uint16_t>((countRegister_ & 0xFF00) | value);
        writeHighNext_ = true;
        nullCount_ = true;
        if (mode() == 0) {  // the first byte of a count stops mode 0 and drops OUT at once
          stop();
          stoppedOut_ = false;
        }
        return;
      }
      countRegister_ = static_cast<uint16_t>((countRegister_ & 0x00FF) | value << 8);
      writeHighNext_ = false;
      break;
  }
  nullCount_ = true;
  countWritten();
}

void PitCounter::countWritten() {
  completedCount_ = countRegister_;
  haveCount_ = true;
  switch (mode()) {
    case 0:
      stop();
      stoppedOut_ = false;
      run_ = Run::LoadPending;
      break;
    case 4:
      stop();
      run_ = Run::LoadPending;
      break;
    case 1:
    case 5: break;  // taken at the next trigger
    default:        // modes 2 and 3 finish the running period first
      if (run_ == Run::Counting) {
        newCountAtReload_ = true;
      } else {
        run_ = Run::LoadPending;
      }
      break;
  }
}

void PitCounter::setGate(bool high) {
  if (high == gate_) return;
  const unsigned m = mode();
  if (high && haveCount_ && m != 0 && m != 4) {  // a trigger: load again on the next clock
    stop();
    run_ = Run::LoadPending;
  }
  gate_ = high;
}

std::optional<uint16_t> PitCounter::takeCompletedCount() {
  const auto count = completedCount_;
  completedCount_.reset();
  return count;
}

void PitCounter::latchCount() {
  if (!latchedCount_) latchedCount_ = count();  // a second latch before reading is ignored
}

void PitCounter::latchStatus() {
  if (!latchedStatus_) latchedStatus_ = status();
}

uint8_t PitCounter::readByte() {
  if (latchedStatus_) {  // a latched status comes out before a latched count
    const uint8_t value = *latchedStatus_;
    latchedStatus_.reset();
    return value;
  }
  const uint16_t value = latchedCount_ ? *latchedCount_ : count();
  bool lastByte = true;
  uint8_t result = static_cast<uint8_t>(value);
  if (readWrite() == 2) {
    result = static_cast<uint8_t>(value >> 8);
  } else if (readWrite() == 3) {
    if (readHighNext_) result = static_cast<uint8_t>(value >> 8);
    lastByte = readHighNext_;
    readHighNext_ = !readHighNext_;
  }
  if (lastByte) latchedCount_.reset();
  return result;
}

uint64_t PitCounter::clocksToReload() const {
  const uint64_t p = d_ % n_;
  if (mode() == 3 && p < halfPeriod()) return halfPeriod() - p;
  return n_ - p;
}

void PitCounter::reloadWithNewCount() {
  const bool endOfHighHalf = mode() == 3 && d_ % n_ < halfPeriod();
  n_ = initialCount();
  d_ = endOfHighHalf ? halfPeriod() : 0;  // mode 3 goes on with the low half of the new count
  nullCount_ = false;
  newCountAtReload_ = false;
}

void PitCounter::advance(uint64_t clocks) {
  while (clocks > 0) {
    if (run_ == Run::LoadPending) {  // this clock loads and does not count
      load();
      --clocks;
      continue;
    }
    if (run_ != Run::Counting || !countingEnabled()) return;
    if (newCountAtReload_) {
      const uint64_t toReload = clocksToReload();
      if (clocks < toReload) {
        d_ += clocks;
        return;
      }
      d_ += toReload - 1;  // the reloading clock itself starts the new run
      clocks -= toReload;
      reloadWithNewCount();
      continue;
    }
    d_ += clocks;
    if (mode() == 2 || mode() == 3) d_ %= n_;  // periodic: keep only the phase
    return;
  }
}

std::optional<uint64_t> PitCounter::clocksToOutputChange() const {
  if (outputHeld_) return std::nullopt;
  if (run_ == Run::LoadPending) {
    PitCounter next = *this;
    next.advance(1);
    if (next.out() != out()) return 1;
    const auto rest = next.clocksToOutputChange();
    return rest ? std::optional<uint64_t>(*rest + 1) : std::nullopt;
  }
  if (run_ != Run::Counting || !countingEnabled()) return std::nullopt;
  switch (mode()) {
    case 0:
    case 1:
      if (d_ < n_) return n_ - d_;
      return std::nullopt;
    case 4:
    case 5:
      if (d_ < n_) return n_ - d_;
      if (d_ == n_) return 1;
      return std::nullopt;
    case 2: {
      if (n_ == 1) return std::nullopt;  // a count of 1 is not allowed here; OUT just stays low
      const uint64_t p = d_ % n_;
      return p < n_ - 1 ? n_ - 1 - p : 1;
    }
    default: {
      if (n_ == 1) return std::nullopt;  // not allowed either; OUT stays high
      const uint64_t p = d_ % n_;
      return p < halfPeriod() ? halfPeriod() - p : n_ - p;
    }
  }
}

// --- the device --------------------------------------------------------------

PitFault PitFaultNamed(const std::string& name) {
  if (name == "none") return PitFault::None;
  if (name == "output-never-rises") return PitFault::OutputNeverRises;
  if (name == "output-stuck-high") return PitFault::OutputStuckHigh;
  if (name == "port61-all-ones") return PitFault::Port61ReadsAllOnes;
  if (name == "smi-in-window") return PitFault::SmiInWindow;
  throw std::invalid_argument("unknown PIT fault '" + name + "'");
}

PitDevice::PitDevice(const VirtualClock& clock, PitConfig config)
    : clock_(clock), config_(config), clocksDone_(clockIndexAt(clock.now())) {
  counters_[2].setGate((port61_ & 1) != 0);
  counters_[2].preset(config.counter2Control & 0x3F, config.counter2Count);
  setFault(config.fault);
}

void PitDevice::setFault(PitFault fault) {
  catchUp();
  config_.fault = fault;
  counters_[2].setOutputHeld(fault == PitFault::OutputNeverRises  ? std::optional<bool>(false)
                             : fault == PitFault::OutputStuckHigh ? std::optional<bool>(true)
                                                                  : std::nullopt);
}

// Input clock edges are counted exactly: edge k falls at the first TSC tick at
// or after k * tscHz / 1193182.
uint64_t PitDevice::clockIndexAt(uint64_t time) const {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(time) * kInputHz / clock_.tscHz());
}

uint64_t PitDevice::timeOfClock(uint64_t index) const {
  const auto scaled = static_cast<unsigned __int128>(index) * clock_.tscHz();
  return static_cast<uint64_t>((scaled + kInputHz - 1) / kInputHz);
}

void PitDevice::catchUp() {
  const uint64_t index = clockIndexAt(clock_.now());
  if (index <= clocksDone_) return;
  for (PitCounter& counter : counters_) counter.advance(index - clocksDone_);
  clocksDone_ = index;
}

bool PitDevice::out2() {
  catchUp();
  return counters_[2].out();
}

uint8_t PitDevice::port61() {
  catchUp();
  // Bit 4, the refresh toggle, is not modelled and reads 0, as do the error
  // status bits 6 and 7.
  return static_cast<uint8_t>(port61_ | (counters_[2].out() ? kPort61Out2 : 0));
}

uint8_t PitDevice::readPort(uint64_t port) {
  if (port == kPort61) {
    if (port61ReadsSinceCount_) ++*port61ReadsSinceCount_;
    if (config_.fault == PitFault::Port61ReadsAllOnes) return 0xFF;
    return port61();
  }
  if (port >= kFirstCounterPort && port < kControlPort) return counters_[port - kFirstCounterPort].readByte();
  return 0xFF;  // the control register is write-only: nothing drives a read
}

void PitDevice::writeControl(uint8_t value) {
  controlWrites_.push_back({clock_.now(), value});
  const unsigned select = value >> 6;
  if (select == 3) {  // read-back: bit 5 clear latches counts, bit 4 clear latches status
    for (unsigned i = 0; i < 3; ++i) {
      if ((value & (2u << i)) == 0) continue;
      if ((value & 0x20) == 0) counters_[i].latchCount();
      if ((value & 0x10) == 0) counters_[i].latchStatus();
    }
  } else if ((value & 0x30) == 0) {
    counters_[select].latchCount();
  } else {
    counters_[select].program(value & 0x3F);
  }
}

void PitDevice::writePort(uint64_t port, uint8_t value) {
  if (port == kPort61) {
    port61_ = value & 0x0F;  // bits 0-3 are writable; bit 0 is the gate of counter 2
    counters_[2].setGate((value & 1) != 0);
  } else if (port == kControlPort) {
    writeControl(value);
  } else if (port >= kFirstCounterPort && port < kControlPort) {
    PitCounter& counter = counters_[port - kFirstCounterPort];
    counter.writeByte(value);
    if (const auto count = counter.takeCompletedCount()) {
      countWrites_.push_back({clock_.now(), static_cast<uint8_t>(port - kFirstCounterPort), *count});
      if (port - kFirstCounterPort == 2) {
        port61ReadsSinceCount_ = ((counter.status() >> 1) & 7) == 0 ? std::optional<uint64_t>(0) : std::nullopt;
      }
    }
  }
}

uint64_t PitDevice::read(uint64_t address, unsigned width) {
  catchUp();
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= uint64_t(readPort(address + i)) << (8 * i);
  return value;
}

void PitDevice::write(uint64_t address, unsigned width, uint64_t value) {
  catchUp();
  for (unsigned i = 0; i < width; ++i) writePort(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

std::optional<uint64_t> PitDevice::nextEvent(uint64_t now) const {
  const uint64_t index = std::max(clockIndexAt(now), clocksDone_);
  PitCounter counter = counters_[2];
  counter.advance(index - clocksDone_);
  const auto clocks = counter.clocksToOutputChange();
  if (!clocks) return std::nullopt;
  return timeOfClock(index + *clocks);
}

bool PitDevice::accessHasEffect(uint64_t address, unsigned width, bool write) const {
  if (write) return true;
  return address < kControlPort && address + width > kFirstCounterPort;
}

}  // namespace sim
