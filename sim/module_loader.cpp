#include "sim/module_loader.h"

#include <dlfcn.h>

#include <stdexcept>

namespace sim {

namespace {
using AttachFunction = void (*)(const HostBusPort*);
}

LoadedModule::LoadedModule(const std::filesystem::path& path, std::string name, Board& board) : name_(std::move(name)) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so two
  // modules (or two loads) never share a global.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load module " + path.string() + ": " + dlerror());
  port_ = board.connect(name_);
  entry<AttachFunction>("BoardHostAttach")(port_->hostPort());
}

LoadedModule::~LoadedModule() {
  if (handle_ == nullptr) return;
  reinterpret_cast<AttachFunction>(dlsym(handle_, "BoardHostAttach"))(nullptr);
  dlclose(handle_);
}

void* LoadedModule::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) throw std::runtime_error(name_ + " exports no " + name);
  return address;
}

}  // namespace sim
