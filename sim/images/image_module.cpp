/*
 * Loads a PE image with its symbols and maps it into an emulated processor of its own. An x64
 * driver is copied to the given memory and relocated there, while an IA-32 image is found inside
 * the firmware volume and runs where it lies. In both cases guest addresses equal host addresses,
 * so a variable's address is the base plus its RVA and the simulator can use it directly as a
 * pointer. Both constructors end by registering the image's code ranges and symbols with the
 * processor.
 */
#include "sim/images/image_module.h"

#include <cxxabi.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

namespace sim {

namespace {

constexpr uint64_t kPage = 4096;

// Rounds up to a whole page by mask, which needs a power-of-two page size: 0x1001 becomes 0x2000,
// while 0x1000 and 0 stay as they are.
uint64_t PageUp(uint64_t value) { return (value + kPage - 1) & ~(kPage - 1); }

// "_ZN9board_dxe6SpiBarE" → "board_dxe::SpiBar"; a C name stays as it is.
std::string QualifiedName(const char* name) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 && demangled != nullptr ? demangled : name;
  // The demangler allocates its result with malloc, so it is freed here once copied; after a
  // failure the pointer is null, which free accepts.
  std::free(demangled);
  return result;
}

// Every section is mapped readable; its write and execute flags choose among the four kinds of
// access.
GuestAccess SectionAccess(const PeSection& section) {
  if (section.executable()) return section.writable() ? GuestAccess::ReadWriteExecute : GuestAccess::ReadExecute;
  return section.writable() ? GuestAccess::ReadWrite : GuestAccess::Read;
}

// A life loads the same images on every boot: each symbols file is read
// once per process, and again only when the build has written it anew.
const ImageSymbols& CachedSymbols(const std::filesystem::path& path) {
  struct Entry {
    std::filesystem::file_time_type written;
    ImageSymbols symbols;
  };
  static std::map<std::filesystem::path, Entry> cache;
  const auto written = std::filesystem::last_write_time(path);
  auto it = cache.find(path);
  if (it == cache.end() || it->second.written != written) {
    // The new entry is loaded before the map is touched, so a file that fails to parse leaves the
    // old entry in place. Assigning a newer one changes what earlier references see, and each
    // module therefore keeps its own copy.
    it = cache.insert_or_assign(path, Entry{written, ImageSymbols::Load(path)}).first;
  }
  return it->second.symbols;
}

}  // namespace

std::optional<size_t> FindInPlaceImage(std::span<const uint8_t> volume, uint64_t volumeBase) {
  // Images are looked for at multiples of 8 from the volume's start, and the last candidate must
  // still have room for the 0x40-byte DOS header.
  for (size_t offset = 0; offset + 0x40 <= volume.size(); offset += 8) {
    if (volume[offset] != 'M' || volume[offset + 1] != 'Z') continue;
    try {
      // The image's length is not known yet, so the parser gets everything up to the volume's end;
      // it accepts bytes after the image.
      const PeImage image = PeImage::Parse({volume.begin() + static_cast<std::ptrdiff_t>(offset), volume.end()});
      // The preferred base tells the image that runs in place from others: in a volume at
      // 0xFFF00000, one found at offset 0x1000 must prefer 0xFFF01000.
      if (!image.is64() && image.preferredBase() == volumeBase + offset) return offset;
    } catch (const std::exception&) {
      // Bytes that only look like a header.
    }
  }
  return std::nullopt;
}

ImageModule::ImageModule(const ImageFiles& files, std::string name, Board& board, uint8_t* place)
    : name_(std::move(name)), symbols_(CachedSymbols(files.symbols)), image_(PeImage::Load(files.image)) {
  if (!image_.is64()) throw std::runtime_error(files.image.string() + " is not an x64 image");
  base_ = reinterpret_cast<uintptr_t>(place);
  // The span and the clearing cover whole pages, so `place` must have room for the image size
  // rounded up to 4096.
  const size_t size = PageUp(image_.sizeOfImage());
  std::span<uint8_t> memory(place, size);
  std::memset(place, 0, size);
  image_.placeAt(memory.first(image_.sizeOfImage()));
  // Relocation adjusts words already in memory, so it has to follow the copy.
  image_.relocate(memory.first(image_.sizeOfImage()), base_);
  processor_ = std::make_unique<EmulatedProcessor>(CpuMode::X64, board, name_);
  // Each section with its own access, the headers read-only.
  processor_->mapMemory(base_, place, PageUp(image_.sizeOfHeaders()), GuestAccess::Read, name_ + " headers");
  for (const PeSection& section : image_.sections()) {
    // Mappings cover whole pages: a section at RVA 0x3000 with 0x1234 bytes is mapped from 0x3000
    // to 0x5000.
    const uint64_t start = section.rva & ~(kPage - 1);
    const uint64_t end = PageUp(section.rva + std::max(section.virtualSize, section.rawSize));
    processor_->mapMemory(base_ + start, place + start, end - start, SectionAccess(section),
                          name_ + " " + section.name);
  }
  addImageToProcessor(memory);
}

ImageModule::ImageModule(const ImageFiles& files, std::string name, Board& board, std::span<uint8_t> volume)
    : name_(std::move(name)), symbols_(CachedSymbols(files.symbols)), image_(PeImage::Load(files.image)) {
  const uint64_t volumeBase = reinterpret_cast<uintptr_t>(volume.data());
  const auto offset = FindInPlaceImage(volume, volumeBase);
  if (!offset)
    throw std::runtime_error(fmt::format("no IA-32 image executes in place in the volume at 0x{:X}", volumeBase));
  // The volume's copy is the one that runs; the linked file only names its functions.
  image_ = PeImage::Parse({volume.begin() + static_cast<std::ptrdiff_t>(*offset), volume.end()});
  // The search matched this address to the preferred base, so no relocation is needed.
  base_ = volumeBase + *offset;
  processor_ = std::make_unique<EmulatedProcessor>(CpuMode::Ia32, board, name_);
  // Flash: read and executed, never written.
  processor_->mapMemory(volumeBase, volume.data(), volume.size(), GuestAccess::ReadExecute, "firmware volume");
  addImageToProcessor(volume.subspan(*offset, image_.sizeOfImage()));
}

ImageModule::~ImageModule() = default;

// `placed` contributes its size alone. The code ranges are half-open RVA pairs, and the symbols
// pointer refers to a member declared before the processor, hence destroyed after it.
void ImageModule::addImageToProcessor(std::span<const uint8_t> placed) {
  std::vector<std::pair<uint32_t, uint32_t>> code;
  for (const PeSection& section : image_.sections()) {
    if (section.executable()) code.emplace_back(section.rva, section.rva + section.virtualSize);
  }
  processor_->addImage(name_ + ".efi", base_, placed.size(), &symbols_, std::move(code));
}

// Tries the demangled name first, then the name as given, so both a mangled C++ name and a plain C
// name are found.
std::optional<uint64_t> ImageModule::variable(const char* name) const {
  if (const auto rva = symbols_.dataRva(QualifiedName(name))) return base_ + *rva;
  if (const auto rva = symbols_.dataRva(name)) return base_ + *rva;
  return std::nullopt;
}

void* ImageModule::symbol(const char* name) const {
  const auto address = variable(name);
  if (!address) throw std::runtime_error(name_ + " image has no variable " + QualifiedName(name));
  return reinterpret_cast<void*>(static_cast<uintptr_t>(*address));
}

bool ImageModule::exports(const char* name) const { return variable(name).has_value(); }

void* ImageModule::entryPoint(const char*) const {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(base_ + image_.entryRva()));
}

}  // namespace sim
