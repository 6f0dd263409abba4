// The PCH's SPI flash controller at PCI 0:31:5 as the firmware meets it: its
// configuration function with a 32-bit memory BAR0 at 0x10, and in the 4 KiB
// register window there the registers that show the flash descriptor.
//
// The controller holds the descriptor a board with these facts carries in the
// first 4 KiB of its flash: the signature and the map (component, region and
// master section bases, component count), the component section (densities),
// the region section (FLREG0..9) and the master section (the host's read and
// write access per region). At reset the hardware loads FREG0..9 and FRAP
// from it; FDOC selects a descriptor dword that FDOD then shows.
//
// Without a valid descriptor (the flash's first 4 KiB erased) the controller
// loads nothing: FRAP and FREGn keep their reset value 0, FDOD shows the
// erased bytes and HSFSTS's descriptor-valid bit is clear.
//
// The window answers only while the function's memory decode is on (PCI
// command register bit 1): with it off, reads get all ones and writes are lost.
//
// Registers of the window:
//   0x00 BFPREG  the BIOS region's base and limit (read-only)
//   0x04 HSFSTS  bit 14 FDV: the descriptor's signature was found, bit 15: configuration locked (read-only)
//   0x50 FRAP    host read/write access per region, access granted by other masters (read-only)
//   0x54 FREGn   region n base (4 KiB blocks, bits 14:0) and limit (bits 30:16), n = 0..9 (read-only)
//   0xB4 FDOC    bits 14:12 section, bits 11:2 dword index; the rest reads 0
//   0xB8 FDOD    the selected descriptor dword (read-only)
// Every other register reads 0 and ignores writes: the boot phases before
// this firmware have locked the controller's configuration.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/pci_config.h"

namespace sim {

enum class SpiPresence : uint8_t {
  Present,     // configuration function and register window
  Absent,      // the function is not on the bus: its configuration space reads all ones, no window
  Unassigned,  // the function answers but BAR0 reads 0: the window decodes nowhere
};

// One flash chip behind the controller. The descriptor gives its size as a
// density code: 512 KiB << code.
struct SpiFlashComponent {
  uint8_t densityCode = 5;  // 16 MiB

  uint64_t size() const { return uint64_t(0x80000) << densityCode; }
  // Throws std::invalid_argument unless the size is 512 KiB << code for a 4-bit code.
  static SpiFlashComponent OfSize(uint64_t bytes);
};

// A flash region: first and last byte in the flash address space (the
// descriptor keeps them in 4 KiB blocks).
struct SpiFlashRegion {
  uint32_t base = 0;
  uint32_t limit = 0;
};

struct SpiControllerConfig {
  static constexpr size_t kRegions = 5;

  SpiPresence presence = SpiPresence::Present;
  uint16_t deviceId = 0x9D24;  // an LP-family SPI controller id
  uint32_t bar = 0xFE010000;
  std::vector<SpiFlashComponent> components = {SpiFlashComponent{5}};  // one or two
  // Regions 0 descriptor, 1 BIOS, 2 ME, 3 GbE, 4 platform data; nullopt: unused.
  std::array<std::optional<SpiFlashRegion>, kRegions> regions = {
      SpiFlashRegion{0x000000, 0x000FFF},
      SpiFlashRegion{0xA00000, 0xFFFFFF},
      SpiFlashRegion{0x003000, 0x9FFFFF},
      SpiFlashRegion{0x001000, 0x002FFF},
      std::nullopt,
  };
  // Per region, bit n for region n: what the host (BIOS master) may read and
  // write, and what other masters have granted it.
  uint8_t hostRead = 0b01011;
  uint8_t hostWrite = 0b01010;
  uint8_t grantedRead = 0;
  uint8_t grantedWrite = 0;
  // False: the flash holds no descriptor (its first 4 KiB are erased).
  bool descriptorValid = true;
  // The command register's memory space enable as earlier firmware left it.
  bool memoryDecode = true;
};

class SpiController : public Device {
 public:
  static constexpr uint8_t kPciDevice = 31;
  static constexpr uint8_t kPciFunction = 5;
  static constexpr uint16_t kVendorId = 0x8086;
  static constexpr uint16_t kBar0 = 0x10;
  static constexpr uint64_t kWindowSize = 0x1000;

  // Register offsets.
  static constexpr uint32_t kBiosRegion = 0x00;
  static constexpr uint32_t kHardwareStatus = 0x04;
  static constexpr uint32_t kRegionAccess = 0x50;
  static constexpr uint32_t kRegion0 = 0x54;
  static constexpr uint32_t kDescriptorControl = 0xB4;
  static constexpr uint32_t kDescriptorData = 0xB8;
  static constexpr uint32_t kDescriptorControlMask = 0x7FFC;  // section 14:12, index 11:2
  static constexpr uint32_t kDescriptorValid = 1u << 14;      // HSFSTS.FDV
  static constexpr uint32_t kLockedDown = 1u << 15;           // HSFSTS.FLOCKDN
  static constexpr uint16_t kCommandMemorySpace = 1u << 1;

  // Descriptor sections FDOC selects.
  enum Section : uint8_t { kMap = 0, kComponent = 1, kRegion = 2, kMaster = 3, kStraps = 4 };
  static constexpr uint32_t kSignature = 0x0FF0A55A;
  static constexpr size_t kDescriptorSize = 0x1000;
  static constexpr size_t kDescriptorRegions = 10;  // FLREG0..9; those the board does not use read unused
  static constexpr uint32_t kUnusedRegion = 0x00007FFF;  // base 0x7FFF above limit 0

  // Throws std::invalid_argument for a component count other than 1 or 2, a
  // density code above 15 or a region whose limit lies below its base or
  // whose ends are not on 4 KiB blocks.
  explicit SpiController(const SpiControllerConfig& config);

  // Puts the configuration function into `pci` and maps the window on `bus`,
  // as presence and BAR say; detach takes both away again.
  void attach(Bus& bus, PciConfigSpace& pci);
  void detach(Bus& bus, PciConfigSpace& pci);

  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;
  // Only writes that reach FDOC change anything.
  bool accessHasEffect(uint64_t address, unsigned width, bool write) const override;

  const SpiControllerConfig& config() const { return config_; }
  // Where the window is mapped; 0 when it is not.
  uint64_t base() const { return base_; }
  size_t componentCount() const { return config_.components.size(); }
  uint64_t totalSize() const;
  const std::array<std::optional<SpiFlashRegion>, SpiControllerConfig::kRegions>& regions() const {
    return config_.regions;
  }
  // The descriptor as it sits in the first 4 KiB of flash.
  const std::vector<uint8_t>& descriptor() const { return descriptor_; }
  // A descriptor dword as FDOD shows it for a section and index.
  uint32_t descriptorDword(uint8_t section, uint32_t index) const;
  uint32_t descriptorControl() const { return fdoc_; }
  bool descriptorValid() const;
  // Whether the window answers: the function's memory decode is on.
  bool decoding() const;

 private:
  uint32_t registerDword(uint32_t offset) const;

  PciConfigSpace* pci_ = nullptr;
  SpiControllerConfig config_;
  std::vector<uint8_t> descriptor_;
  uint32_t frap_ = 0;
  std::array<uint32_t, kDescriptorRegions> freg_{};
  uint32_t fdoc_ = 0;
  uint64_t base_ = 0;
};

}  // namespace sim
