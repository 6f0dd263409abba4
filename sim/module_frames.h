// Names the functions of loaded firmware modules that are on the stack right
// now: what a debugger attached to a hung processor would show. The modules'
// dynamic symbol tables export only their entry points, so names come from
// each shared object's full symbol table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The module functions on the calling thread's stack, innermost first, as
// "BoardDxe.so!board_dxe::LoadCandidate"; frames of the simulator and of
// libraries are left out. Empty when no module is on the stack.
std::vector<std::string> ModuleFramesOnStack();

// The module function `address` lies in, as above; empty when it lies in no
// loaded module.
std::string ModuleFunctionAt(const void* address);

// Called by LoadedModule: which shared objects are firmware modules.
// `base` is where the shared object is mapped, `bias` what its symbol
// values are moved by.
void RegisterModuleFile(const void* base, uintptr_t bias, const std::string& path);
void UnregisterModuleFile(const void* base);

// The start addresses of the functions of the simulator's own executable,
// sorted: what an emulated image may call as a firmware service.
const std::vector<uint64_t>& SimulatorFunctionStarts();

}  // namespace sim
