// fwpack: packs the board's modules into firmware files and one firmware
// volume, with BoardPei rebased to the flash address it executes at.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "tools/fwpack/board_modules.h"
#include "tools/fwpack/packer.h"

namespace {

// Exit status for a bad command line and for a failure while reading, packing or writing; success
// returns 0.
constexpr int kBadInput = 2;

fwpack::Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw fwpack::PackError(fmt::format("{}: cannot read", path.string()));
  // The empty braces make the end-of-stream iterator, so an empty file yields an empty buffer
  // rather than an error here.
  return fwpack::Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::filesystem::path& path, const fwpack::Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A stream that failed to open stays failed, so the one check after the write reports both
  // cases.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw fwpack::PackError(fmt::format("{}: cannot write", path.string()));
}

int Run(int argc, char** argv) {
  CLI::App app{"Packs BoardPei, BoardSmm and BoardDxe into firmware files and one firmware volume."};
  std::string pei, smm, dxe, outputDir;
  fwpack::VolumeLayout layout;
  uint64_t peiBase = 0;
  app.add_option("--pei", pei, "BoardPei image (IA-32, executes in place)")->required();
  app.add_option("--smm", smm, "BoardSmm image")->required();
  app.add_option("--dxe", dxe, "BoardDxe image")->required();
  app.add_option("-o,--output", outputDir, "folder for BoardPei.ffs, BoardSmm.ffs, BoardDxe.ffs and Board.fv")
      ->required();
  app.add_option("--fv-base", layout.base, "flash address of the volume's first byte")->required();
  uint64_t volumeSize = 0;
  app.add_option("--fv-size", volumeSize,
                 "size of the volume in bytes, a multiple of the block size (default: as small as the files allow)");
  // The option object is kept because its count tells an explicit address of 0 from an absent
  // option; peiBase is 0 in both cases.
  auto* peiBaseOption = app.add_option("--pei-base", peiBase,
                                       "flash address of BoardPei's first byte (default: the first that suits it)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports a help request as a ParseError with exit code 0; app.exit prints the help and
    // returns that code.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "fwpack: " << error.what() << "\n";
    return kBadInput;
  }
  if (peiBaseOption->count() > 0) layout.inPlaceImageAddress = peiBase;
  // Without --fv-size the value stays 0, which passes both checks and gives blockCount 0, Pack's
  // request for the smallest volume. With 4096-byte blocks, 0x20000 becomes 32 blocks.
  if (volumeSize % layout.blockSize != 0 || volumeSize / layout.blockSize > UINT32_MAX) {
    std::cerr << fmt::format("fwpack: --fv-size {:#x} is not a multiple of the {}-byte block\n", volumeSize,
                             layout.blockSize);
    return kBadInput;
  }
  layout.blockCount = static_cast<uint32_t>(volumeSize / layout.blockSize);

  try {
    // Pack pairs images with modules by index and checks just that the counts agree, so this order
    // must match that of BoardModules().
    const std::vector<fwpack::Bytes> images = {ReadFile(pei), ReadFile(smm), ReadFile(dxe)};
    const fwpack::PackedVolume packed = fwpack::Pack(fwpack::BoardModules(), images, layout);
    const std::filesystem::path out(outputDir);
    // Created after Pack has succeeded, so input that Pack rejects leaves the output folder
    // untouched.
    std::filesystem::create_directories(out);
    for (const fwpack::PackedModule& module : packed.modules) {
      WriteFile(out / (module.name + ".ffs"), module.file);
      fmt::print("{:<9} {:6} bytes at volume offset {:#07x}, image at {:#010x}\n", module.name, module.file.size(),
                 module.fileOffset, module.imageAddress);
    }
    WriteFile(out / "Board.fv", packed.volume);
    // The printed end is inclusive: 0x20000 bytes at 0xFFFE0000 end at 0xFFFFFFFF.
    fmt::print("Board.fv  {:6} bytes at {:#010x}-{:#010x}\n", packed.volume.size(), layout.base,
               layout.base + packed.volume.size() - 1);
  } catch (const std::exception& error) {
    std::cerr << "fwpack: " << error.what() << "\n";
    return kBadInput;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
