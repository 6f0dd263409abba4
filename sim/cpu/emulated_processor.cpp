/*
 * Runs the machine code of x64 or IA-32 images inside the simulator with the Unicorn emulator, one
 * function call at a time. Memory is lent first, then images and traps are added, because each
 * engine is built from these lists when a call first needs it. call() prepares a stack and
 * registers and runs to a return address, while hooks pass device accesses, port I/O and selected
 * instructions to the board, and calls out of the image to host services or IA-32 traps. A service
 * may call back into an image, so each nesting depth has its own engine and stack. The hooks
 * report trouble through stop(), which keeps the first fault, and call() turns that fault into an
 * exception.
 */
#include "sim/cpu/emulated_processor.h"

#include <capstone/capstone.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "sim/devices/register_bytes.h"
#include "sim/images/image_symbols.h"
#include "sim/module_frames.h"
#include "sim/module_stack.h"

namespace sim {

namespace {

// Unicorn maps memory in units of this size, so every address and length given to it here is
// rounded or checked against it.
constexpr uint64_t kPage = 4096;
constexpr uint64_t kFourGiB = uint64_t{1} << 32;
// Filler for unused stack. call() finds how deep a run went by looking for the first byte that no
// longer holds it.
constexpr uint8_t kStackPattern = 0xA5;
constexpr size_t kArenaPages = 2;  // the return page and the IA-32 trap page
// Where the processor's own memory goes: away from the cores' slots, and
// below 0x7FFF8000, where AddressSanitizer keeps its shadow of low memory.
constexpr uint64_t kProcessorSlots = 0x60000000;
// x64 services take at most this many arguments (4 in registers, the rest on the stack).
constexpr size_t kServiceArguments = 12;

// Non-owning list of the living processors in order of construction. The constructor appends and
// the destructor erases, so Owning() and GuestFrames() can walk it without meeting a dead pointer.
std::vector<EmulatedProcessor*>& Alive() {
  static std::vector<EmulatedProcessor*> alive;
  return alive;
}

uint32_t UcProtection(GuestAccess access) {
  switch (access) {
    case GuestAccess::Read: return UC_PROT_READ;
    case GuestAccess::ReadWrite: return UC_PROT_READ | UC_PROT_WRITE;
    case GuestAccess::ReadExecute: return UC_PROT_READ | UC_PROT_EXEC;
    case GuestAccess::ReadWriteExecute: return UC_PROT_ALL;
  }
  // Reached only by a value outside the enumeration, as the switch returns for each access kind it
  // lists.
  return UC_PROT_NONE;
}

void Check(uc_err status, const char* what) {
  if (status != UC_ERR_OK) throw std::runtime_error(fmt::format("emulator: {}: {}", what, uc_strerror(status)));
}

// The executable segment of the simulator that holds the cores' service functions.
struct CodeSegment {
  uint64_t start = 0;
  uint64_t end = 0;
};

// Finds the segment by looking for the one that contains this very function: dl_iterate_phdr walks
// the loaded objects, and the address of SimulatorCode serves as the probe. The search runs once,
// and later calls return the stored range.
CodeSegment SimulatorCode() {
  static const CodeSegment segment = [] {
    Dl_info info{};
    dladdr(reinterpret_cast<const void*>(&SimulatorCode), &info);
    struct Search {
      const void* base;
      CodeSegment found;
    } search{info.dli_fbase, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* object, size_t, void* data) {
          auto& s = *static_cast<Search*>(data);
          for (int i = 0; i < object->dlpi_phnum; ++i) {
            const ElfW(Phdr)& ph = object->dlpi_phdr[i];
            if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0) continue;
            const uint64_t start = object->dlpi_addr + ph.p_vaddr;
            const uint64_t probe = reinterpret_cast<uintptr_t>(reinterpret_cast<const void*>(&SimulatorCode));
            if (probe >= start && probe < start + ph.p_memsz) {
              // Widened to whole pages, since pages are what gets mapped later: a segment from
              // 0x401200 to 0x403010 becomes 0x401000 to 0x404000. Returning 1 ends the walk over
              // the loaded objects.
              s.found = {start & ~(kPage - 1), (start + ph.p_memsz + kPage - 1) & ~(kPage - 1)};
              return 1;
            }
          }
          return 0;
        },
        &search);
    return search.found;
  }();
  return segment;
}

// What the image sees where the simulator's code lies: hlt everywhere. The
// service hook serves each call at its first instruction, so these bytes only
// give the emulator one-instruction blocks to translate instead of the
// simulator's own code, and stop it should a call ever go unserved.
void* ServiceTrapPages() {
  // One buffer as long as the code segment, shared by all engines and kept for the life of the
  // process. Offset n in it stands for offset n in the segment, which mapServicePage relies on.
  static void* const pages = [] {
    const CodeSegment code = SimulatorCode();
    void* memory = mmap(nullptr, code.end - code.start, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("emulator: no memory for the service trap pages");
    std::memset(memory, 0xF4, code.end - code.start);
    mprotect(memory, code.end - code.start, PROT_READ);
    return memory;
  }();
  return pages;
}

// Expects a page-aligned address, as msync refuses others. The cheap msync test comes first, and
// only a mapped page costs a pass through /proc/self/maps. The result is true only for a readable
// page, and writable means something only then.
bool HostPageMapped(uint64_t page, bool& writable) {
  // msync fails with ENOMEM on an address no mapping covers.
  if (msync(reinterpret_cast<void*>(page), kPage, MS_ASYNC) != 0) return false;
  writable = false;
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps == nullptr) return false;
  char line[512];
  bool found = false;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[5] = {};
    // A map line begins like "7f0000000000-7f0000021000 rw-p": start, exclusive end, then four
    // permission letters, of which the first two are used here.
    if (std::sscanf(line, "%lx-%lx %4s", &start, &end, perms) != 3) continue;
    if (page >= start && page < end) {
      found = perms[0] == 'r';
      writable = perms[1] == 'w';
      break;
    }
  }
  std::fclose(maps);
  return found;
}

}  // namespace

// The engine of one nesting depth. Its address is the user pointer of every Unicorn hook, so it
// must not move while the engine lives; engines_ therefore holds it through a pointer and can grow
// freely.
struct EmulatedProcessor::Engine {
  uc_engine* uc = nullptr;
  EmulatedProcessor* processor = nullptr;
  unsigned depth = 0;
  ~Engine() {
    // The handle is still null when uc_open failed, and then there is nothing to close.
    if (uc != nullptr) uc_close(uc);
  }
};

namespace {

// The bus's backing store for every processor: what a load from device space
// reads is written here by the hook just before the load takes it.
uint8_t* DeviceBacking() {
  // Reserves the whole 32-bit space once, so that a guest address is simply the offset into it.
  // MAP_NORESERVE keeps this affordable: the host supplies memory only for pages that are touched.
  static uint8_t* const backing = [] {
    void* memory = mmap(nullptr, kFourGiB, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("emulator: no address space for the device backing");
    return static_cast<uint8_t*>(memory);
  }();
  return backing;
}

}  // namespace

// The Unicorn callbacks; each finds its processor through the engine.
struct EngineHooks {
  // Unicorn puts the returned value into AL, AX or EAX according to the size of the IN
  // instruction.
  static uint32_t In(uc_engine*, uint32_t port, int size, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    return static_cast<uint32_t>(e.processor->port_->hostPort()->access(
        e.processor->port_->hostPort()->context, kHostIoRead, static_cast<uint32_t>(size), port, 0));
  }
  static void Out(uc_engine*, uint32_t port, int size, uint32_t value, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    e.processor->port_->hostPort()->access(e.processor->port_->hostPort()->context, kHostIoWrite,
                                           static_cast<uint32_t>(size), port, value);
  }
  // Device space: a load gets the bus's answer written into the backing just before it reads it.
  static bool Device(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t value, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    EmulatedProcessor& p = *e.processor;
    const auto width = static_cast<unsigned>(size);
    if (type == UC_MEM_READ) {
      StoreLittleEndian(DeviceBacking() + address, width, p.busRead(address, width));
    } else if (type == UC_MEM_WRITE) {
      // The guard sees the store before the bus does. If it gives a reason to refuse, the run
      // stops with that reason and the board receives nothing. Stores to lent memory do not come
      // here, as this hook covers only the gaps between lent regions.
      if (p.storeGuard_) {
        if (auto refused = p.storeGuard_(address)) {
          p.stop(e, address, *refused, true);
          return true;
        }
      }
      p.busWrite(address, width, static_cast<uint64_t>(value));
    }
    return true;
  }
  // Returning true tells Unicorn to retry the access on the page just mapped, and false ends the
  // run. A fetch may only lead to a service page in x64 mode, so jumping into device space is a
  // fault, while a load or store below 4 GiB goes to the bus.
  static bool Unmapped(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    EmulatedProcessor& p = *e.processor;
    if (type == UC_MEM_FETCH_UNMAPPED && p.mode_ == CpuMode::X64 && p.mapServicePage(e, address)) return true;
    if (type != UC_MEM_FETCH_UNMAPPED) {
      if (address < kFourGiB) return p.mapDevicePage(e, address);
      // Above 4 GiB lies the simulator's own memory. An x64 image holds real host pointers to it,
      // so the page is mapped at the same address.
      if (p.mode_ == CpuMode::X64 && p.mapHostPage(e, address)) return true;
    }
    const char* what = type == UC_MEM_FETCH_UNMAPPED   ? "instruction fetch from unmapped memory"
                       : type == UC_MEM_WRITE_UNMAPPED ? "store to unmapped memory"
                                                       : "load from unmapped memory";
    p.stop(e, address, what, type != UC_MEM_FETCH_UNMAPPED);
    return false;
  }
  // Enforces the access each region was lent with: a store into a ReadExecute region, for
  // instance, ends the run here.
  static bool Protection(uc_engine*, uc_mem_type type, uint64_t address, int, int64_t, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    const char* what = type == UC_MEM_FETCH_PROT   ? "instruction fetch from memory that is not code"
                       : type == UC_MEM_WRITE_PROT ? "store to read-only memory"
                                                   : "load from memory that may not be read";
    e.processor->stop(e, address, what, type != UC_MEM_FETCH_PROT);
    return false;
  }
  // No interrupt or exception is delivered to the image; each one is a fault at the current
  // instruction.
  static void Interrupt(uc_engine* uc, uint32_t vector, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    uint64_t pc = 0;
    uc_reg_read(uc, e.processor->mode_ == CpuMode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, &pc);
    e.processor->stop(e, pc, fmt::format("processor exception or interrupt {}", vector));
  }
  static bool Invalid(uc_engine* uc, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    uint64_t pc = 0;
    uc_reg_read(uc, e.processor->mode_ == CpuMode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, &pc);
    e.processor->stop(e, pc, "invalid instruction");
    return false;
  }
  static void SiteHook(uc_engine*, uint64_t address, uint32_t, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    // The lookup cannot miss: buildEngine places this hook on exactly the addresses that are keys
    // of sites_.
    e.processor->serveSite(e, e.processor->sites_.at(address), address);
  }
  static void HostService(uc_engine*, uint64_t address, uint32_t, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    e.processor->serveHostService(e, address);
  }
  static void TrapHook(uc_engine*, uint64_t address, uint32_t, void* data) {
    auto& e = *static_cast<EmulatedProcessor::Engine*>(data);
    e.processor->serveTrap(e, address);
  }
};

EmulatedProcessor::EmulatedProcessor(CpuMode mode, Board& board, std::string moduleName)
    : mode_(mode),
      board_(board),
      moduleName_(std::move(moduleName)),
      port_(board.connect(moduleName_)),
      // Away from the slots the cores take, so that their tables lie where the host build has them.
      arena_(kArenaPages * kPage + kMaxDepth * kStackSize + kPage, kProcessorSlots) {
  auto* pages = static_cast<uint8_t*>(arena_.allocateBytes(kArenaPages * kPage, kPage));
  std::memset(pages, 0xF4, kPage);          // return page: hlt, never reached (the run stops there)
  std::memset(pages + kPage, 0xC3, kPage);  // IA-32 trap page: ret, after the hook has served the call
  // The processor's pages and stacks are mapped at their host addresses, so call() can write a
  // frame through the same number that the guest sees in its stack pointer. For IA-32 this needs
  // addresses that fit in 32 bits.
  returnAddress_ = reinterpret_cast<uintptr_t>(pages);
  trapBase_ = returnAddress_ + kPage;
  regions_.push_back({returnAddress_, pages, 2 * kPage, GuestAccess::ReadExecute, "processor pages"});
  // One region for all stacks: every region mapped costs the emulator a rebuild of its memory map.
  auto* stacks = static_cast<uint8_t*>(arena_.allocateBytes(kMaxDepth * kStackSize, kPage));
  // stacks_ holds the lowest address of each slot; a call at depth d starts near the upper end of
  // slot d and grows down.
  for (unsigned d = 0; d < kMaxDepth; ++d) stacks_.push_back(stacks + d * kStackSize);
  regions_.push_back(
      {reinterpret_cast<uintptr_t>(stacks), stacks, kMaxDepth * kStackSize, GuestAccess::ReadWrite, "stacks"});
  // Comes last, so that a constructor that throws earlier leaves no pointer behind: the destructor
  // that would erase it does not run in that case.
  Alive().push_back(this);
}

EmulatedProcessor::~EmulatedProcessor() { std::erase(Alive(), this); }

// Finds the processor that has an image at this address, or null if none does. Lent data memory
// and stacks do not count.
EmulatedProcessor* EmulatedProcessor::Owning(uint64_t address) {
  for (EmulatedProcessor* p : Alive()) {
    if (p->owns(address)) return p;
  }
  return nullptr;
}

bool EmulatedProcessor::owns(uint64_t address) const {
  // The offset is compared with the size, instead of the address with base + size, so the sum
  // cannot overflow.
  return std::any_of(images_.begin(), images_.end(),
                     [&](const Image& i) { return address >= i.base && address - i.base < i.size; });
}

// Lends host memory to the guest without copying it: engines work directly on these bytes, so the
// memory must stay valid as long as an engine exists. An engine takes over the region list when it
// is built, hence the refusal once there is one.
void EmulatedProcessor::mapMemory(uint64_t address, void* host, size_t size, GuestAccess access, std::string name) {
  if (!engines_.empty()) throw std::logic_error("emulator: memory lent after the first run");
  if (address % kPage != 0 || size % kPage != 0 || reinterpret_cast<uintptr_t>(host) % kPage != 0) {
    throw std::invalid_argument("emulator: memory must be lent in whole pages: " + name);
  }
  regions_.push_back({address, static_cast<uint8_t*>(host), size, access, std::move(name)});
}

// The image's memory must have been lent before, as its code is read here. If there are symbols
// with functions, their ranges replace codeRanges, which keeps data from being decoded as
// instructions. The symbols pointer is stored for describe(), so it must outlive the processor's
// use of it.
void EmulatedProcessor::addImage(std::string name, uint64_t base, size_t size, const ImageSymbols* symbols,
                                 std::vector<std::pair<uint32_t, uint32_t>> codeRanges) {
  images_.push_back({std::move(name), base, size, symbols});
  const Image& image = images_.back();
  if (symbols != nullptr && !symbols->functions().empty()) {
    codeRanges.clear();
    for (const ImageFunction& f : symbols->functions()) codeRanges.emplace_back(f.rva, f.end);
  }
  // A life loads the same image at the same place again and again (BoardPei
  // on every boot): its sites are disassembled once per process.
  static std::map<std::tuple<CpuMode, uint64_t, size_t>, std::map<uint64_t, Site>> scannedImages;
  size_t hash = 0;
  for (const auto& [start, end] : codeRanges) {
    // Empty ranges and ranges that reach past the image are left out here, and scanSites skips
    // them by the same test.
    if (end <= start || end > size) continue;
    const uint8_t* code = lent(base + start, end - start);
    if (code == nullptr) throw std::logic_error("emulator: image code outside lent memory: " + image.name);
    hash ^= std::hash<std::string_view>()(std::string_view(reinterpret_cast<const char*>(code), end - start)) +
            0x9E3779B97F4A7C15ULL + (hash << 6) + (hash >> 2);
  }
  // The base belongs in the key because the cached sites are stored under absolute addresses, and
  // the mode because the same bytes decode differently in 32-bit and 64-bit code.
  const auto key = std::make_tuple(mode_, base, hash);
  auto cached = scannedImages.find(key);
  if (cached == scannedImages.end()) {
    std::map<uint64_t, Site> found;
    csh handle = 0;
    if (cs_open(CS_ARCH_X86, mode_ == CpuMode::X64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK) {
      throw std::runtime_error("emulator: the disassembler does not start");
    }
    // Without details Capstone leaves out the operands, which scanSites needs to spot
    // control-register moves and to take sidt apart.
    cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
    for (const auto& [start, end] : codeRanges) scanSites(handle, image, start, end, found);
    cs_close(&handle);
    cached = scannedImages.emplace(key, std::move(found)).first;
  }
  sites_.insert(cached->second.begin(), cached->second.end());
}

// Translates a guest range to host memory. The whole range must lie in a single region: one that
// crosses from one region into an adjacent one gives null, like one that was not lent at all.
const uint8_t* EmulatedProcessor::lent(uint64_t address, size_t size) const {
  for (const Region& r : regions_) {
    if (address >= r.address && address - r.address + size <= r.size) return r.host + (address - r.address);
  }
  return nullptr;
}

// Sweeps a code range from start to end and records the instructions that the board has to answer
// or that must stop the run. Everything else is left to the emulator. The caller has already
// checked that the range is lent.
void EmulatedProcessor::scanSites(csh handle, const Image& image, uint32_t start, uint32_t end,
                                  std::map<uint64_t, Site>& found) {
  if (end <= start || end > image.size) return;
  const uint64_t address = image.base + start;
  const uint8_t* code = lent(address, end - start);
  // A single instruction buffer, refilled on every turn of the loop; cs_disasm_iter also moves
  // bytes, left and at past what it decoded.
  cs_insn* insn = cs_malloc(handle);
  const uint8_t* bytes = code;
  size_t left = end - start;
  uint64_t at = address;
  while (left > 0) {
    if (!cs_disasm_iter(handle, &bytes, &left, &at, insn)) {
      // Data between functions: step over one byte.
      ++bytes;
      --left;
      ++at;
      continue;
    }
    using Kind = Site::Kind;
    std::optional<Kind> kind;
    switch (insn->id) {
      case X86_INS_RDTSC: kind = Kind::Rdtsc; break;
      case X86_INS_PUSHF:
      case X86_INS_PUSHFD:
      case X86_INS_PUSHFQ: kind = Kind::Pushf; break;
      case X86_INS_POPF:
      case X86_INS_POPFD:
      case X86_INS_POPFQ: kind = Kind::Popf; break;
      case X86_INS_CLI: kind = Kind::Cli; break;
      case X86_INS_STI: kind = Kind::Sti; break;
      case X86_INS_PAUSE: kind = Kind::Pause; break;
      case X86_INS_SIDT: kind = Kind::Sidt; break;
      case X86_INS_HLT: kind = Kind::Hlt; break;
      // These would touch processor state that the board has no answer for, so reaching one stops
      // the run with its mnemonic instead of carrying on with a made-up result.
      case X86_INS_RDMSR:
      case X86_INS_WRMSR:
      case X86_INS_CPUID:
      case X86_INS_LGDT:
      case X86_INS_LIDT:
      case X86_INS_INVD:
      case X86_INS_WBINVD:
      case X86_INS_RDPMC:
      case X86_INS_RDTSCP:
      case X86_INS_RSM:
      case X86_INS_SGDT:
      case X86_INS_LTR:
      case X86_INS_LLDT:
      case X86_INS_XSETBV: kind = Kind::Unmodelled; break;
      default: break;
    }
    // A move to or from a control register has the same instruction id as any other mov, so only
    // its operands tell it apart.
    if (insn->id == X86_INS_MOV && insn->detail != nullptr) {
      for (uint8_t i = 0; i < insn->detail->x86.op_count; ++i) {
        const cs_x86_op& op = insn->detail->x86.operands[i];
        if (op.type == X86_OP_REG && op.reg >= X86_REG_CR0 && op.reg <= X86_REG_CR15) kind = Kind::Unmodelled;
      }
    }
    if (!kind) continue;
    Site site{*kind, static_cast<uint8_t>(insn->size), insn->mnemonic};
    // The other kinds need nothing but their length. sidt also writes to memory, so the parts of
    // its address are kept, and serveSite computes the target from the register values of the
    // moment.
    if (*kind == Kind::Sidt) {
      const cs_x86_op& op = insn->detail->x86.operands[0];
      if (op.type != X86_OP_MEM) throw std::runtime_error("emulator: sidt without a memory operand");
      auto reg = [](x86_reg r) -> int {
        switch (r) {
          // Zero stands for "no register" in baseRegister and indexRegister, and serveSite tests
          // for it.
          case X86_REG_INVALID: return 0;
          case X86_REG_RAX: return UC_X86_REG_RAX;
          case X86_REG_RBX: return UC_X86_REG_RBX;
          case X86_REG_RCX: return UC_X86_REG_RCX;
          case X86_REG_RDX: return UC_X86_REG_RDX;
          case X86_REG_RSI: return UC_X86_REG_RSI;
          case X86_REG_RDI: return UC_X86_REG_RDI;
          case X86_REG_RBP: return UC_X86_REG_RBP;
          case X86_REG_RSP: return UC_X86_REG_RSP;
          case X86_REG_R8: return UC_X86_REG_R8;
          case X86_REG_R9: return UC_X86_REG_R9;
          case X86_REG_R10: return UC_X86_REG_R10;
          case X86_REG_R11: return UC_X86_REG_R11;
          case X86_REG_R12: return UC_X86_REG_R12;
          case X86_REG_R13: return UC_X86_REG_R13;
          case X86_REG_R14: return UC_X86_REG_R14;
          case X86_REG_R15: return UC_X86_REG_R15;
          case X86_REG_EAX: return UC_X86_REG_EAX;
          case X86_REG_EBX: return UC_X86_REG_EBX;
          case X86_REG_ECX: return UC_X86_REG_ECX;
          case X86_REG_EDX: return UC_X86_REG_EDX;
          case X86_REG_ESI: return UC_X86_REG_ESI;
          case X86_REG_EDI: return UC_X86_REG_EDI;
          case X86_REG_EBP: return UC_X86_REG_EBP;
          case X86_REG_ESP: return UC_X86_REG_ESP;
          default: throw std::runtime_error("emulator: sidt with an operand register it does not serve");
        }
      };
      site.baseRegister = reg(op.mem.base);
      site.indexRegister = reg(op.mem.index);
      site.scale = op.mem.scale;
      site.displacement = op.mem.disp;
    }
    found.emplace(insn->address, std::move(site));
  }
  cs_free(insn, 1);
}

// Gives the handler an address that IA-32 code can call. Each byte of the trap page is one ret and
// thus one trap: the third trap gets trapBase_ + 2, and serveTrap gets back index 2 by
// subtracting. That limits a processor to 4096 traps. The hook range is fixed when an engine is
// built, so traps have to be added before the first call.
uint32_t EmulatedProcessor::addTrap(std::string name, std::function<uint32_t(const TrapCall&)> handler) {
  if (traps_.size() >= kPage) throw std::length_error("emulator: trap page full");
  traps_.push_back({std::move(name), std::move(handler)});
  return static_cast<uint32_t>(trapBase_ + traps_.size() - 1);
}

// Builds the engine for a depth on its first use. A nested call cannot borrow the outer one, which
// is still in the middle of uc_emu_start.
EmulatedProcessor::Engine& EmulatedProcessor::engineAt(unsigned depth) {
  while (engines_.size() <= depth) engines_.push_back(nullptr);
  if (!engines_[depth]) {
    engines_[depth] = std::make_unique<Engine>();
    engines_[depth]->processor = this;
    engines_[depth]->depth = depth;
    buildEngine(*engines_[depth]);
  }
  return *engines_[depth];
}

void EmulatedProcessor::buildEngine(Engine& e) {
  Check(uc_open(UC_ARCH_X86, mode_ == CpuMode::X64 ? UC_MODE_64 : UC_MODE_32, &e.uc), "open");
  uc_engine* uc = e.uc;
  // Sorted by address so that the loop below can find the gaps between regions in one pass.
  std::vector<Region> sorted = regions_;
  std::sort(sorted.begin(), sorted.end(), [](const Region& a, const Region& b) { return a.address < b.address; });
  for (const Region& r : sorted) {
    Check(uc_mem_map_ptr(uc, r.address, r.size, UcProtection(r.access), r.host), r.name.c_str());
  }
  // The rest of the 32-bit space is the bus.
  uc_hook hook;
  // End of the lent memory seen so far. With one region from 0x60000000 to 0x60010000, the gaps
  // become 0 to 0x60000000 and 0x60010000 to 4 GiB. Each engine recomputes the same list, as
  // regions_ cannot grow while engines exist.
  uint64_t next = 0;
  // Device pages are mapped when first touched (mapping the whole space up
  // front costs milliseconds per engine); the hooks cover it all.
  deviceGaps_.clear();
  auto device = [&](uint64_t from, uint64_t to) {
    // Adjacent regions leave no gap, and neither does a last region that reaches 4 GiB or beyond.
    if (to <= from) return;
    deviceGaps_.emplace_back(from, to);
    // Unicorn takes the end of a hook range as inclusive, hence to - 1, while deviceGaps_ keeps
    // the exclusive end.
    Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&EngineHooks::Device),
                      &e, from, to - 1),
          "device hook");
  };
  for (const Region& r : sorted) {
    if (r.address >= kFourGiB) break;
    device(next, r.address);
    next = std::max(next, r.address + r.size);
  }
  device(next, kFourGiB);

  if (mode_ == CpuMode::X64) {
    // Its pages are mapped as the image first calls into them (mapping
    // costs the emulator work for every page of the range).
    const CodeSegment code = SimulatorCode();
    Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&EngineHooks::HostService), &e, code.start,
                      code.end - 1),
          "service hook");
  } else if (!traps_.empty()) {
    Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&EngineHooks::TrapHook), &e, trapBase_,
                      trapBase_ + traps_.size() - 1),
          "trap hook");
  }
  // For Unicorn a range whose begin is greater than its end, here 1 and 0, means every address.
  // The hooks below use it as well.
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&EngineHooks::In), &e, 1, 0, UC_X86_INS_IN),
        "in hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&EngineHooks::Out), &e, 1, 0, UC_X86_INS_OUT),
        "out hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(&EngineHooks::Unmapped), &e, 1, 0),
        "unmapped hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&EngineHooks::Protection), &e, 1, 0),
        "protection hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&EngineHooks::Interrupt), &e, 1, 0),
        "interrupt hook");
  Check(uc_hook_add(uc, &hook, UC_HOOK_INSN_INVALID, reinterpret_cast<void*>(&EngineHooks::Invalid), &e, 1, 0),
        "invalid-instruction hook");
  // One hook per recorded instruction, limited to its own address, so that ordinary code runs
  // without a callback.
  for (const auto& [address, site] : sites_) {
    Check(uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&EngineHooks::SiteHook), &e, address, address),
          "instruction hook");
  }
}

// Maps the page of hlt bytes that corresponds to the called page, at the address the image called.
// It refuses anything outside the simulator's code segment, which Unmapped then reports as a bad
// fetch.
bool EmulatedProcessor::mapServicePage(Engine& e, uint64_t address) {
  const CodeSegment code = SimulatorCode();
  if (address < code.start || address >= code.end) return false;
  const uint64_t page = address & ~(kPage - 1);
  void* trap = static_cast<uint8_t*>(ServiceTrapPages()) + (page - code.start);
  return uc_mem_map_ptr(e.uc, page, kPage, UC_PROT_READ | UC_PROT_EXEC, trap) == UC_ERR_OK;
}

bool EmulatedProcessor::mapDevicePage(Engine& e, uint64_t address) {
  // A chunk around the address, within its gap between lent regions: fewer
  // mappings than page by page, and no cost for device space never touched.
  constexpr uint64_t kChunk = 64 << 10;
  for (const auto& [from, to] : deviceGaps_) {
    if (address < from || address >= to) continue;
    // Cut to the gap so that it cannot overlap lent memory. In a gap from 0x60012000, an access to
    // 0x60013004 lies in the chunk 0x60010000 to 0x60020000, and 0x60012000 to 0x60020000 is
    // mapped. Any address in that piece gives the same bounds, so no piece is mapped twice.
    const uint64_t start = std::max(from, address & ~(kChunk - 1));
    const uint64_t end = std::min(to, (address & ~(kChunk - 1)) + kChunk);
    return uc_mem_map_ptr(e.uc, start, end - start, UC_PROT_READ | UC_PROT_WRITE, DeviceBacking() + start) == UC_ERR_OK;
  }
  return false;
}

// Maps one page of the simulator's data at its own address, writable only if the host has it
// writable, and without execute permission: code is reached through service pages alone.
bool EmulatedProcessor::mapHostPage(Engine& e, uint64_t address) {
  const uint64_t page = address & ~(kPage - 1);
  bool writable = false;
  if (!HostPageMapped(page, writable)) return false;
  const uint32_t protection = UC_PROT_READ | (writable ? UC_PROT_WRITE : 0);
  if (uc_mem_map_ptr(e.uc, page, kPage, protection, reinterpret_cast<void*>(page)) != UC_ERR_OK) return false;
  return true;
}

void EmulatedProcessor::stop(Engine& e, uint64_t address, std::string what, bool isDataAddress) {
  // The first fault wins. When a nested call fails, its exception passes through the service into
  // the outer engine's hook, which calls stop() again; the outer call then still reports the place
  // where things went wrong.
  if (!fault_) {
    uint64_t pc = 0;
    uc_reg_read(e.uc, mode_ == CpuMode::X64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, &pc);
    EmulationFault fault;
    fault.address = address;
    // For a bad load or store the culprit is the instruction at the program counter, and address
    // goes into the text. For a bad fetch, address is itself the instruction.
    const uint64_t instruction = isDataAddress ? pc : address;
    fault.where = describe(instruction).value_or(fmt::format("0x{:X}", instruction));
    fault.what = isDataAddress ? fmt::format("{} at 0x{:X}", what, address) : std::move(what);
    fault_ = std::move(fault);
  }
  // Done even if a fault is already recorded, as the engine at this depth still has to halt.
  uc_emu_stop(e.uc);
}

// Names an address by its image: a data symbol that starts exactly there, else the function around
// it with an offset such as "image!f+0x12", else the bare offset into the image. Empty if no image
// contains the address.
std::optional<std::string> EmulatedProcessor::describe(uint64_t address) const {
  for (const Image& image : images_) {
    if (address < image.base || address - image.base >= image.size) continue;
    const auto rva = static_cast<uint32_t>(address - image.base);
    if (image.symbols != nullptr) {
      for (const ImageDataSymbol& d : image.symbols->data()) {
        if (d.rva == rva) return fmt::format("{}!{}", image.name, d.name);
      }
      if (const ImageFunction* f = image.symbols->functionAt(rva)) {
        return rva == f->rva ? fmt::format("{}!{}", image.name, f->name)
                             : fmt::format("{}!{}+0x{:X}", image.name, f->name, rva - f->rva);
      }
    }
    return fmt::format("{}+0x{:X}", image.name, rva);
  }
  return std::nullopt;
}

uint64_t EmulatedProcessor::busRead(uint64_t address, unsigned width) {
  const HostBusPort* port = port_->hostPort();
  return port->access(port->context, kHostMemRead, width, address, 0);
}

void EmulatedProcessor::busWrite(uint64_t address, unsigned width, uint64_t value) {
  const HostBusPort* port = port_->hostPort();
  port->access(port->context, kHostMemWrite, width, address, value);
}

// Passes a processor operation to the board. extra receives a second result where there is one, as
// the limit does for the IDT base.
uint64_t EmulatedProcessor::cpuOp(HostCpuOp op, uint64_t* extra) {
  const HostBusPort* port = port_->hostPort();
  return port->cpu(port->context, op, extra);
}

// Runs before the emulator executes the instruction, does its work through the board and moves the
// instruction pointer past it, so the emulator never executes it itself.
void EmulatedProcessor::serveSite(Engine& e, const Site& site, uint64_t address) {
  uc_engine* uc = e.uc;
  const bool x64 = mode_ == CpuMode::X64;
  const int ip = x64 ? UC_X86_REG_RIP : UC_X86_REG_EIP;
  const int sp = x64 ? UC_X86_REG_RSP : UC_X86_REG_ESP;
  const unsigned word = x64 ? 8 : 4;
  using Kind = Site::Kind;
  uint64_t next = address + site.size;
  switch (site.kind) {
    case Kind::Rdtsc: {
      const uint64_t tsc = cpuOp(kHostCpuReadTsc);
      // Split as rdtsc does it: 0x123456789 gives 0x23456789 in EAX and 1 in EDX. In 64-bit mode
      // the full registers are written, which clears their upper halves.
      const uint64_t low = tsc & 0xFFFFFFFF, high = tsc >> 32;
      uc_reg_write(uc, UC_X86_REG_RAX, &low);
      uc_reg_write(uc, UC_X86_REG_RDX, &high);
      if (!x64) {
        uc_reg_write(uc, UC_X86_REG_EAX, &low);
        uc_reg_write(uc, UC_X86_REG_EDX, &high);
      }
      break;
    }
    case Kind::Pushf: {
      // The flags come from the board, which keeps the interrupt state. The stack pointer moves
      // only after the store has succeeded.
      const uint64_t flags = cpuOp(kHostCpuReadFlags);
      uint64_t rsp = 0;
      uc_reg_read(uc, sp, &rsp);
      rsp -= word;
      if (uc_mem_write(uc, rsp, &flags, word) != UC_ERR_OK)
        return stop(e, rsp, "pushf to memory it cannot store", true);
      uc_reg_write(uc, sp, &rsp);
      break;
    }
    case Kind::Popf: {
      uint64_t rsp = 0, flags = 0;
      uc_reg_read(uc, sp, &rsp);
      if (uc_mem_read(uc, rsp, &flags, word) != UC_ERR_OK) return stop(e, rsp, "popf from memory it cannot load", true);
      // Bit 9 of the popped word is the interrupt flag, the one part of it that is passed to the
      // board.
      cpuOp((flags & 0x200) != 0 ? kHostCpuInterruptsOn : kHostCpuInterruptsOff);
      rsp += word;
      uc_reg_write(uc, sp, &rsp);
      break;
    }
    case Kind::Cli: cpuOp(kHostCpuInterruptsOff); break;
    case Kind::Sti: cpuOp(kHostCpuInterruptsOn); break;
    case Kind::Pause: cpuOp(kHostCpuPause); break;
    case Kind::Sidt: {
      uint64_t limit = 0;
      const uint64_t base = cpuOp(kHostCpuReadIdtBase, &limit);
      uint64_t target = static_cast<uint64_t>(site.displacement);
      uint64_t value = 0;
      if (site.baseRegister == UC_X86_REG_RIP || site.baseRegister == UC_X86_REG_EIP) {
        target += next;
      } else if (site.baseRegister != 0) {
        uc_reg_read(uc, site.baseRegister, &value);
        target += value;
      }
      if (site.indexRegister != 0) {
        uc_reg_read(uc, site.indexRegister, &value);
        target += value * static_cast<uint64_t>(site.scale);
      }
      // IA-32 addresses wrap at 4 GiB, while the sum above was made in 64 bits.
      if (!x64) target &= 0xFFFFFFFF;
      // The descriptor is a 2-byte limit followed by the base: 10 bytes in 64-bit mode, 6 in
      // 32-bit mode.
      uint8_t bytes[10];
      StoreLittleEndian(bytes, 2, limit);
      StoreLittleEndian(bytes + 2, word, base);
      if (uc_mem_write(uc, target, bytes, 2 + word) != UC_ERR_OK)
        return stop(e, target, "sidt to memory it cannot store", true);
      break;
    }
    case Kind::Hlt: return stop(e, address, "hlt: the processor halted");
    case Kind::Unmodelled: return stop(e, address, fmt::format("'{}', which the board does not model", site.mnemonic));
  }
  // A fault recorded while the board served the operation leaves the instruction pointer on this
  // instruction.
  if (fault_) return;
  uc_reg_write(uc, ip, &next);
}

#if defined(__clang__)
// Clang's function sanitizer reports an indirect call through a type other than the callee's own,
// which is exactly what the service call below does.
#define CALLS_THROUGH_ANOTHER_TYPE __attribute__((no_sanitize("function")))
#else
#define CALLS_THROUGH_ANOTHER_TYPE
#endif

// The service is called through one wide EFIAPI type whatever its own
// signature: the x64 convention lets a callee ignore arguments it does not
// take, which is what the image's call relies on too.
CALLS_THROUGH_ANOTHER_TYPE void EmulatedProcessor::serveHostService(Engine& e, uint64_t address) {
  uc_engine* uc = e.uc;
  const auto& starts = SimulatorFunctionStarts();
  // A service is entered at its first instruction, so an address in the middle of a function means
  // the image called something wrong. binary_search needs the list of starts in ascending order.
  if (!std::binary_search(starts.begin(), starts.end(), address)) {
    return stop(e, address, "call into the simulator where no service starts");
  }
  uint64_t rsp = 0;
  uc_reg_read(uc, UC_X86_REG_RSP, &rsp);
  // The x64 convention aligns the stack to 16 bytes before the call, and the call pushes 8 more.
  // RSP 0x7FF8 is therefore right at a function's entry, and 0x7FF0 is not.
  if (rsp % 16 != 8) return stop(e, address, fmt::format("service called with a misaligned stack (RSP 0x{:X})", rsp));
  uint64_t a[kServiceArguments] = {};
  uc_reg_read(uc, UC_X86_REG_RCX, &a[0]);
  uc_reg_read(uc, UC_X86_REG_RDX, &a[1]);
  uc_reg_read(uc, UC_X86_REG_R8, &a[2]);
  uc_reg_read(uc, UC_X86_REG_R9, &a[3]);
  // The fifth argument lies at RSP + 0x28, past the 8-byte return address and the 32 bytes of home
  // space for the register arguments; the twelfth lies at RSP + 0x60.
  for (size_t i = 4; i < kServiceArguments; ++i) {
    // Slots past the caller's frame may lie beyond the stack: they are not arguments then.
    if (uc_mem_read(uc, rsp + 0x28 + 8 * (i - 4), &a[i], 8) != UC_ERR_OK) a[i] = 0;
  }
  uint64_t returnAddress = 0;
  uc_mem_read(uc, rsp, &returnAddress, 8);
  // Kept for GuestFrames(), which can thus tell where this guest function stands while the service
  // runs.
  calls_[e.depth].waitingAt = returnAddress;
  using Service = uint64_t(__attribute__((ms_abi))*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                                     uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  ++serviceCalls_;
  uint64_t result = 0;
  // The address is real host code, so it is called directly. An exception must not unwind through
  // the emulator's C frames: it becomes a fault here, and call() throws again once uc_emu_start
  // has returned.
  try {
    result =
        reinterpret_cast<Service>(address)(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10], a[11]);
  } catch (const std::exception& error) {
    return stop(e, address, fmt::format("the service failed inside the simulator: {}", error.what()));
  }
  // Does what the service's ret would have done: takes the return address off the stack and
  // continues there. The caller removes its own stack arguments.
  rsp += 8;
  uc_reg_write(uc, UC_X86_REG_RAX, &result);
  uc_reg_write(uc, UC_X86_REG_RSP, &rsp);
  uc_reg_write(uc, UC_X86_REG_RIP, &returnAddress);
}

namespace {
// Reads the arguments of an IA-32 call on demand. ESP points at the return address, so argument 0
// lies at ESP + 4 and argument 2 at ESP + 12. An argument that cannot be read counts as 0. The
// object is good only while the handler runs.
class StackArguments : public TrapCall {
 public:
  StackArguments(uc_engine* uc, uint32_t esp) : uc_(uc), esp_(esp) {}
  uint32_t argument(size_t n) const override {
    uint32_t value = 0;
    uc_mem_read(uc_, esp_ + 4 + 4 * n, &value, 4);
    return value;
  }

 private:
  uc_engine* uc_;
  uint32_t esp_;
};
}  // namespace

void EmulatedProcessor::serveTrap(Engine& e, uint64_t address) {
  const size_t index = address - trapBase_;
  if (index >= traps_.size()) return stop(e, address, "call to an unassigned trap");
  uint32_t esp = 0;
  uc_reg_read(e.uc, UC_X86_REG_ESP, &esp);
  uint32_t returnAddress = 0;
  uc_mem_read(e.uc, esp, &returnAddress, 4);
  calls_[e.depth].waitingAt = returnAddress;
  ++serviceCalls_;
  uint32_t result = 0;
  try {
    result = traps_[index].handler(StackArguments(e.uc, esp));
  } catch (const std::exception& error) {
    return stop(e, address, fmt::format("the service failed inside the simulator: {}", error.what()));
  }
  // The trap page's ret returns to the caller, which pops the arguments.
  uc_reg_write(e.uc, UC_X86_REG_EAX, &result);
}

// Runs one guest function to its return and gives back its result, or throws if anything stopped
// it. Services reached from the run may enter here again; each entry takes the next depth, and
// with it a separate engine, stack and call record, up to kMaxDepth.
uint64_t EmulatedProcessor::call(uint64_t address, std::span<const uint64_t> arguments) {
  if (depth_ >= kMaxDepth) throw std::runtime_error("emulator: module calls nested too deep");
  Engine& e = engineAt(depth_);
  uint8_t* stack = stacks_[depth_];
  calls_[depth_] = {address, 0};
  ++depth_;
  // Only what the last call on this stack wrote needs the pattern again.
  std::memset(stack + stackClean_[depth_ - 1], kStackPattern, kStackSize - stackClean_[depth_ - 1]);
  const uint64_t top = reinterpret_cast<uintptr_t>(stack) + kStackSize;
  const bool x64 = mode_ == CpuMode::X64;
  // Every call starts from the same registers, whichever engine runs it.
  static constexpr int kRegisters64[] = {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX,
                                         UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_R8,
                                         UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12,
                                         UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
  static constexpr int kRegisters32[] = {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX,
                                         UC_X86_REG_ESI, UC_X86_REG_EDI, UC_X86_REG_EBP};
  // Bit 1 of EFLAGS is reserved and reads as one, so 0x2 is the state with every flag clear.
  const uint64_t zero = 0, flags = 0x2;
  for (const int reg : x64 ? std::span<const int>(kRegisters64) : std::span<const int>(kRegisters32)) {
    uc_reg_write(e.uc, reg, &zero);
  }
  uc_reg_write(e.uc, UC_X86_REG_EFLAGS, &flags);
  uint64_t sp = 0;
  if (x64) {
    // With six arguments and top at 0x10000, two go on the stack: 0x10000 - 32 - 16 - 64 is
    // 0xFF90, already aligned, so RSP becomes 0xFF88. The fifth argument lands at 0xFFB0 and the
    // sixth at 0xFFB8, both below top.
    const size_t onStack = arguments.size() > 4 ? arguments.size() - 4 : 0;
    sp = ((top - 32 - 8 * onStack - 64) & ~uint64_t{15}) - 8;  // RSP ≡ 8 (mod 16) at the callee's entry
    for (size_t i = 4; i < arguments.size(); ++i)
      std::memcpy(reinterpret_cast<void*>(sp + 0x28 + 8 * (i - 4)), &arguments[i], 8);
    const int registers[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t i = 0; i < 4; ++i) {
      const uint64_t value = i < arguments.size() ? arguments[i] : 0;
      uc_reg_write(e.uc, registers[i], &value);
    }
    std::memcpy(reinterpret_cast<void*>(sp), &returnAddress_, 8);
    uc_reg_write(e.uc, UC_X86_REG_RSP, &sp);
  } else {
    // With three arguments and top at 0x10000 this gives 0xFFB4, rounded down to 0xFFB0, and ESP
    // 0xFFAC. The arguments start at the 16-byte boundary 0xFFB0, just above the return address.
    sp = ((top - 4 * arguments.size() - 64) & ~uint64_t{15}) - 4;
    for (size_t i = 0; i < arguments.size(); ++i) {
      // Each argument fills one 32-bit slot, so a 64-bit value has to be passed as two arguments,
      // low half first.
      const auto word = static_cast<uint32_t>(arguments[i]);
      std::memcpy(reinterpret_cast<void*>(sp + 4 + 4 * i), &word, 4);
    }
    const auto ret = static_cast<uint32_t>(returnAddress_);
    std::memcpy(reinterpret_cast<void*>(sp), &ret, 4);
    uc_reg_write(e.uc, UC_X86_REG_ESP, &sp);
  }
  // The two zeros mean no time limit and no instruction limit; the run ends at the return address,
  // on a stop or on an error.
  const uc_err status = uc_emu_start(e.uc, address, returnAddress_, 0, 0);
  // Lowered before anything below can throw, so that a failed call does not leave its depth
  // occupied.
  --depth_;
  // Depth: from the top of the frame the call set up (its return address included).
  size_t lowest = 0;
  while (lowest < kStackSize && stack[lowest] == kStackPattern) ++lowest;
  // Everything below this offset still holds the pattern, so the next call at this depth refills
  // only from here up. A deepest byte that was written as 0xA5 looks untouched, which does no harm
  // to the refill, as it already has the right value.
  stackClean_[depth_] = lowest;
  // In x64 mode, with RSP 0xFF88 at entry and the lowest changed byte at 0xFE90, this is 0xFF90 -
  // 0xFE90, or 0x100 bytes. The largest figure is kept for each function entered.
  const size_t used = (sp + (x64 ? 8 : 4)) - (reinterpret_cast<uintptr_t>(stack) + lowest);
  size_t& deepest = stackDepths_[address];
  deepest = std::max(deepest, used);
  if (!fault_) {
    // A run ends at the return address and nowhere else.
    uint64_t pc = 0;
    uc_reg_read(e.uc, x64 ? UC_X86_REG_RIP : UC_X86_REG_EIP, &pc);
    if (status != UC_ERR_OK) {
      stop(e, pc, fmt::format("the emulator stopped: {}", uc_strerror(status)));
    } else if (pc != returnAddress_) {
      stop(e, pc, "the processor stopped before the function returned");
    }
  }
  if (fault_) {
    if (ModuleStack* moduleStack = ModuleStack::current()) moduleStack->abandon();
    // The text reads module, place, cause. Only here does a fault leave the emulator as an
    // exception, with no emulator frames of this call left on the host stack.
    throw std::runtime_error(fmt::format("{}: {}: {}", moduleName_, fault_->where, fault_->what));
  }
  uint64_t result = 0;
  uc_reg_read(e.uc, x64 ? UC_X86_REG_RAX : UC_X86_REG_EAX, &result);
  // An IA-32 function's result is taken from EAX alone.
  return x64 ? result : result & 0xFFFFFFFF;
}

// Lists the guest functions now running, the innermost first within each processor. Each call
// gives up to two entries: the function that is waiting for a service, and the one the call
// entered.
std::vector<std::string> EmulatedProcessor::GuestFrames() {
  std::vector<std::string> frames;
  for (const EmulatedProcessor* p : Alive()) {
    for (unsigned d = p->depth_; d-- > 0;) {
      const GuestCall& call = p->calls_[d];
      // A return address lies just past its call: name the call itself.
      for (const uint64_t address : {call.waitingAt != 0 ? call.waitingAt - 1 : 0, call.function}) {
        if (address == 0) continue;
        std::string name = p->describe(address).value_or(fmt::format("0x{:X}", address));
        // "f+0x12" inside a function is that function's frame.
        if (const size_t bang = name.find('!'); bang != std::string::npos) {
          if (const size_t plus = name.find('+', bang); plus != std::string::npos) name.resize(plus);
        }
        // Drops a repeated neighbour: if the entered function is itself the one waiting, both
        // addresses give the same name and it appears once.
        if (frames.empty() || frames.back() != name) frames.push_back(std::move(name));
      }
    }
  }
  return frames;
}

// Closes the engines, so it must not run during a call. Lent regions, images and traps stay, and
// the next call builds its engine from them again; until then more memory can be lent. Zeroing
// stackClean_ makes the next call at each depth refill its whole stack.
void EmulatedProcessor::reset() {
  engines_.clear();
  depth_ = 0;
  stackClean_.fill(0);
}

}  // namespace sim
