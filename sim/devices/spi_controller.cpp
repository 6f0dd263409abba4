#include "sim/devices/spi_controller.h"

#include <stdexcept>

#include <fmt/format.h>

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {

constexpr uint32_t kBarMask = 0xFFFFF000;  // the window is 4 KiB aligned
constexpr uint64_t kBlock = 0x1000;        // regions are kept in 4 KiB blocks
constexpr uint32_t kRegionFieldMask = 0x7FFF;

// Where the descriptor keeps its sections, in 16-byte units as the map holds
// them. The signature sits 16 bytes in; the bytes before it are reserved.
constexpr uint32_t kMapOffset = 0x10;
constexpr uint8_t kComponentBase = 0x03;
constexpr uint8_t kRegionBase = 0x04;
constexpr uint8_t kMasterBase = 0x08;
constexpr uint8_t kStrapBase = 0x10;
constexpr uint8_t kStrapDwords = 0x12;
constexpr uint8_t kMasterCount = 3;  // host, management engine, GbE

// Access fields of a master's entry: read bits 19:8, write bits 31:20, bit n for region n.
uint32_t MasterEntry(uint32_t read, uint32_t write) { return (read & 0xFFF) << 8 | (write & 0xFFF) << 20; }

uint32_t RegionEntry(const std::optional<SpiFlashRegion>& region) {
  if (!region) return SpiController::kUnusedRegion;
  return uint32_t(region->base / kBlock) | uint32_t(region->limit / kBlock) << 16;
}

void Check(const SpiControllerConfig& c) {
  if (c.components.empty() || c.components.size() > 2) {
    throw std::invalid_argument(fmt::format("an SPI flash controller drives one or two components, not {}",
                                            c.components.size()));
  }
  for (const SpiFlashComponent& component : c.components) {
    if (component.densityCode > 0xF) {
      throw std::invalid_argument(fmt::format("SPI density code {} does not fit four bits", component.densityCode));
    }
  }
  for (size_t i = 0; i < c.regions.size(); ++i) {
    const auto& r = c.regions[i];
    if (!r) continue;
    if (r->base % kBlock != 0 || r->limit % kBlock != kBlock - 1 || r->limit < r->base ||
        r->limit / kBlock > kRegionFieldMask) {
      throw std::invalid_argument(
          fmt::format("flash region {} {:#x}-{:#x} is not a range of whole 4 KiB blocks", i, r->base, r->limit));
    }
  }
}

}  // namespace

SpiFlashComponent SpiFlashComponent::OfSize(uint64_t bytes) {
  for (uint8_t code = 0; code <= 0xF; ++code) {
    if (SpiFlashComponent{code}.size() == bytes) return SpiFlashComponent{code};
  }
  throw std::invalid_argument(fmt::format("an SPI flash component of {:#x} bytes has no density code", bytes));
}

SpiController::SpiController(const SpiControllerConfig& config)
    : config_(config), descriptor_(kDescriptorSize, 0xFF) {
  Check(config_);
  if (!config_.descriptorValid) return;  // erased flash: nothing to load either
  uint8_t* d = descriptor_.data();
  const uint32_t componentCountField = static_cast<uint32_t>(config_.components.size() - 1);
  StoreLittleEndian(d + kMapOffset + 0x0, 4, kSignature);
  StoreLittleEndian(d + kMapOffset + 0x4, 4, kComponentBase | componentCountField << 8 | uint32_t(kRegionBase) << 16);
  StoreLittleEndian(d + kMapOffset + 0x8, 4,
                    kMasterBase | uint32_t(kMasterCount - 1) << 8 | uint32_t(kStrapBase) << 16 |
                        uint32_t(kStrapDwords) << 24);
  StoreLittleEndian(d + kMapOffset + 0xC, 4, 0);

  // Component section: densities (a single-component descriptor marks the
  // second as not there), then no invalid instructions and no partition boundary.
  const uint32_t second = config_.components.size() > 1 ? config_.components[1].densityCode : 0xF;
  uint8_t* component = d + (kComponentBase << 4);
  StoreLittleEndian(component + 0x0, 4, config_.components[0].densityCode | second << 4);
  StoreLittleEndian(component + 0x4, 4, 0);
  StoreLittleEndian(component + 0x8, 4, 0);

  uint8_t* regions = d + (kRegionBase << 4);
  for (size_t i = 0; i < kDescriptorRegions; ++i) {
    StoreLittleEndian(regions + 4 * i, 4,
                      RegionEntry(i < config_.regions.size() ? config_.regions[i] : std::nullopt));
  }

  // Master section: the host as the board says; the engine and the network
  // controller with the access such boards give them (their own regions and
  // the descriptor to read).
  uint8_t* masters = d + (kMasterBase << 4);
  StoreLittleEndian(masters + 0x0, 4, MasterEntry(config_.hostRead, config_.hostWrite));
  StoreLittleEndian(masters + 0x4, 4, MasterEntry(0b01101, 0b01100));
  StoreLittleEndian(masters + 0x8, 4, MasterEntry(0b01001, 0b01000));

  uint8_t* straps = d + (kStrapBase << 4);
  for (size_t i = 0; i < kStrapDwords * 4u; ++i) straps[i] = 0;

  // What the controller loads from the descriptor at reset.
  const uint32_t host = descriptorDword(kMaster, 0);
  frap_ = (host >> 8 & 0xFF) | (host >> 20 & 0xFF) << 8 | uint32_t(config_.grantedRead) << 16 |
          uint32_t(config_.grantedWrite) << 24;
  for (size_t i = 0; i < kDescriptorRegions; ++i) freg_[i] = descriptorDword(kRegion, static_cast<uint32_t>(i));
}

void SpiController::attach(Bus& bus, PciConfigSpace& pci) {
  if (config_.presence == SpiPresence::Absent) return;
  PciConfigSpace::Config& function = pci.addFunction(0, kPciDevice, kPciFunction, kVendorId, config_.deviceId);
  // Bus master, and memory decode unless earlier firmware left it off.
  StoreLittleEndian(&function[0x04], 2, 0x0004 | (config_.memoryDecode ? kCommandMemorySpace : 0));
  StoreLittleEndian(&function[0x09], 3, 0x0C8000);  // serial bus controller, other
  const uint32_t base = config_.presence == SpiPresence::Unassigned ? 0 : config_.bar & kBarMask;
  StoreLittleEndian(&function[kBar0], 4, base);  // 32-bit memory BAR, not prefetchable
  pci_ = &pci;
  if (base == 0) return;
  base_ = base;
  bus.map(Space::Memory, base_, base_ + kWindowSize - 1, *this, "spi");
}

void SpiController::detach(Bus& bus, PciConfigSpace& pci) {
  if (config_.presence != SpiPresence::Absent) pci.removeFunction(0, kPciDevice, kPciFunction);
  bus.unmap(*this);
  base_ = 0;
  pci_ = nullptr;
}

bool SpiController::descriptorValid() const {
  return LoadLittleEndian(&descriptor_[kMapOffset], 4) == kSignature;
}

bool SpiController::decoding() const {
  if (pci_ == nullptr) return false;
  const PciConfigSpace::Config* function = pci_->function(0, kPciDevice, kPciFunction);
  return function != nullptr && (LoadLittleEndian(&(*function)[0x04], 2) & kCommandMemorySpace) != 0;
}

uint64_t SpiController::totalSize() const {
  uint64_t total = 0;
  for (const SpiFlashComponent& component : config_.components) total += component.size();
  return total;
}

// The section bases come from the map in the descriptor, as the hardware
// reads them; reserved sections and dwords past the descriptor read all ones.
uint32_t SpiController::descriptorDword(uint8_t section, uint32_t index) const {
  const uint8_t* map = descriptor_.data() + kMapOffset;
  uint32_t offset = 0;
  switch (section) {
    case kMap: offset = kMapOffset; break;
    case kComponent: offset = uint32_t(map[4]) << 4; break;
    case kRegion: offset = uint32_t(map[6]) << 4; break;
    case kMaster: offset = uint32_t(map[8]) << 4; break;
    case kStraps: offset = uint32_t(map[10]) << 4; break;
    default: return 0xFFFFFFFF;
  }
  offset += 4 * index;
  if (offset + 4 > descriptor_.size()) return 0xFFFFFFFF;
  return static_cast<uint32_t>(LoadLittleEndian(&descriptor_[offset], 4));
}

uint32_t SpiController::registerDword(uint32_t offset) const {
  if (offset == kBiosRegion) return freg_[1];
  if (offset == kHardwareStatus) return (descriptorValid() ? kDescriptorValid : 0) | kLockedDown;
  if (offset == kRegionAccess) return frap_;
  if (offset >= kRegion0 && offset < kRegion0 + 4 * kDescriptorRegions) return freg_[(offset - kRegion0) / 4];
  if (offset == kDescriptorControl) return fdoc_;
  if (offset == kDescriptorData) return descriptorDword(static_cast<uint8_t>(fdoc_ >> 12 & 7), fdoc_ >> 2 & 0x3FF);
  return 0;
}

// Byte by byte, so that a 16-bit read of FDOD gives the low half of the dword.
uint64_t SpiController::read(uint64_t address, unsigned width) {
  const uint64_t offset = address - base_;
  if (offset + width > kWindowSize || !decoding()) return AllOnes(width);
  uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint32_t at = static_cast<uint32_t>(offset + i);
    value |= uint64_t(registerDword(at & ~3u) >> (8 * (at & 3)) & 0xFF) << (8 * i);
  }
  return value;
}

void SpiController::write(uint64_t address, unsigned width, uint64_t value) {
  const uint64_t offset = address - base_;
  if (offset + width > kWindowSize || !decoding()) return;
  for (unsigned i = 0; i < width; ++i) {
    const uint64_t at = offset + i;
    if (at < kDescriptorControl || at >= kDescriptorControl + 4) continue;
    const unsigned shift = 8 * static_cast<unsigned>(at - kDescriptorControl);
    fdoc_ = (fdoc_ & ~(0xFFu << shift)) | uint32_t(value >> (8 * i) & 0xFF) << shift;
  }
  fdoc_ &= kDescriptorControlMask;
}

bool SpiController::accessHasEffect(uint64_t address, unsigned width, bool write) const {
  const uint64_t offset = address - base_;
  return write && decoding() && offset < kDescriptorControl + 4 && offset + width > kDescriptorControl;
}

}  // namespace sim
