// The C interface between module code built for the host and the simulated
// board. The simulator hands a module one port; every port, memory and
// processor-state access of the module goes through it.
#pragma once

#include <stdint.h>

extern "C" {

enum HostAccessKind : uint32_t {
  kHostIoRead,
  kHostIoWrite,
  kHostMemRead,
  kHostMemWrite,
};

enum HostCpuOp : uint32_t {
  kHostCpuReadFlags,
  kHostCpuInterruptsOff,
  kHostCpuInterruptsOn,
  kHostCpuReadTsc,
  kHostCpuPause,
  kHostCpuReadIdtBase,  // returns the base; the limit goes to *extra
};

struct HostBusPort {
  void* context;
  uint64_t (*access)(void* context, HostAccessKind kind, uint32_t width, uint64_t address, uint64_t value);
  uint64_t (*cpu)(void* context, HostCpuOp op, uint64_t* extra);
};

// Exported by every module built for the host; the simulator calls it before
// the module runs. A null port detaches the module.
void BoardHostAttach(const HostBusPort* port);
}
