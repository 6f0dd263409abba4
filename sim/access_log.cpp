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

}  // namespace sim
