/*
 * Keeps 4 KiB of configuration bytes per PCI function in a map and serves the memory-mapped window
 * from it. Bus, device and function numbers and a decoded window address give the same key, so
 * both routes reach the same bytes.
 */
#include "sim/devices/pci_config.h"

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {
uint32_t Key(uint8_t bus, uint8_t device, uint8_t function) {
  return uint32_t(bus) << 8 | uint32_t(device & 0x1F) << 3 | (function & 7);
}
// Device 21, function 1 on bus 0 sits at 0xE00A9000, which gives 0xA9, the same as 21 << 3 | 1.
uint32_t KeyOf(uint64_t address) { return static_cast<uint32_t>(((address - PciConfigSpace::kBase) >> 12) & 0xFFFF); }
uint32_t OffsetOf(uint64_t address) { return static_cast<uint32_t>(address & 0xFFF); }
}  // namespace

PciConfigSpace::Config& PciConfigSpace::addFunction(uint8_t bus, uint8_t device, uint8_t function, uint16_t vendorId,
                                                    uint16_t deviceId) {
  Config& config = functions_[Key(bus, device, function)];
  // An existing entry is reused by the lookup, so its old bytes must be cleared.
  config.fill(0);
  StoreLittleEndian(&config[0], 2, vendorId);
  StoreLittleEndian(&config[2], 2, deviceId);
  return config;
}

PciConfigSpace::Config* PciConfigSpace::function(uint8_t bus, uint8_t device, uint8_t function) {
  auto it = functions_.find(Key(bus, device, function));
  return it == functions_.end() ? nullptr : &it->second;
}

void PciConfigSpace::removeFunction(uint8_t bus, uint8_t device, uint8_t function) {
  // Ends the life of any reference or pointer to this function's bytes handed out earlier.
  functions_.erase(Key(bus, device, function));
}

uint64_t PciConfigSpace::read(uint64_t address, unsigned width) {
  auto it = functions_.find(KeyOf(address));
  const uint32_t offset = OffsetOf(address);
  if (it == functions_.end() || offset + width > 4096) return AllOnes(width);
  return LoadLittleEndian(&it->second[offset], width);
}

void PciConfigSpace::write(uint64_t address, unsigned width, uint64_t value) {
  auto it = functions_.find(KeyOf(address));
  const uint32_t offset = OffsetOf(address);
  if (it == functions_.end() || offset + width > 4096) return;
  for (unsigned i = 0; i < width; ++i) {
    // Checked per byte: four bytes written at offset 2 change only offsets 4 and 5.
    if (offset + i >= 4) it->second[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace sim
