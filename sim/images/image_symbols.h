// The symbols the build writes next to a target image
// (<name>.efi.symbols.json): its functions, data symbols and stack roots at
// RVAs from its preferred base, by which the simulator names the image's code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ImageFunction {
  uint32_t rva;
  uint32_t end;  // exclusive
  std::string name;
};

struct ImageDataSymbol {
  uint32_t rva;
  std::string name;    // qualified
  std::string symbol;  // as the linker names it
};

struct ImageStackRoot {
  std::string name;
  uint32_t rva;
  uint32_t bytes;  // worst-case stack, its return address included
};

class ImageSymbols {
 public:
  // Both throw std::runtime_error on a missing or malformed file.
  static ImageSymbols Load(const std::filesystem::path& path);
  static ImageSymbols Parse(std::string_view json);

  const std::string& image() const { return image_; }
  bool is64() const { return is64_; }
  uint64_t preferredBase() const { return preferredBase_; }

  // The function whose [rva, end) holds `rva`, or nullptr.
  const ImageFunction* functionAt(uint32_t rva) const;
  std::optional<uint32_t> functionRva(std::string_view name) const;
  // By qualified name or by the linker's name.
  std::optional<uint32_t> dataRva(std::string_view name) const;

  const std::vector<ImageFunction>& functions() const { return functions_; }
  const std::vector<ImageDataSymbol>& data() const { return data_; }
  const std::vector<ImageStackRoot>& roots() const { return roots_; }

 private:
  std::string image_;
  bool is64_ = false;
  uint64_t preferredBase_ = 0;
  std::vector<ImageFunction> functions_;  // sorted by rva
  std::vector<ImageDataSymbol> data_;
  std::vector<ImageStackRoot> roots_;
};

}  // namespace sim
