/*
 * Finds the names of functions in loaded ELF modules, for a single address or for the whole call
 * stack. Modules are registered under their load base, which must equal the base dladdr reports,
 * because ModuleFunctionAt looks them up by it. A module's symbols are read on the first lookup
 * that hits it and then kept; gLock guards the map and those cached symbols.
 * SimulatorFunctionStarts stands apart from the map and lists the running executable's own
 * functions.
 */
#include "sim/module_frames.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace sim {

namespace {

struct FunctionSymbol {
  uint64_t start;
  uint64_t size;
  std::string name;
};

// The bias is what loading added to the file's symbol values. symbolsRead is kept apart from the
// list so that a file without symbols is not read again at each lookup.
struct ModuleFile {
  std::string path;
  uintptr_t bias = 0;
  bool symbolsRead = false;
  std::vector<FunctionSymbol> functions;  // sorted by start
};

std::mutex gLock;
std::map<const void*, ModuleFile> gModules;  // by load base

// "board_dxe::(anonymous namespace)::LoadCandidate(unsigned long, bool)" → "board_dxe::LoadCandidate".
std::string ShortName(const char* symbol) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
  std::free(demangled);
  const std::string anonymous = "(anonymous namespace)::";
  // This must run before the cut at the first parenthesis, which would otherwise stop at
  // "(anonymous" and lose the function's name.
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.erase(at, anonymous.size());
  if (const size_t open = name.find('('); open != std::string::npos) name.resize(open);
  return name;
}

// Without `names`, only where each function starts (demangling every name costs).
std::vector<FunctionSymbol> ReadFunctions(const std::string& path, bool names = true) {
  std::vector<FunctionSymbol> functions;
  if (elf_version(EV_CURRENT) == EV_NONE) return functions;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return functions;
  if (Elf* elf = elf_begin(fd, ELF_C_READ, nullptr)) {
    for (Elf_Scn* section = elf_nextscn(elf, nullptr); section != nullptr; section = elf_nextscn(elf, section)) {
      GElf_Shdr header;
      // Only the full symbol table counts, so a stripped file yields an empty list. The entry size
      // is checked because the loop below divides by it.
      if (gelf_getshdr(section, &header) == nullptr || header.sh_type != SHT_SYMTAB || header.sh_entsize == 0) continue;
      Elf_Data* data = elf_getdata(section, nullptr);
      for (size_t i = 0; data != nullptr && i < header.sh_size / header.sh_entsize; ++i) {
        GElf_Sym symbol;
        if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
        if (GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0) continue;
        const char* name = elf_strptr(elf, header.sh_link, symbol.st_name);
        if (name != nullptr) functions.push_back({symbol.st_value, symbol.st_size, names ? ShortName(name) : std::string()});
      }
    }
    elf_end(elf);
  }
  close(fd);
  std::sort(functions.begin(), functions.end(),
            [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.start < b.start; });
  return functions;
}

}  // namespace

void RegisterModuleFile(const void* base, uintptr_t bias, const std::string& path) {
  std::lock_guard<std::mutex> lock(gLock);
  gModules[base] = ModuleFile{path, bias, false, {}};
}

void UnregisterModuleFile(const void* base) {
  std::lock_guard<std::mutex> lock(gLock);
  gModules.erase(base);
}

const std::vector<uint64_t>& SimulatorFunctionStarts() {
  static const std::vector<uint64_t> starts = [] {
    // The executable's symbol values are moved by its load bias (PIE).
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&SimulatorFunctionStarts), &info);
    const auto* header = static_cast<const ElfW(Ehdr)*>(info.dli_fbase);
    // A position-independent executable has symbol values counted from zero: 0x1200 loaded at
    // 0x555500000000 becomes 0x555500001200. A fixed-address one already holds final addresses.
    const uintptr_t bias = header->e_type == ET_DYN ? reinterpret_cast<uintptr_t>(info.dli_fbase) : 0;
    std::vector<uint64_t> result;
    for (const FunctionSymbol& f : ReadFunctions("/proc/self/exe", false)) result.push_back(f.start + bias);
    std::sort(result.begin(), result.end());
    return result;
  }();
  return starts;
}

std::string ModuleFunctionAt(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0) return {};
  std::lock_guard<std::mutex> lock(gLock);
  const auto it = gModules.find(info.dli_fbase);
  if (it == gModules.end()) return {};
  ModuleFile& file = it->second;
  if (!file.symbolsRead) {
    file.functions = ReadFunctions(file.path);
    file.symbolsRead = true;
  }
  const std::string module = std::filesystem::path(file.path).filename().string();
  const uint64_t offset = reinterpret_cast<uintptr_t>(address) - file.bias;
  // The search finds the first function starting after the offset, and the one before it is the
  // candidate. With functions at 0x100 (size 0x20) and 0x200, offset 0x110 belongs to the first,
  // while 0x150 lies in the gap and is printed as module plus offset. This relies on the list
  // being sorted.
  const auto after = std::upper_bound(file.functions.begin(), file.functions.end(), offset,
                                      [](uint64_t o, const FunctionSymbol& f) { return o < f.start; });
  if (after != file.functions.begin()) {
    const FunctionSymbol& f = *std::prev(after);
    // A symbol of size zero is treated as one byte long, so it matches at its start.
    if (offset < f.start + std::max<uint64_t>(f.size, 1)) return module + "!" + f.name;
  }
  return fmt::format("{}+0x{:X}", module, offset);
}

std::vector<std::string> ModuleFramesOnStack() {
  void* returns[128];
  const int depth = backtrace(returns, 128);
  std::vector<std::string> frames;
  for (int i = 0; i < depth; ++i) {
    // A return address lies just past its call: look up the call itself.
    const auto* call = static_cast<const char*>(returns[i]) - 1;
    std::string name = ModuleFunctionAt(call);
    // Frames outside registered modules give an empty name and are dropped. Neighbouring repeats,
    // such as direct recursion, merge into one entry; the innermost call comes first.
    if (!name.empty() && (frames.empty() || frames.back() != name)) frames.push_back(std::move(name));
  }
  return frames;
}

}  // namespace sim
