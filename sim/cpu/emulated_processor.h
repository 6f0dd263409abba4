// A processor that executes a shipped firmware image (IA-32 or x64) on the
// simulated board, built on the Unicorn CPU emulator.
//
// Memory the image sees:
//  - RAM: host memory lent to the guest (mapMemory), at the guest address it
//    is given. The x64 images also see every page of the simulator's own
//    memory at its host address, mapped when first touched, so that the
//    cores' tables, protocol instances and pool are the same bytes the host
//    build uses.
//  - Everything else below 4 GiB is the board's bus: each load and store is
//    one bus access of the module, with its exact width and address.
//  - Firmware services: an x64 image calls the cores' EFIAPI functions
//    themselves; their code is mapped as trap pages, and a call is served
//    natively with the arguments of the x64 convention (RCX, RDX, R8, R9,
//    then the stack above the shadow space). IA-32 services are trap
//    addresses (addTrap) whose handlers read the arguments from the stack.
// Instructions that reach hardware (in, out, rdtsc, pushf, popf, cli, sti,
// pause, sidt) are served through the board as the host build's primitives
// are; hlt, instructions the board does not model, an exception, a fetch
// from memory that is not code, or a store the memory does not allow end the
// run with a fault that names the address and the image's function.
//
// Calls nest: a service that runs module code (a notification, a handler)
// calls back into the processor, which runs the function on a further
// engine and stack of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/low_memory.h"

namespace sim {

class ImageSymbols;

enum class CpuMode : uint8_t { Ia32, X64 };

enum class GuestAccess : uint8_t { Read, ReadWrite, ReadExecute, ReadWriteExecute };

// Why emulated code was stopped.
struct EmulationFault {
  uint64_t address = 0;  // the instruction, or the memory address for a bad access
  std::string where;     // the image function holding the instruction, "image+0x..." or "-"
  std::string what;
};

// The arguments of a trapped IA-32 service call.
class TrapCall {
 public:
  virtual ~TrapCall() = default;
  // The n-th 32-bit argument above the return address.
  virtual uint32_t argument(size_t n) const = 0;
};

class EmulatedProcessor {
 public:
  static constexpr size_t kStackSize = 32 * 1024;  // the images' budgets are 2 KiB at most
  static constexpr unsigned kMaxDepth = 4;

  EmulatedProcessor(CpuMode mode, Board& board, std::string moduleName);
  ~EmulatedProcessor();
  EmulatedProcessor(const EmulatedProcessor&) = delete;
  EmulatedProcessor& operator=(const EmulatedProcessor&) = delete;

  CpuMode mode() const { return mode_; }
  const std::string& moduleName() const { return moduleName_; }
  ModuleId module() const { return port_->module(); }

  // Lends `size` bytes of host memory at `host` to the guest at `address`
  // (both page-aligned, whole pages). Must be called before the first run.
  void mapMemory(uint64_t address, void* host, size_t size, GuestAccess access, std::string name);
  // An image placed at `base` in mapped memory; its instruction sites are
  // found by disassembly (each function of `symbols`, else every executable
  // section given by `codeRanges` as [rva, end) pairs).
  void addImage(std::string name, uint64_t base, size_t size, const ImageSymbols* symbols,
                std::vector<std::pair<uint32_t, uint32_t>> codeRanges);
  // An IA-32 service: returns the address to put in a table; a call there
  // runs `handler`, whose result goes to EAX.
  uint32_t addTrap(std::string name, std::function<uint32_t(const TrapCall&)> handler);

  // Asked before each store to the bus: a reason ends the run with a verdict
  // and the store never reaches the board (SMRAM written from outside SMM).
  using StoreGuard = std::function<std::optional<std::string>(uint64_t address)>;
  void guardStores(StoreGuard guard) { storeGuard_ = std::move(guard); }

  // Runs the function at `address` with `arguments` by the mode's calling
  // convention and returns RAX (EAX). When the run faults, halts or hangs,
  // the module stack the simulator runs it on is abandoned.
  uint64_t call(uint64_t address, std::span<const uint64_t> arguments);
  bool owns(uint64_t address) const;

  // The fault that stopped the last run, if one did.
  const std::optional<EmulationFault>& fault() const { return fault_; }
  // After an abandoned run: forgets the engines it left mid-instruction.
  void reset();

  // The image function at an address, "image+0x..." inside an image without
  // that detail, or nullopt outside every image.
  std::optional<std::string> describe(uint64_t address) const;
  // Deepest stack each function called from the simulator reached, in bytes
  // including its return address, by function address.
  const std::map<uint64_t, size_t>& stackDepths() const { return stackDepths_; }
  // Service calls the image made.
  uint64_t serviceCalls() const { return serviceCalls_; }

  // The image functions waiting on every processor now, innermost first: for
  // each nested call, the function that called the service being served and
  // the function the simulator called. What a debugger shows of a hang.
  static std::vector<std::string> GuestFrames();

  // The processor whose image holds `address`, if any is alive.
  static EmulatedProcessor* Owning(uint64_t address);

  struct Engine;
  // One instruction of an image that the board serves.
  struct Site {
    enum class Kind : uint8_t { Rdtsc, Pushf, Popf, Cli, Sti, Pause, Sidt, Hlt, Unmodelled };
    Kind kind;
    uint8_t size;
    std::string mnemonic;
    // sidt's memory operand: base + index * scale + displacement.
    int baseRegister = 0;
    int indexRegister = 0;
    int scale = 1;
    int64_t displacement = 0;
  };

 private:
  struct Region {
    uint64_t address;
    uint8_t* host;
    size_t size;
    GuestAccess access;
    std::string name;
  };
  struct Image {
    std::string name;
    uint64_t base;
    size_t size;
    const ImageSymbols* symbols;
  };
  struct Trap {
    std::string name;
    std::function<uint32_t(const TrapCall&)> handler;
  };

  Engine& engineAt(unsigned depth);
  void buildEngine(Engine& engine);
  void scanSites(size_t disassembler, const Image& image, uint32_t start, uint32_t end,
                 std::map<uint64_t, Site>& found);
  // The host bytes behind lent guest memory, or nullptr.
  const uint8_t* lent(uint64_t address, size_t size) const;
  void stop(Engine& engine, uint64_t address, std::string what, bool isDataAddress = false);
  bool mapHostPage(Engine& engine, uint64_t address);
  bool mapDevicePage(Engine& engine, uint64_t address);
  bool mapServicePage(Engine& engine, uint64_t address);

  // Hook bodies, called with the engine that ran into them.
  void serveSite(Engine& engine, const Site& site, uint64_t address);
  void serveHostService(Engine& engine, uint64_t address);
  void serveTrap(Engine& engine, uint64_t address);
  uint64_t busRead(uint64_t address, unsigned width);
  void busWrite(uint64_t address, unsigned width, uint64_t value);
  uint64_t cpuOp(HostCpuOp op, uint64_t* extra = nullptr);

  friend struct EngineHooks;

  CpuMode mode_;
  Board& board_;
  std::string moduleName_;
  std::unique_ptr<ModulePort> port_;
  std::vector<Region> regions_;
  std::vector<Image> images_;
  std::map<uint64_t, Site> sites_;  // by address
  std::vector<Trap> traps_;
  // The processor's own low memory: the return page, the IA-32 trap page and
  // a stack per nesting depth.
  LowMemoryArena arena_;
  uint64_t returnAddress_ = 0;
  uint64_t trapBase_ = 0;
  std::vector<uint8_t*> stacks_;
  // Per stack: below this offset it still holds the pattern.
  std::array<size_t, kMaxDepth> stackClean_{};
  // The 32-bit space between lent regions, [from, to): the bus.
  std::vector<std::pair<uint64_t, uint64_t>> deviceGaps_;
  std::vector<std::unique_ptr<Engine>> engines_;
  // Per nesting depth: the function called, and the return address of the service it is waiting for.
  struct GuestCall {
    uint64_t function = 0;
    uint64_t waitingAt = 0;
  };
  std::array<GuestCall, kMaxDepth> calls_{};
  unsigned depth_ = 0;
  std::optional<EmulationFault> fault_;
  StoreGuard storeGuard_;
  std::map<uint64_t, size_t> stackDepths_;
  uint64_t serviceCalls_ = 0;
};

}  // namespace sim
