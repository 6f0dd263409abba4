/*
 * Backs a register window with a plain byte array. attach publishes the PCI function and maps the
 * window; read and write then copy bytes with no side effects. The trace hub accessors work on the
 * same bytes, so they see what the bus wrote and the reverse.
 */
#include "sim/devices/pmc.h"

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {
constexpr uint32_t kBaseMask = 0xFFFF0000;  // the window is 64 KiB aligned
}

Pmc::Pmc(const PmcConfig& config) : config_(config), registers_(kWindowSize, 0) {
  setTraceHubDisabled(config.traceHubDisabled);
}

void Pmc::attach(Bus& bus, PciConfigSpace& pci) {
  if (!config_.present) return;
  PciConfigSpace::Config& space = pci.addFunction(0, kPciDevice, kPciFunction, kVendorId, config_.deviceId);
  const uint32_t base = config_.base & kBaseMask;
  StoreLittleEndian(&space[kBaseRegister], 4, base);
  // With a zero base the function still answers configuration reads, but nothing is mapped and
  // base_ stays 0.
  if (base == 0) return;
  base_ = base;
  bus.map(Space::Memory, base_, base_ + kWindowSize - 1, *this, "pmc");
}

uint64_t Pmc::read(uint64_t address, unsigned width) {
  const uint64_t offset = address - base_;
  if (offset + width > kWindowSize) return AllOnes(width);
  return LoadLittleEndian(&registers_[offset], width);
}

void Pmc::write(uint64_t address, unsigned width, uint64_t value) {
  const uint64_t offset = address - base_;
  if (offset + width > kWindowSize) return;
  StoreLittleEndian(&registers_[offset], width, value);
}

bool Pmc::traceHubDisabled() const {
  return (LoadLittleEndian(&registers_[kTraceHubControl], 4) & kTraceHubDisabledBit) != 0;
}

void Pmc::setTraceHubDisabled(bool disabled) {
  // Bit 0 lies in the lowest byte of the little-endian register, so the other three bytes stay
  // untouched.
  uint8_t& low = registers_[kTraceHubControl];
  low = static_cast<uint8_t>(disabled ? (low | kTraceHubDisabledBit) : (low & ~kTraceHubDisabledBit));
}

}  // namespace sim
