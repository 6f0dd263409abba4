// A firmware module as the simulator runs it: built for the host (a shared
// object, LoadedModule) or the shipped image on an emulated processor
// (ImageModule). Either way its functions are called through CallFirmware
// and its variables read at their addresses.
#pragma once

#include <string>

#include "sim/board.h"

namespace sim {

class FirmwareModule {
 public:
  virtual ~FirmwareModule() = default;

  virtual const std::string& name() const = 0;
  virtual ModuleId id() const = 0;
  // A module variable by its (Itanium-mangled) name; throws when missing.
  virtual void* symbol(const char* name) const = 0;
  virtual bool exports(const char* name) const = 0;
  // The entry point: the host build's exported function of that name, or
  // the image's own entry point.
  virtual void* entryPoint(const char* hostName) const = 0;
  // "host build" or "image".
  virtual const char* build() const = 0;

  template <typename Function>
  Function entry(const char* hostName) const {
    return reinterpret_cast<Function>(entryPoint(hostName));
  }
};

}  // namespace sim
