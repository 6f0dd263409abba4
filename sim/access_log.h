// The record of every access a module makes: port and memory reads and
// writes, and processor-state operations, with width, value, virtual time and
// the module that made it. A busy wait that was fast-forwarded is one Repeat
// entry standing for the accesses that went on repeating a cycle.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class AccessKind : uint8_t { IoRead, IoWrite, MemRead, MemWrite, Cpu, Repeat };
enum class CpuOp : uint8_t { ReadFlags, InterruptsOff, InterruptsOn, ReadTsc, Pause, ReadIdtr };

using ModuleId = uint16_t;

// A Repeat entry stands for `repeatCount()` accesses of its module that went
// on repeating, in order, the `repeatPeriod()` accesses made before them (as
// the log before the entry tells them), from `time` until `repeatEnd()`.
struct Access {
  uint64_t time = 0;     // when the access began; for Repeat, when the first one it stands for began
  uint64_t address = 0;  // port, physical address, the CpuOp of a Cpu entry, or the count of a Repeat entry
  uint64_t value = 0;    // value read or written; the result of a Cpu entry; the end time of a Repeat entry
  ModuleId module = 0;
  AccessKind kind = AccessKind::IoRead;
  uint8_t width = 0;  // bytes; 0 for Cpu entries; the period of a Repeat entry

  bool isBus() const { return kind <= AccessKind::MemWrite; }
  bool isRead() const { return kind == AccessKind::IoRead || kind == AccessKind::MemRead; }
  bool isIo() const { return kind == AccessKind::IoRead || kind == AccessKind::IoWrite; }
  bool isRepeat() const { return kind == AccessKind::Repeat; }

  uint64_t repeatCount() const { return address; }
  unsigned repeatPeriod() const { return width; }
  uint64_t repeatEnd() const { return value; }
};

class AccessLog {
 public:
  AccessLog();

  // Names a module in the log; the same name gives the same id.
  ModuleId moduleId(std::string_view name);
  const std::string& moduleName(ModuleId id) const { return modules_.at(id); }

  void record(const Access& access) { entries_.push_back(access); }
  // Counts one more access into the Repeat entry that ends the log; moves its end.
  void countRepeat(uint64_t endTime);
  void moveRepeatEnd(uint64_t endTime) { entries_.back().value = endTime; }
  const std::vector<Access>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<std::string> modules_;
  std::vector<Access> entries_;
};

std::string_view CpuOpName(CpuOp op);
// One line, e.g. "io  write8  0x0072 = 0xF3" or "cpu InterruptsOff".
std::string FormatAccess(const Access& access);

// Every access that `entries` stand for, in order: a Repeat entry is unrolled
// into copies of the accesses it repeats, passed with `standIn` set. A copy
// carries the Repeat entry's start as its time, and a ReadTsc copy's value is
// not what the module read. A Repeat entry whose cycle lies before the first
// of `entries` cannot be unrolled and is passed as it is.
using AccessVisitor = std::function<void(const Access& access, bool standIn)>;
void ForEachAccess(std::span<const Access> entries, const AccessVisitor& visit);
// The same accesses, each distinct one of a Repeat entry's cycle once with
// how many times the entry stands for it: for counting, at the cost of the
// cycle instead of the wait.
using CountedAccessVisitor = std::function<void(const Access& access, uint64_t times)>;
void ForEachAccessCounted(std::span<const Access> entries, const CountedAccessVisitor& visit);

}  // namespace sim
