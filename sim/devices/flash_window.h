// The boot flash as the processor sees it just below 4 GiB, 0xFFA00000 to
// 0xFFFFFFFF (6 MiB): reads of any width, little-endian; writes to the window
// do not program flash and are dropped (and counted). Bytes read 0xFF, as
// erased flash does, unless a board file set them. A flash part that answers
// identifier commands may sit in the window: its command cycles reach it, and
// in identifier mode its range reads its ids instead of the contents.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/devices/parallel_flash.h"

namespace sim {

// Bytes of flash contents at an absolute address, as board files give them.
struct FlashBytes {
  uint64_t address;
  std::vector<uint8_t> bytes;
};

class FlashWindow : public Device {
 public:
  static constexpr uint64_t kBase = 0xFFA00000;
  static constexpr uint64_t kSize = 0x00600000;
  static constexpr uint64_t kLast = kBase + kSize - 1;

  // The clock stamps the part's command cycles; without one they carry time 0.
  explicit FlashWindow(const VirtualClock* clock = nullptr) : clock_(clock) {}

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;
  // Reads are quiet in every mode; writes may be command cycles (the
  // default). Nothing changes by itself, so there is no next event.

  // Throws std::out_of_range unless all bytes lie in the window.
  void setBytes(uint64_t address, std::span<const uint8_t> bytes);
  uint8_t byte(uint64_t address) const;
  uint64_t droppedWrites() const { return droppedWrites_; }

  // Fits (or, with nullopt, removes) the part that answers identifier
  // commands, in read-array mode. Throws std::out_of_range unless the part
  // lies wholly in the window.
  void fitParallelFlash(const std::optional<ParallelFlashConfig>& part);
  const ParallelFlash* parallelFlash() const { return part_ ? &*part_ : nullptr; }

 private:
  static constexpr uint64_t kPageSize = 4096;
  std::unordered_map<uint64_t, std::array<uint8_t, kPageSize>> pages_;  // pages with contents set
  uint64_t droppedWrites_ = 0;
  const VirtualClock* clock_ = nullptr;
  std::optional<ParallelFlash> part_;
};

}  // namespace sim
