/*
 * Turns each hardware primitive into one call through a table of function pointers that
 * BoardHostAttach stores in gPort. Port and memory operations funnel into Access, processor-state
 * operations into Cpu, and both fetch the table through Port(), which traps while none is
 * attached. BoardHostAttach must therefore run before the first primitive.
 */
#include "hw_backend.h"

#include "host_bus_port.h"

namespace {

// Only the pointer is kept, not a copy of the table, so the table has to outlive its attachment.
const HostBusPort* gPort = nullptr;

// A module that touches hardware before the simulator attached it is a
// harness error, not a board condition: stop at once.
const HostBusPort& Port() {
  if (gPort == nullptr) __builtin_trap();
  return *gPort;
}

uint64_t Access(HostAccessKind kind, uint32_t width, uint64_t address, uint64_t value = 0) {
  const HostBusPort& port = Port();
  return port.access(port.context, kind, width, address, value);
}

uint64_t Cpu(HostCpuOp op, uint64_t* extra = nullptr) {
  const HostBusPort& port = Port();
  return port.cpu(port.context, op, extra);
}

}  // namespace

extern "C" void BoardHostAttach(const HostBusPort* port) { gPort = port; }

namespace hw {

// Widths are counted in bytes. Narrow reads keep just the low bits of the 64-bit reply: 0x1FF
// comes back from here as 0xFF.
uint8_t In8(uint16_t port) { return static_cast<uint8_t>(Access(kHostIoRead, 1, port)); }
void Out8(uint16_t port, uint8_t value) { Access(kHostIoWrite, 1, port, value); }
void Out16(uint16_t port, uint16_t value) { Access(kHostIoWrite, 2, port, value); }

uint8_t Load8(uint64_t address) { return static_cast<uint8_t>(Access(kHostMemRead, 1, address)); }
uint16_t Load16(uint64_t address) { return static_cast<uint16_t>(Access(kHostMemRead, 2, address)); }
uint32_t Load32(uint64_t address) { return static_cast<uint32_t>(Access(kHostMemRead, 4, address)); }
uint64_t Load64(uint64_t address) { return Access(kHostMemRead, 8, address); }
void Store8(uint64_t address, uint8_t value) { Access(kHostMemWrite, 1, address, value); }
void Store16(uint64_t address, uint16_t value) { Access(kHostMemWrite, 2, address, value); }
void Store32(uint64_t address, uint32_t value) { Access(kHostMemWrite, 4, address, value); }
void Store64(uint64_t address, uint64_t value) { Access(kHostMemWrite, 8, address, value); }

uint64_t ReadFlags() { return Cpu(kHostCpuReadFlags); }
void DisableInterrupts() { Cpu(kHostCpuInterruptsOff); }
void EnableInterrupts() { Cpu(kHostCpuInterruptsOn); }
uint64_t ReadTsc() { return Cpu(kHostCpuReadTsc); }
void CpuPause() { Cpu(kHostCpuPause); }

IdtRegister ReadIdtr() {
  // Starts at zero so that the limit is defined even if the callback leaves *extra untouched.
  uint64_t limit = 0;
  const uint64_t base = Cpu(kHostCpuReadIdtBase, &limit);
  return {static_cast<uint16_t>(limit), base};
}

}  // namespace hw
