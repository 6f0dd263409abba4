#include "sim/access_log.h"

#include <fmt/format.h>

namespace sim {

AccessLog::AccessLog() { modules_.emplace_back("board"); }

ModuleId AccessLog::moduleId(std::string_view name) {
  for (size_t i = 0; i < modules_.size(); ++i) {
    if (modules_[i] == name) return static_cast<ModuleId>(i);
  }
  modules_.emplace_back(name);
  return static_cast<ModuleId>(modules_.size() - 1);
}

void AccessLog::countRepeat(uint64_t endTime) {
  Access& entry = entries_.back();
  ++entry.address;
  entry.value = endTime;
}

std::string_view CpuOpName(CpuOp op) {
  switch (op) {
    case CpuOp::ReadFlags: return "ReadFlags";
    case CpuOp::InterruptsOff: return "InterruptsOff";
    case CpuOp::InterruptsOn: return "InterruptsOn";
    case CpuOp::ReadTsc: return "ReadTsc";
    case CpuOp::Pause: return "Pause";
    case CpuOp::ReadIdtr: return "ReadIdtr";
  }
  return "?";
}

std::string FormatAccess(const Access& access) {
  if (access.isRepeat()) {
    return fmt::format("repeat of the last {}: {} more accesses until tick {}", access.repeatPeriod(),
                       access.repeatCount(), access.repeatEnd());
  }
  if (access.kind == AccessKind::Cpu) {
    return fmt::format("cpu {} -> {:#x}", CpuOpName(static_cast<CpuOp>(access.address)), access.value);
  }
  const char* space = access.isIo() ? "io " : "mem";
  const char* direction = access.isRead() ? "read" : "write";
  const int digits = access.width * 2;
  if (access.isIo()) {
    return fmt::format("{} {}{} {:#06x} = {:#0{}x}", space, direction, access.width * 8, access.address, access.value,
                       digits + 2);
  }
  return fmt::format("{} {}{} {:#010x} = {:#0{}x}", space, direction, access.width * 8, access.address, access.value,
                     digits + 2);
}

void ForEachAccess(std::span<const Access> entries, const AccessVisitor& visit) {
  // The accesses passed on most recently: enough for the longest cycle a Repeat entry can name.
  constexpr size_t kKept = 256;
  std::vector<Access> recent(kKept);
  uint64_t passed = 0;
  const auto pass = [&](const Access& access, bool standIn) {
    recent[passed % kKept] = access;
    ++passed;
    visit(access, standIn);
  };
  for (const Access& entry : entries) {
    const unsigned period = entry.repeatPeriod();
    if (!entry.isRepeat() || period == 0 || passed < period) {
      pass(entry, false);
      continue;
    }
    for (uint64_t i = 0; i < entry.repeatCount(); ++i) {
      Access copy = recent[(passed - period) % kKept];
      copy.time = entry.time;
      pass(copy, true);
    }
  }
}

void ForEachAccessCounted(std::span<const Access> entries, const CountedAccessVisitor& visit) {
  // The cycle a Repeat entry repeats is the `period` accesses passed just before it.
  constexpr size_t kKept = 256;
  std::vector<Access> recent(kKept);
  uint64_t passed = 0;
  for (const Access& entry : entries) {
    const unsigned period = entry.repeatPeriod();
    if (!entry.isRepeat() || period == 0 || passed < period) {
      recent[passed % kKept] = entry;
      ++passed;
      visit(entry, 1);
      continue;
    }
    // Access k of the repeats is the one `period` earlier; the stand-ins then
    // continue the cycle, so position j of it comes count / period times, and
    // once more for the first count % period positions.
    const uint64_t count = entry.repeatCount();
    std::vector<Access> cycle(period);
    for (unsigned j = 0; j < period; ++j) cycle[j] = recent[(passed - period + j) % kKept];
    for (unsigned j = 0; j < period; ++j) {
      const uint64_t times = count / period + (j < count % period ? 1 : 0);
      if (times == 0) continue;
      Access copy = cycle[j];
      copy.time = entry.time;
      visit(copy, times);
    }
    // What follows sees the stand-ins as passed: the cycle, turned to where it stopped.
    for (uint64_t k = 0; k < std::min<uint64_t>(count, kKept); ++k) {
      const uint64_t index = count - std::min<uint64_t>(count, kKept) + k;
      Access copy = cycle[index % period];
      copy.time = entry.time;
      recent[(passed + index) % kKept] = copy;
    }
    passed += count;
  }
}

}  // namespace sim
