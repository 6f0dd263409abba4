/*
 * Carries out hardware accesses of an exact width as ordinary functions, on top of the hw::
 * primitives. Memory-mapped loads and stores pass through two templates that put a barrier on
 * either side of the access, and the masking helpers are built from those. Sideband calls go to
 * the shared template with CalledIo as its policy, which leads back to the load and store
 * functions here. No state is kept between calls.
 */
#include "platform/hw/hw_access.h"

#include "hw_backend.h"
#include "platform/hw/io_policy.h"
#include "platform/hw/sideband.h"

// Constant-initialised, so it is readable before any dynamic initialisation has run.
constinit const uint64_t PCIE_ECAM_BASE = 0xE0000000;

uint8_t PortRead8(uint16_t port) { return hw::In8(port); }

uint8_t PortWrite8(uint16_t port, uint8_t value) {
  hw::Out8(port, value);
  return value;
}

uint16_t PortWrite16(uint16_t port, uint16_t value) {
  hw::Out16(port, value);
  return value;
}

// Must stay out of line: its effect on callers comes from being a real call as well as from the
// barrier inside.
__attribute__((noinline)) void AccessBarrier() { hw::CompilerBarrier(); }

namespace {

// Load is a template argument, so width and primitive are fixed at compile time and each instance
// performs one access.
template <typename T, T (*Load)(uint64_t)>
T BarrieredLoad(uint64_t address) {
  AccessBarrier();
  const T value = Load(address);
  AccessBarrier();
  return value;
}

// Returns the value written, not a read-back, which could have side effects on a device register.
template <typename T, void (*Store)(uint64_t, T)>
T BarrieredStore(uint64_t address, T value) {
  AccessBarrier();
  Store(address, value);
  AccessBarrier();
  return value;
}

using Sideband = SidebandAccess<CalledIo, efi::EFI_STATUS>;

}  // namespace

uint8_t MmioLoad8(uint64_t address) { return BarrieredLoad<uint8_t, hw::Load8>(address); }
uint16_t MmioLoad16(uint64_t address) { return BarrieredLoad<uint16_t, hw::Load16>(address); }
uint32_t MmioLoad32(uint64_t address) { return BarrieredLoad<uint32_t, hw::Load32>(address); }
uint8_t MmioStore8(uint64_t address, uint8_t value) { return BarrieredStore<uint8_t, hw::Store8>(address, value); }
uint16_t MmioStore16(uint64_t address, uint16_t value) { return BarrieredStore<uint16_t, hw::Store16>(address, value); }
uint32_t MmioStore32(uint64_t address, uint32_t value) { return BarrieredStore<uint32_t, hw::Store32>(address, value); }
uint64_t MmioStore64(uint64_t address, uint64_t value) { return BarrieredStore<uint64_t, hw::Store64>(address, value); }

// The read and the write are separate accesses; a caller sharing the register with an interrupt
// handler or another processor must provide its own exclusion.
uint32_t MmioAndMask32(uint64_t address, uint32_t andMask) {
  return MmioStore32(address, MmioLoad32(address) & andMask);
}

// Bits are cleared before they are set, so a bit in both masks ends up set: 0xF0 with AND 0x0F and
// OR 0x81 gives 0x81.
uint32_t MmioAndOrMask32(uint64_t address, uint32_t andMask, uint32_t orMask) {
  return MmioStore32(address, (MmioLoad32(address) & andMask) | orMask);
}

// Each function has 4 KiB of configuration space. Bus 0, device 31, function 5 gives 0xE0000000 +
// 0xF8000 + 0x5000 = 0xE00FD000. Arguments are not range-checked: device 32 would address bus 1.
uint64_t PciEcamAddress(uint32_t bus, uint32_t device, uint32_t function) {
  return PCIE_ECAM_BASE + static_cast<uint32_t>(bus << 20) + static_cast<uint32_t>(device << 15) +
         static_cast<uint32_t>(function << 12);
}

efi::EFI_STATUS SidebandRead(uint8_t port, uint16_t offset, uint8_t width, void* value) {
  return Sideband::Read(port, offset, width, value);
}
efi::EFI_STATUS SidebandWrite(uint8_t port, uint16_t offset, uint8_t width, uint32_t value) {
  return Sideband::Write(port, offset, width, value);
}
efi::EFI_STATUS SidebandRead32(uint8_t port, uint16_t offset, uint32_t* value) {
  return Sideband::Read32(port, offset, value);
}
efi::EFI_STATUS SidebandAndOr32(uint8_t port, uint16_t offset, uint32_t andMask, uint32_t orMask) {
  return Sideband::AndOr32(port, offset, andMask, orMask);
}

uint64_t ReadCpuFlags() { return hw::ReadFlags(); }
// To restore the interrupt state after a critical section, sample this before InterruptsOff, which
// does not report the earlier state.
bool InterruptsEnabled() { return (ReadCpuFlags() & CPU_FLAGS_INTERRUPT_ENABLE) != 0; }
void InterruptsOff() { hw::DisableInterrupts(); }
void InterruptsOn() { hw::EnableInterrupts(); }
uint64_t ReadTimestamp() { return hw::ReadTsc(); }
void SpinPause() { hw::CpuPause(); }
