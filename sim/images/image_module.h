// A shipped firmware image loaded as a firmware core loads it and run on an
// emulated processor of its own: an x64 driver copied into memory the core
// gives it and relocated there, or the IA-32 module executing in place from
// the firmware volume at its flash address.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sim/cpu/emulated_processor.h"
#include "sim/firmware_module.h"
#include "sim/images/image_symbols.h"
#include "sim/images/pe_image.h"

namespace sim {

// The image file and the symbols file the build writes beside it.
struct ImageFiles {
  std::filesystem::path image;
  std::filesystem::path symbols;
};

class ImageModule : public FirmwareModule {
 public:
  // An x64 driver placed at `place` (page-aligned host memory at its own
  // address, at least the image's size) and relocated for it.
  ImageModule(const ImageFiles& files, std::string name, Board& board, uint8_t* place);
  // The IA-32 module in place: `volume` holds the firmware volume at its
  // own address; the image is the one whose preferred base lies in it.
  ImageModule(const ImageFiles& files, std::string name, Board& board, std::span<uint8_t> volume);
  ~ImageModule() override;

  const std::string& name() const override { return name_; }
  ModuleId id() const override { return processor_->module(); }
  void* symbol(const char* name) const override;
  bool exports(const char* name) const override;
  void* entryPoint(const char*) const override;
  const char* build() const override { return "image"; }

  EmulatedProcessor& processor() { return *processor_; }
  const ImageSymbols& symbols() const { return symbols_; }
  uint64_t base() const { return base_; }

 private:
  void addImageToProcessor(std::span<const uint8_t> placed);
  std::optional<uint64_t> variable(const char* name) const;

  std::string name_;
  ImageSymbols symbols_;
  PeImage image_;
  uint64_t base_ = 0;
  std::unique_ptr<EmulatedProcessor> processor_;
};

// Finds the IA-32 image that executes in place inside a firmware volume
// lying at `volumeBase`: the offset of its first byte.
std::optional<size_t> FindInPlaceImage(std::span<const uint8_t> volume, uint64_t volumeBase);

}  // namespace sim
