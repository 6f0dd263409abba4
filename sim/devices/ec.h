// The embedded controller behind its two-port mailbox: 0x25D takes commands
// and returns the status (IBF bit 1, OBF bit 0), 0x25C takes data bytes and
// returns answers. The EC takes each byte a configurable latency after it was
// written; answers to RAM reads appear the same latency later. 64 KiB of EC
// RAM are reached with commands 0x80 (read) and 0x81 (write); every command
// is recorded with its data bytes.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "sim/bus.h"

namespace sim {

enum class EcFault : uint8_t {
  None,
  IbfStuck,     // takes no byte after the first: IBF never clears again
  ObfNeverSet,  // takes bytes but never produces an answer
};

struct EcConfig {
  uint64_t latencyTicks = 0;
  EcFault fault = EcFault::None;
  uint8_t extraStatusBits = 0;  // status bits other than IBF/OBF the EC also reports
};

// A read of the data port after a command, until the next command: the
// answer the EC had ready, or the stale latch when it had none (OBF clear).
struct EcDataRead {
  uint64_t time;
  uint8_t value;
  bool answered;
};

// Times are those of the writes that carried the bytes.
struct EcCommandRecord {
  uint64_t time;
  uint8_t command;
  std::vector<uint8_t> data;
  std::vector<EcDataRead> reads = {};
};

struct EcRamWrite {
  uint64_t time;
  uint16_t address;
  uint8_t before;
  uint8_t after;
};

class EcDevice : public Device {
 public:
  static constexpr uint16_t kDataPort = 0x25C;
  static constexpr uint16_t kCommandPort = 0x25D;
  static constexpr uint8_t kStatusObf = 0x01;
  static constexpr uint8_t kStatusIbf = 0x02;
  static constexpr size_t kKeptReads = 16;  // data-port reads kept per command

  EcDevice(const VirtualClock& clock, EcConfig config) : clock_(clock), config_(config) {}

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;
  // When IBF clears or OBF sets next; never with a fault that stops it.
  std::optional<uint64_t> nextEvent(uint64_t now) const override;
  // A data-port read takes the answer; every write hands the EC a byte.
  bool accessHasEffect(uint64_t address, unsigned width, bool write) const override;

  // The views below first let the EC take what its latency allows by now, as
  // the real EC does without being polled.
  uint8_t ram(uint16_t address) {
    catchUp();
    return ram_[address];
  }
  void setRam(uint16_t address, uint8_t value) { ram_[address] = value; }
  const EcConfig& config() const { return config_; }
  // When the EC will have taken the byte it still holds, if it ever will.
  std::optional<uint64_t> busyUntil() const;
  void setConfig(const EcConfig& config) { config_ = config; }

  const std::vector<EcCommandRecord>& commands() {
    catchUp();
    return commands_;
  }
  const std::vector<EcRamWrite>& ramWrites() {
    catchUp();
    return ramWrites_;
  }
  // Bytes written while IBF was still set: a mailbox protocol violation.
  uint32_t overruns() const { return overruns_; }
  // Data bytes that arrived with no command to belong to.
  uint32_t strayData() const { return strayData_; }

 private:
  struct Input {
    bool isCommand;
    uint8_t byte;
    uint64_t writtenAt;
    uint64_t takenAt;
  };
  struct Answer {
    uint8_t value;
    uint64_t readyAt;
  };

  void catchUp();
  void take(const Input& input);
  bool completesRamRead(const Input& input) const;
  bool inputFull() const;
  bool outputFull() const;

  const VirtualClock& clock_;
  EcConfig config_;
  std::array<uint8_t, 0x10000> ram_{};
  std::optional<Input> input_;
  std::optional<Answer> answer_;
  uint8_t dataLatch_ = 0;
  bool everWritten_ = false;
  std::optional<size_t> current_;  // index in commands_ of the command taking data
  std::optional<size_t> last_;     // index in commands_ of the latest command, whose reads follow
  std::vector<EcCommandRecord> commands_;
  std::vector<EcRamWrite> ramWrites_;
  uint32_t overruns_ = 0;
  uint32_t strayData_ = 0;
};

}  // namespace sim
