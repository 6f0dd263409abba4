// Single, exactly sized hardware accesses: port I/O, memory-mapped registers,
// PCI Express configuration addresses, the PCH sideband window and processor
// state. These are the out-of-line operations of the x64 modules; code that
// runs in place uses the same sequences inline (io_policy.h).
#pragma once

#include "platform/efi/efi_status.h"

inline constexpr uint64_t SIDEBAND_BASE = 0xFD000000;
inline constexpr uint64_t SIDEBAND_FLUSH_ADDRESS = 0xFDC73418;
inline constexpr uint16_t IO_DELAY_PORT = 0xED;
inline constexpr uint64_t CPU_FLAGS_INTERRUPT_ENABLE = 1u << 9;

// Base of memory-mapped PCI Express configuration space.
extern const uint64_t PCIE_ECAM_BASE;

uint8_t PortRead8(uint16_t port);
uint8_t PortWrite8(uint16_t port, uint8_t value);
uint16_t PortWrite16(uint16_t port, uint16_t value);

// Does nothing at run time; being an opaque call it keeps the compiler from
// merging, reordering, eliding or caching device accesses across it.
void AccessBarrier();

uint8_t MmioLoad8(uint64_t address);
uint16_t MmioLoad16(uint64_t address);
uint32_t MmioLoad32(uint64_t address);
uint8_t MmioStore8(uint64_t address, uint8_t value);
uint16_t MmioStore16(uint64_t address, uint16_t value);
uint32_t MmioStore32(uint64_t address, uint32_t value);
// One 64-bit access, never two 32-bit ones (x64 modules only).
uint64_t MmioStore64(uint64_t address, uint64_t value);
uint32_t MmioAndMask32(uint64_t address, uint32_t andMask);
uint32_t MmioAndOrMask32(uint64_t address, uint32_t andMask, uint32_t orMask);

uint64_t PciEcamAddress(uint32_t bus, uint32_t device, uint32_t function);

constexpr uint64_t SidebandAddress(uint8_t port, uint16_t offset) {
  return SIDEBAND_BASE | (static_cast<uint32_t>(port) << 16) | offset;
}

efi::EFI_STATUS SidebandRead(uint8_t port, uint16_t offset, uint8_t width, void* value);
efi::EFI_STATUS SidebandWrite(uint8_t port, uint16_t offset, uint8_t width, uint32_t value);
efi::EFI_STATUS SidebandRead32(uint8_t port, uint16_t offset, uint32_t* value);
efi::EFI_STATUS SidebandAndOr32(uint8_t port, uint16_t offset, uint32_t andMask, uint32_t orMask);

uint64_t ReadCpuFlags();
bool InterruptsEnabled();
void InterruptsOff();
void InterruptsOn();
uint64_t ReadTimestamp();
void SpinPause();
