// Loads a firmware module built for the host (a shared object) for one run.
// Each load is a fresh start of the module: its globals come up as in the
// image, and unloading throws them away, as a reset does on hardware.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/firmware_module.h"

namespace sim {

class LoadedModule : public FirmwareModule {
 public:
  // Loads the module and attaches it to the board under `name`.
  LoadedModule(const std::filesystem::path& path, std::string name, Board& board);
  ~LoadedModule() override;
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  const std::string& name() const override { return name_; }
  ModuleId id() const override { return port_->module(); }

  // An exported symbol of the module; throws when it is missing.
  void* symbol(const char* name) const override;
  bool exports(const char* name) const override;
  void* entryPoint(const char* name) const override { return symbol(name); }
  const char* build() const override { return "host build"; }

 private:
  std::string name_;
  void* handle_ = nullptr;
  const void* base_ = nullptr;  // where the shared object is loaded
  std::unique_ptr<ModulePort> port_;
};

}  // namespace sim
