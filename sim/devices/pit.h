// The legacy 8254 interval timer at ports 0x40-0x43, and port 0x61, whose
// bit 0 drives the gate of counter 2 and whose bit 5 shows that counter's
// output (OUT2). The counters count at 1.193182 MHz of virtual time. Counters
// 0 and 1 have their gates tied high and outputs that lead nowhere the
// firmware can see; they are kept so that programming and reading them back
// behaves. Time is lazy, as in the EC model: the counters are brought up to
// the clock on every access.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim {

// One 8254 counter, advanced in whole input clocks.
class PitCounter {
 public:
  // Control word bits 5..0 (read/write mode, mode, BCD); read/write mode 0 is
  // the latch command and does not come here.
  void program(uint8_t control);
  // Power-on: as if `control` and `count` had been written long ago and the
  // count already loaded.
  void preset(uint8_t control, uint16_t count);
  void writeByte(uint8_t value);
  uint8_t readByte();
  void latchCount();
  void latchStatus();
  void setGate(bool high);
  void advance(uint64_t clocks);
  // Wiring fault: the output pin stays at a level whatever the counter does
  // (nullopt: it follows the counter).
  void setOutputHeld(std::optional<bool> level) { outputHeld_ = level; }

  bool out() const;
  uint8_t status() const;
  // The counting element as it would be read (BCD when counting in BCD).
  uint16_t count() const;
  bool gate() const { return gate_; }
  // A full count has just been written (for records), cleared on reading.
  std::optional<uint16_t> takeCompletedCount();
  // Input clocks until OUT changes by itself, if it will.
  std::optional<uint64_t> clocksToOutputChange() const;

 private:
  enum class Run : uint8_t { Stopped, LoadPending, Counting };

  unsigned mode() const;
  unsigned readWrite() const { return (control_ >> 4) & 3; }
  bool bcd() const { return (control_ & 1) != 0; }
  uint32_t modulus() const { return bcd() ? 10000 : 65536; }
  uint32_t initialCount() const;                        // the count register as a number of clocks, 1..modulus
  uint32_t element() const;                             // the counting element as a number, 0..modulus-1
  uint64_t halfPeriod() const { return (n_ + 1) / 2; }  // mode 3: clocks with OUT high
  bool countingEnabled() const;
  void load();
  void stop();  // the counting element holds its value
  void countWritten();
  uint64_t clocksToReload() const;
  void reloadWithNewCount();

  uint8_t control_ = 0;
  uint16_t countRegister_ = 0;
  bool haveCount_ = false;  // a full count was written since the control word
  bool writeHighNext_ = false;
  bool readHighNext_ = false;
  bool nullCount_ = true;
  bool gate_ = true;
  std::optional<bool> outputHeld_;
  Run run_ = Run::Stopped;
  bool stoppedOut_ = false;        // OUT while not counting
  uint32_t stoppedElement_ = 0;    // the counting element while not counting
  uint32_t n_ = 1;                 // the count of the current run, 1..modulus
  uint64_t d_ = 0;                 // clocks counted since the load
  bool newCountAtReload_ = false;  // modes 2 and 3 take a new count at the next reload
  std::optional<uint16_t> latchedCount_;
  std::optional<uint8_t> latchedStatus_;
  std::optional<uint16_t> completedCount_;
};

enum class PitFault : uint8_t {
  None,
  OutputNeverRises,   // OUT2 stays low whatever counter 2 does
  OutputStuckHigh,    // OUT2 is high already and stays so, whatever counter 2 does
  Port61ReadsAllOnes, // reads of port 0x61 give 0xFF (nothing drives them); writes still reach the gate
  // Counter 2 is sound, but an SMI of firmware outside these modules takes
  // the processor away inside each measurement window: at the second read
  // of port 0x61 after a count is loaded in mode 0 (the first read after the
  // count is often a discarded one), for smiMicroseconds.
  SmiInWindow,
};

// The fault of a name in board files and scenarios ("none",
// "output-never-rises", "output-stuck-high", "port61-all-ones",
// "smi-in-window"); std::invalid_argument for another.
PitFault PitFaultNamed(const std::string& name);

struct PitConfig {
  // Counter 2 as the previous firmware left it for the speaker: its last
  // control word and the count loaded (status 0x36: low then high byte, mode 3, binary).
  uint8_t counter2Control = 0xB6;
  uint16_t counter2Count = 0x0500;
  PitFault fault = PitFault::None;
  uint64_t smiMicroseconds = 10'000;  // how long the SMI of SmiInWindow keeps the processor
};

struct PitControlWrite {
  uint64_t time;
  uint8_t value;
};

// A complete count written to a counter (both bytes in low-then-high mode).
struct PitCountWrite {
  uint64_t time;
  uint8_t counter;
  uint16_t count;
};

class PitDevice : public Device {
 public:
  static constexpr uint16_t kFirstCounterPort = 0x40;
  static constexpr uint16_t kControlPort = 0x43;
  static constexpr uint16_t kPort61 = 0x61;
  static constexpr uint64_t kInputHz = 1'193'182;
  static constexpr uint8_t kPort61Out2 = 0x20;

  PitDevice(const VirtualClock& clock, PitConfig config);

  // Byte-wide ports; a wider access covers the following ports.
  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;
  // When OUT2, the only output the firmware sees without a command, changes.
  std::optional<uint64_t> nextEvent(uint64_t now) const override;
  // Reads of the counter ports have an effect: they consume latches or turn
  // the byte flip-flop, and the count itself moves every input clock, which
  // nextEvent does not report.
  bool accessHasEffect(uint64_t address, unsigned width, bool write) const override;

  const PitConfig& config() const { return config_; }
  // A fault that appears (or goes) while the board is off.
  void setFault(PitFault fault);
  // The SMI length of SmiInWindow, changed while the board is off.
  void setSmiMicroseconds(uint64_t us) { config_.smiMicroseconds = us; }
  // Views at the clock's time.
  bool out2();
  uint8_t port61();
  PitCounter& counter(unsigned index) {
    catchUp();
    return counters_[index];
  }
  const std::vector<PitControlWrite>& controlWrites() const { return controlWrites_; }
  // Reads of port 0x61 since counter 2 last had a full count written in
  // mode 0 (none: not since power-on or another mode).
  std::optional<uint64_t> port61ReadsSinceOneShotCount() const { return port61ReadsSinceCount_; }
  const std::vector<PitCountWrite>& countWrites() const { return countWrites_; }

 private:
  uint64_t clockIndexAt(uint64_t time) const;
  uint64_t timeOfClock(uint64_t index) const;
  void catchUp();
  uint8_t readPort(uint64_t port);
  void writePort(uint64_t port, uint8_t value);
  void writeControl(uint8_t value);

  const VirtualClock& clock_;
  PitConfig config_;
  PitCounter counters_[3];
  uint8_t port61_ = 0;   // bits 3..0 as written
  std::optional<uint64_t> port61ReadsSinceCount_;
  uint64_t clocksDone_;  // input clocks the counters have been advanced through
  std::vector<PitControlWrite> controlWrites_;
  std::vector<PitCountWrite> countWrites_;
};

}  // namespace sim
