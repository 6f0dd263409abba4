// A PE/COFF image as the simulator loads it: the headers it needs, the
// sections, and the base relocations, so that an image built for one address
// can be placed in simulated memory and run at another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace sim {

struct PeSection {
  std::string name;
  uint32_t rva;
  uint32_t virtualSize;
  uint32_t rawOffset;
  uint32_t rawSize;
  uint32_t characteristics;

  bool executable() const;
  bool writable() const;
};

class PeImage {
 public:
  static constexpr uint16_t kMachineIa32 = 0x14C;
  static constexpr uint16_t kMachineX64 = 0x8664;

  // Parses a PE32 (IA-32) or PE32+ (x64) image; throws std::runtime_error
  // naming the fault.
  static PeImage Parse(std::vector<uint8_t> file);
  static PeImage Load(const std::filesystem::path& path);

  bool is64() const { return is64_; }
  uint16_t machine() const { return machine_; }
  uint16_t subsystem() const { return subsystem_; }
  uint64_t preferredBase() const { return preferredBase_; }
  uint32_t sizeOfImage() const { return sizeOfImage_; }
  uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
  uint32_t entryRva() const { return entryRva_; }
  const std::vector<PeSection>& sections() const { return sections_; }
  const std::vector<uint8_t>& file() const { return file_; }

  // Lays the image out as a loader does: headers and each section's raw bytes
  // at their RVAs, the rest zero. `memory` holds at least sizeOfImage() bytes.
  void placeAt(std::span<uint8_t> memory) const;
  // Applies the base relocations to a placed image that will run at `base`;
  // returns the number applied. A relocation of a type other than ABSOLUTE,
  // HIGHLOW or DIR64, or one outside the image, throws before anything changes.
  size_t relocate(std::span<uint8_t> memory, uint64_t base) const;
  // The RVAs of the words the relocations touch.
  std::vector<uint32_t> relocationTargets() const;

 private:
  struct Relocation {
    uint8_t type;
    uint32_t rva;
  };

  PeImage() = default;
  void checkRelocations() const;

  std::vector<uint8_t> file_;
  bool is64_ = false;
  uint16_t machine_ = 0;
  uint16_t subsystem_ = 0;
  uint64_t preferredBase_ = 0;
  uint32_t sizeOfImage_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t entryRva_ = 0;
  std::vector<PeSection> sections_;
  std::vector<Relocation> relocations_;
};

}  // namespace sim
