// The record of every access a module makes: port and memory reads and
// writes, and processor-state operations, with width, value, virtual time and
// the module that made it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class AccessKind : uint8_t { IoRead, IoWrite, MemRead, MemWrite, Cpu };
enum class CpuOp : uint8_t { ReadFlags, InterruptsOff, InterruptsOn, ReadTsc, Pause, ReadIdtr };

using ModuleId = uint16_t;

struct Access {
  uint64_t time = 0;
  uint64_t address = 0;  // port, physical address, or the CpuOp of a Cpu entry
  uint64_t value = 0;    // value read or written; the result of a Cpu entry
  ModuleId module = 0;
  AccessKind kind = AccessKind::IoRead;
  uint8_t width = 0;  // bytes; 0 for Cpu entries

  bool isBus() const { return kind != AccessKind::Cpu; }
  bool isRead() const { return kind == AccessKind::IoRead || kind == AccessKind::MemRead; }
  bool isIo() const { return kind == AccessKind::IoRead || kind == AccessKind::IoWrite; }
};

class AccessLog {
 public:
  AccessLog();

  // Names a module in the log; the same name gives the same id.
  ModuleId moduleId(std::string_view name);
  const std::string& moduleName(ModuleId id) const { return modules_.at(id); }

  void record(const Access& access) { entries_.push_back(access); }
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

}  // namespace sim
