// A flash part in the memory-mapped flash window that answers the software
// identifier commands, as firmware probing for the part meets it. Its data bus
// is 8 bits wide: a wider access reaches it as one byte cycle per byte.
//
// Three-cycle parts (JEDEC-style software ID): 0xAA to part offset 0x5555,
// 0x55 to 0x2AAA, 0x90 to 0x5555 enter identifier mode. Only A14:A0 of the
// unlock addresses are decoded. A cycle that does not continue the sequence
// abandons it (the part stays in read-array mode); in identifier mode 0xF0
// anywhere returns to read-array (so does the three-cycle AA/55/F0 exit, whose
// F0 is what counts), other writes are ignored.
//
// One-cycle parts (firmware-hub style): 0x90 anywhere in the part enters
// identifier mode, 0xFF anywhere returns to read-array; other writes are
// ignored.
//
// In identifier mode reads at even part offsets give the manufacturer id, odd
// offsets the device id; otherwise the part reads as the flash contents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

enum class ParallelFlashEntry : uint8_t { ThreeCycle, OneCycle };

struct ParallelFlashConfig {
  std::string name = "SST49LF080A";
  ParallelFlashEntry entry = ParallelFlashEntry::ThreeCycle;
  uint8_t manufacturerId = 0xBF;
  uint8_t deviceId = 0x5B;
  uint64_t base = 0xFFF00000;  // absolute address of the part's first byte
  uint64_t size = 0x100000;
};

enum class ParallelFlashMode : uint8_t {
  ReadArray,
  Unlock1,  // three-cycle parts: 0xAA at 0x5555 seen
  Unlock2,  // three-cycle parts: 0x55 at 0x2AAA seen
  Identifier,
};

const char* ToString(ParallelFlashMode mode);

// A byte cycle the part decoded, with the mode it left the part in.
struct ParallelFlashCycle {
  uint64_t time;
  uint64_t address;  // absolute
  uint8_t value;
  ParallelFlashMode mode;
  bool taken;  // false: not part of a command the part knows, dropped
};

class ParallelFlash {
 public:
  explicit ParallelFlash(const ParallelFlashConfig& config) : config_(config) {}

  const ParallelFlashConfig& config() const { return config_; }
  bool contains(uint64_t address) const { return address >= config_.base && address - config_.base < config_.size; }

  // One byte written at an absolute address in the part at a time; true when
  // the part took it as (part of) a command.
  bool writeByte(uint64_t time, uint64_t address, uint8_t value);
  // The identifier byte at an absolute address in the part, or nullopt in
  // read-array mode (the flash contents answer).
  std::optional<uint8_t> identifierByte(uint64_t address) const;

  ParallelFlashMode mode() const { return mode_; }
  bool inIdentifierMode() const { return mode_ == ParallelFlashMode::Identifier; }
  const std::vector<ParallelFlashCycle>& cycles() const { return cycles_; }
  // The cycles after which the part had just entered identifier mode.
  size_t identifierEntries() const;

 private:
  ParallelFlashMode next(uint64_t offset, uint8_t value, bool& taken) const;

  ParallelFlashConfig config_;
  ParallelFlashMode mode_ = ParallelFlashMode::ReadArray;
  std::vector<ParallelFlashCycle> cycles_;
};

}  // namespace sim
