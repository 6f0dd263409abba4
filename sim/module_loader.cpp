#include "sim/module_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <stdexcept>

#include "sim/module_frames.h"

namespace sim {

namespace {
using AttachFunction = void (*)(const HostBusPort*);
}

LoadedModule::LoadedModule(const std::filesystem::path& path, std::string name, Board& board) : name_(std::move(name)) {
  // RTLD_LOCAL keeps the module's symbols out of the global scope, so two
  // modules (or two loads) never share a global.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error("cannot load module " + path.string() + ": " + dlerror());
  // Known by where the loader put it, so that a stack can be named.
  link_map* map = nullptr;
  Dl_info info{};
  if (dlinfo(handle_, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && dladdr(symbol("BoardHostAttach"), &info) != 0) {
    base_ = info.dli_fbase;
    RegisterModuleFile(base_, map->l_addr, path.string());
  }
  port_ = board.connect(name_);
  entry<AttachFunction>("BoardHostAttach")(port_->hostPort());
}

LoadedModule::~LoadedModule() {
  if (handle_ == nullptr) return;
  reinterpret_cast<AttachFunction>(dlsym(handle_, "BoardHostAttach"))(nullptr);
  if (base_ != nullptr) UnregisterModuleFile(base_);
  dlclose(handle_);
}

bool LoadedModule::exports(const char* name) const { return dlsym(handle_, name) != nullptr; }

void* LoadedModule::symbol(const char* name) const {
  void* address = dlsym(handle_, name);
  if (address == nullptr) throw std::runtime_error(name_ + " exports no " + name);
  return address;
}

}  // namespace sim
