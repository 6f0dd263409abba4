/*
 * Steps a flash part through its identifier commands one byte write at a time. A const transition
 * function picks the following mode from the current mode, the part offset and the value; the
 * write path stores that mode and logs the cycle. Identifier reads depend on the stored mode,
 * while the entry count is worked out from the log.
 */
#include "sim/devices/parallel_flash.h"

namespace sim {

namespace {

constexpr uint64_t kUnlockAddressMask = 0x7FFF;  // A14:A0
constexpr uint64_t kUnlockAddress1 = 0x5555;
constexpr uint64_t kUnlockAddress2 = 0x2AAA;
constexpr uint8_t kUnlockData1 = 0xAA;
constexpr uint8_t kUnlockData2 = 0x55;
constexpr uint8_t kReadIdentifier = 0x90;
constexpr uint8_t kExitThreeCycle = 0xF0;
constexpr uint8_t kReadArray = 0xFF;

}  // namespace

const char* ToString(ParallelFlashMode mode) {
  switch (mode) {
    case ParallelFlashMode::ReadArray: return "read-array";
    case ParallelFlashMode::Unlock1: return "unlock-1";
    case ParallelFlashMode::Unlock2: return "unlock-2";
    case ParallelFlashMode::Identifier: return "identifier";
  }
  return "?";
}

ParallelFlashMode ParallelFlash::next(uint64_t offset, uint8_t value, bool& taken) const {
  taken = true;
  if (config_.entry == ParallelFlashEntry::OneCycle) {
    if (value == kReadIdentifier) return ParallelFlashMode::Identifier;
    if (value == kReadArray) return ParallelFlashMode::ReadArray;
    taken = false;
    return mode_;
  }
  // Tested before the mode, so 0xF0 at any offset also drops a half-done unlock, and it counts as
  // taken even in read-array mode.
  if (value == kExitThreeCycle) return ParallelFlashMode::ReadArray;
  const uint64_t decoded = offset & kUnlockAddressMask;
  switch (mode_) {
    case ParallelFlashMode::ReadArray:
      if (value == kUnlockData1 && decoded == kUnlockAddress1) return ParallelFlashMode::Unlock1;
      break;
    case ParallelFlashMode::Unlock1:
      if (value == kUnlockData2 && decoded == kUnlockAddress2) return ParallelFlashMode::Unlock2;
      break;
    case ParallelFlashMode::Unlock2:
      if (value == kReadIdentifier && decoded == kUnlockAddress1) return ParallelFlashMode::Identifier;
      break;
    case ParallelFlashMode::Identifier:
      // The unlock cycles of the AA/55/F0 exit change nothing until its F0.
      taken = (value == kUnlockData1 && decoded == kUnlockAddress1) ||
              (value == kUnlockData2 && decoded == kUnlockAddress2);
      return mode_;
  }
  // A repeated 0xAA does not restart the sequence: with AA, AA, 55, 90 at their proper offsets,
  // the second AA falls out of Unlock1 and the part ends in read-array mode.
  taken = false;  // a broken sequence: back to reading the array
  return ParallelFlashMode::ReadArray;
}

bool ParallelFlash::writeByte(uint64_t time, uint64_t address, uint8_t value) {
  bool taken = false;
  // Unsigned subtraction: the address must not lie below the base. mode_ changes first because the
  // log entry holds the mode after the cycle.
  mode_ = next(address - config_.base, value, taken);
  cycles_.push_back({time, address, value, mode_, taken});
  return taken;
}

std::optional<uint8_t> ParallelFlash::identifierByte(uint64_t address) const {
  if (mode_ != ParallelFlashMode::Identifier) return std::nullopt;
  return ((address - config_.base) & 1) == 0 ? config_.manufacturerId : config_.deviceId;
}

size_t ParallelFlash::identifierEntries() const {
  size_t entries = 0;
  ParallelFlashMode before = ParallelFlashMode::ReadArray;
  for (const ParallelFlashCycle& cycle : cycles_) {
    // Only a change into identifier mode counts; a 0x90 repeated there adds nothing.
    if (cycle.mode == ParallelFlashMode::Identifier && before != ParallelFlashMode::Identifier) ++entries;
    before = cycle.mode;
  }
  return entries;
}

}  // namespace sim
