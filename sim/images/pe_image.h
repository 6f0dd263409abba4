// A PE/COFF image as the simulator loads it and fwpack packs it: the headers
// they need, the sections, and the base relocations, so that an image built
// for one address can be placed in simulated memory and run at another, or
// moved in its own file to run in place from flash.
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

// Base-relocation entry types the loader applies.
enum class PeRelocationType : uint8_t {
  Absolute = 0,  // padding in a relocation block
  HighLow = 3,   // a 32-bit address
  Dir64 = 10,    // a 64-bit address
};

struct PeRelocation {
  uint32_t rva;
  uint8_t type;  // a PeRelocationType, or whatever else the file says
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
  uint32_t sectionAlignment() const { return sectionAlignment_; }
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
  // Every base-relocation entry but the padding, unchecked.
  std::vector<PeRelocation> relocations() const;

  // True when every section lies at the file offset equal to its RVA.
  bool fileIsMemoryImage() const;
  // File offset of the `width` bytes at `rva`; throws when neither the
  // headers nor one section's file data hold them all.
  size_t fileOffset(uint32_t rva, size_t width) const;
  // Moves an image whose file is its memory image to `base`, in the file:
  // applies the base relocations and rewrites the image base in the header.
  // Anything that stops it from running there throws before the file changes.
  void rebase(uint64_t base);

 private:
  PeImage() = default;
  void checkRelocations() const;
  size_t applyRelocations(std::span<uint8_t> memory, uint64_t base) const;
  // The section whose loaded bytes hold all of [rva, rva + width), if one does.
  const PeSection* sectionHolding(uint32_t rva, uint64_t width) const;

  std::vector<uint8_t> file_;
  bool is64_ = false;
  uint16_t machine_ = 0;
  uint16_t subsystem_ = 0;
  uint64_t preferredBase_ = 0;
  uint32_t sizeOfImage_ = 0;
  uint32_t sizeOfHeaders_ = 0;
  uint32_t sectionAlignment_ = 0;
  uint32_t entryRva_ = 0;
  size_t imageBaseAt_ = 0;  // file offset of the image base field
  std::vector<PeSection> sections_;
  std::vector<PeRelocation> relocations_;  // padding included
};

}  // namespace sim
