/*
 * Simulates the SMM side of the firmware: it fills EFI tables and protocols with static functions,
 * which reach the single live core through a global pointer. Modules register handlers through the
 * dispatch protocols, and each registration is stored with the value it must match. An SMI comes
 * from a bus access, a trigger, a pending GPIO pad or a direct call. It runs through runOneSmi,
 * which snapshots the registers, logs the SMI and calls the matching handlers. SMIs do not nest,
 * so pads that become pending meanwhile are taken once SMM has been left.
 */
#include "sim/cores/smm_core.h"

#include "sim/cpu/firmware_call.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "platform/efi/efi_guids.h"

namespace sim {

namespace {

using efi::EFI_GUID;
using efi::EFI_HANDLE;
using efi::EFI_STATUS;

constexpr uint16_t kSwSmiPort = 0xB2;
// The APM status port beside it: a byte written there stays for the SW SMI handler to read.
constexpr uint16_t kSwSmiDataPort = 0xB3;
// A pad whose handler keeps setting its status again would raise SMIs for
// ever; the core stops after this many in a row.
constexpr int kMaxPendingGpiRounds = 8;

// The SMM variable protocol is only looked for, never called.
struct SmmVariableProtocol {
  uint64_t reserved;
};

// What a SW dispatcher hands its handlers as communication buffer, with its size.
struct SwDispatchContext {
  efi::UINTN SwSmiCpuIndex;
  uint8_t CommandPort;
  uint8_t DataPort;
};
// With a 64-bit UINTN the layout is 8 + 1 + 1 bytes plus 6 of padding. The size is handed to
// handlers as the buffer size, so a change here would be visible to them.
static_assert(sizeof(SwDispatchContext) == 16);

}  // namespace

// Holds the tables and protocols that modules see, along with the registrations behind them.
// Modules keep raw addresses of these members, so the object must stay at one place in memory for
// as long as they run.
struct SmmCore::Impl {
  SmmCore* owner = nullptr;

  efi::EFI_SYSTEM_TABLE systemTable{};
  efi::EFI_BOOT_SERVICES bootServices{};
  efi::EFI_MM_SYSTEM_TABLE smst{};
  efi::EFI_SMM_BASE2_PROTOCOL base2{};
  efi::EFI_SMM_ACCESS2_PROTOCOL access2{};
  efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL gpi{};
  efi::EFI_SMM_SX_DISPATCH2_PROTOCOL sx{};
  efi::EFI_SMM_SW_DISPATCH2_PROTOCOL sw{};
  efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL powerButton{};
  efi::EFI_SMM_CPU_PROTOCOL cpu{};
  SmmVariableProtocol variable{};
  // Only the address matters: it serves as the image handle.
  uint8_t imageHandle = 0;

  struct Installed {
    EFI_GUID guid;
    void* interface;
    EFI_HANDLE handle;
  };
  // Searched from the front, so if a GUID is installed twice the earlier interface is the one
  // found.
  std::vector<Installed> database;
  struct Notification {
    EFI_GUID guid;
    efi::EFI_MM_NOTIFY_FN function;
  };
  std::vector<Notification> notifications;
  // Owns the pool buffers given to modules; they stay allocated until the core is destroyed.
  std::vector<std::unique_ptr<uint8_t[]>> pool;
  // Each handle is the address of its own one-byte allocation, so it stays valid and unique when
  // this vector grows.
  std::vector<std::unique_ptr<uint8_t>> handles;

  // Dispatcher registrations with what each one matches.
  struct Handler {
    std::string dispatcher;
    efi::EFI_MM_HANDLER_ENTRY_POINT function;
    // The caller's pointer, not a copy: what it points to must live as long as the registration.
    const void* context;
    uint64_t match;  // GPI number, sleep type, SW value; unused for the power button
    // The key that UnRegister looks for.
    EFI_HANDLE handle;
  };
  std::vector<Handler> handlers;
  // The save state of the SMI running now, per processor; empty outside SMM.
  std::vector<CpuRegisters> saveState;
  // Index of the SMI running now in smis_; none outside SMIs.
  std::optional<size_t> currentSmi;
  uint8_t swSmiData = 0;  // the last byte written to port 0xB3
  int busHook = 0;
  int timedTriggers = 0;  // the bus's event source for SMIs raised at a time

  EFI_HANDLE newHandle() {
    handles.push_back(std::make_unique<uint8_t>(0));
    return handles.back().get();
  }
};

namespace {

// EFI service functions have fixed signatures with no room for a core, so they find it here. The
// constructor sets it and the destructor clears it.
SmmCore::Impl* gCore = nullptr;

SmmCore::Impl& Core() {
  if (gCore == nullptr) throw std::logic_error("an SMM service was called with no SMM environment");
  return *gCore;
}

// Returns the first match or null. An entry installed with a null interface therefore looks the
// same as a missing one.
const void* Find(const std::vector<SmmCore::Impl::Installed>& database, const EFI_GUID* guid) {
  for (const auto& entry : database) {
    if (efi::SameGuid(entry.guid, *guid)) return entry.interface;
  }
  return nullptr;
}

// Boot services: the DXE-side lookup of SMM Base2 and SMM Access2.
EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void*, void** interface) {
  SmmCore::Impl& c = Core();
  const SmmFaults& f = c.owner->config().faults;
  if (protocol == nullptr || interface == nullptr) return efi::EFI_INVALID_PARAMETER;
  // With the fault set, the request falls through to the end, which nulls the output and reports
  // not found, as for an unknown GUID.
  if (efi::SameGuid(*protocol, efi::EFI_SMM_BASE2_PROTOCOL_GUID) && !f.base2Missing) {
    *interface = &c.base2;
    return efi::EFI_SUCCESS;
  }
  if (efi::SameGuid(*protocol, efi::EFI_SMM_ACCESS2_PROTOCOL_GUID) && !f.access2Missing) {
    *interface = &c.access2;
    return efi::EFI_SUCCESS;
  }
  *interface = nullptr;
  return efi::EFI_NOT_FOUND;
}

// Answers from the fault setting and not from the core's own SMM state, so a module can be told
// either answer wherever it is running.
EFI_STATUS EFIAPI InSmm(const efi::EFI_SMM_BASE2_PROTOCOL*, efi::BOOLEAN* inSmram) {
  if (inSmram == nullptr) return efi::EFI_INVALID_PARAMETER;
  *inSmram = Core().owner->config().faults.notInSmm ? efi::FALSE : efi::TRUE;
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetSmstLocation(const efi::EFI_SMM_BASE2_PROTOCOL*, efi::EFI_MM_SYSTEM_TABLE** smst) {
  SmmCore::Impl& c = Core();
  if (smst == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (c.owner->config().faults.getSmstFails) return efi::EFI_UNSUPPORTED;
  *smst = &c.smst;
  return efi::EFI_SUCCESS;
}

// Follows the usual two-call pattern. A first call with *size = 0 gets EFI_BUFFER_TOO_SMALL and
// the needed byte count in *size; a second call with a buffer of that size gets the map. With no
// SMRAM ranges configured the needed size is 0, and even a null map succeeds.
EFI_STATUS EFIAPI GetCapabilities(const efi::EFI_SMM_ACCESS2_PROTOCOL*, efi::UINTN* size,
                                  efi::EFI_SMRAM_DESCRIPTOR* map) {
  SmmCore::Impl& c = Core();
  const SmmConfig& config = c.owner->config();
  if (size == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (config.faults.capabilitiesFail) return efi::EFI_DEVICE_ERROR;
  const efi::UINTN needed = config.smram.size() * sizeof(efi::EFI_SMRAM_DESCRIPTOR);
  if (*size < needed || (needed != 0 && map == nullptr)) {
    *size = needed;
    return efi::EFI_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < config.smram.size(); ++i) {
    // The physical and the CPU start address are the same, and the region state is 0.
    map[i] = {config.smram[i].start, config.smram[i].start, config.smram[i].size, 0};
  }
  *size = needed;
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmAllocatePool(efi::EFI_MEMORY_TYPE, efi::UINTN size, void** buffer) {
  SmmCore::Impl& c = Core();
  if (buffer == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (c.owner->config().faults.poolFails) return efi::EFI_OUT_OF_RESOURCES;
  // A zero-byte request still gets one byte, so success comes with a distinct, non-null buffer.
  // The memory is zero-filled.
  c.pool.push_back(std::make_unique<uint8_t[]>(size == 0 ? 1 : size));
  *buffer = c.pool.back().get();
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmLocateProtocol(const EFI_GUID* protocol, void*, void** interface) {
  SmmCore::Impl& c = Core();
  if (protocol == nullptr || interface == nullptr) return efi::EFI_INVALID_PARAMETER;
  *interface = const_cast<void*>(Find(c.database, protocol));
  return *interface != nullptr ? efi::EFI_SUCCESS : efi::EFI_NOT_FOUND;
}

// Registering does not report protocols that are already installed; the function is called only
// for installs that follow, so a module has to look up existing ones itself.
EFI_STATUS EFIAPI MmRegisterProtocolNotify(const EFI_GUID* protocol, efi::EFI_MM_NOTIFY_FN function,
                                           void** registration) {
  SmmCore::Impl& c = Core();
  if (protocol == nullptr || registration == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (function == nullptr) return efi::EFI_INVALID_PARAMETER;
  // The GUID is copied, so the caller's may go away. The registration value handed back is the
  // address of the list, the same for every registration.
  c.notifications.push_back({*protocol, function});
  *registration = &c.notifications;
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI MmInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, uint32_t, void* interface) {
  if (handle == nullptr || protocol == nullptr) return efi::EFI_INVALID_PARAMETER;
  // The callbacks have run by the time this returns: within the current SMI if the caller is in
  // SMM, otherwise in an SMI raised for the install.
  Core().owner->installProtocol(*protocol, interface, "install by a driver");
  return efi::EFI_SUCCESS;
}

// Common end of the four dispatchers' registration. Bad parameters are reported ahead of the
// injected fault, and on failure neither *handle nor the handler list changes.
template <typename Context>
EFI_STATUS Register(const char* dispatcher, bool fails, efi::EFI_MM_HANDLER_ENTRY_POINT function,
                    const Context* context, EFI_HANDLE* handle, uint64_t match) {
  SmmCore::Impl& c = Core();
  if (function == nullptr || handle == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (fails) return efi::EFI_OUT_OF_RESOURCES;
  *handle = c.newHandle();
  c.handlers.push_back({dispatcher, function, context, match, *handle});
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI GpiRegister(const efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL*, efi::EFI_MM_HANDLER_ENTRY_POINT function,
                              const efi::EFI_SMM_GPI_REGISTER_CONTEXT* context, EFI_HANDLE* handle) {
  SmmCore::Impl& c = Core();
  if (context == nullptr) return efi::EFI_INVALID_PARAMETER;
  // A number that belongs to no pad of this board's family is refused before anything is stored.
  const auto pad = c.owner->padOfGpi(context->GpiNum);
  if (!pad) return efi::EFI_INVALID_PARAMETER;
  // The number is taken now; the context pointer goes back to the handler.
  const EFI_STATUS status =
      Register("gpi", c.owner->config().faults.gpiRegisterFails, function, context, handle, context->GpiNum);
  // Must come after the registration: enabling a pad whose status is already set can raise its SMI
  // at once, and the handler has to be in the list by then.
  if (status == efi::EFI_SUCCESS) c.owner->enableGpiSmi(*pad);
  return status;
}

EFI_STATUS EFIAPI SxRegister(const efi::EFI_SMM_SX_DISPATCH2_PROTOCOL*, efi::EFI_MM_HANDLER_ENTRY_POINT function,
                             const efi::EFI_SMM_SX_REGISTER_CONTEXT* context, EFI_HANDLE* handle) {
  // Only the entry phase is supported. The sleep type becomes the match value that enterSleep
  // compares.
  if (context == nullptr || context->Phase != efi::SxEntry) return efi::EFI_INVALID_PARAMETER;
  return Register("sx", Core().owner->config().faults.sxRegisterFails, function, context, handle, context->Type);
}

EFI_STATUS EFIAPI SwRegister(const efi::EFI_SMM_SW_DISPATCH2_PROTOCOL*, efi::EFI_MM_HANDLER_ENTRY_POINT function,
                             const efi::EFI_SMM_SW_REGISTER_CONTEXT* context, EFI_HANDLE* handle) {
  if (context == nullptr) return efi::EFI_INVALID_PARAMETER;
  // The match value is compared with the byte written to the command port.
  return Register("sw", false, function, context, handle, context->SwSmiInputValue);
}

EFI_STATUS EFIAPI PowerButtonRegister(const efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL*,
                                      efi::EFI_MM_HANDLER_ENTRY_POINT function,
                                      const efi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT* context, EFI_HANDLE* handle) {
  if (context == nullptr) return efi::EFI_INVALID_PARAMETER;
  return Register("power-button", Core().owner->config().faults.powerButtonRegisterFails, function, context, handle, 0);
}

// Handles are unique across dispatchers, so the handle alone identifies the registration. An
// unknown one changes nothing and yields EFI_INVALID_PARAMETER. A handler removed during a
// dispatch may still be called in that SMI, because callHandlers works on a copy of the list.
template <typename Protocol>
EFI_STATUS EFIAPI UnRegister(const Protocol*, EFI_HANDLE handle) {
  SmmCore::Impl& c = Core();
  const size_t before = c.handlers.size();
  std::erase_if(c.handlers, [&](const SmmCore::Impl::Handler& h) { return h.handle == handle; });
  return c.handlers.size() < before ? efi::EFI_SUCCESS : efi::EFI_INVALID_PARAMETER;
}

// Reads the snapshot taken on entry to SMM, so a setRegisters call made during an SMI is not seen
// here until the next one.
EFI_STATUS EFIAPI ReadSaveState(const efi::EFI_SMM_CPU_PROTOCOL*, efi::UINTN width,
                                efi::EFI_SMM_SAVE_STATE_REGISTER reg, efi::UINTN cpu, void* buffer) {
  SmmCore::Impl& c = Core();
  if (buffer == nullptr || cpu >= c.owner->config().cpuCount ||
      (width != 1 && width != 2 && width != 4 && width != 8)) {
    return efi::EFI_INVALID_PARAMETER;
  }
  // A save state exists only while the processors are in SMM.
  if (c.saveState.empty()) return efi::EFI_NOT_FOUND;
  uint64_t value = 0;
  if (reg == efi::EFI_SMM_SAVE_STATE_REGISTER_RAX) {
    value = c.saveState[cpu].rax;
  } else if (reg == efi::EFI_SMM_SAVE_STATE_REGISTER_RDX) {
    value = c.saveState[cpu].rdx;
  } else {
    return efi::EFI_UNSUPPORTED;
  }
  // With RAX = 0x11223344, a width of 1 gives 0x44 and a width of 2 gives 0x3344.
  std::memcpy(buffer, &value, width);  // little endian: the low bytes
  return efi::EFI_SUCCESS;
}

std::string SleepName(uint64_t type) { return fmt::format("S{} entry", type); }

}  // namespace

SmmCore::SmmCore(Board& board, SmmConfig config)
    : impl_(std::make_unique<Impl>()), board_(board), config_(std::move(config)) {
  // Checked before the global is touched. The destructor does not run for an object whose
  // constructor throws, so the first core stays registered.
  if (gCore != nullptr) throw std::logic_error("only one SMM environment at a time");
  Impl& c = *impl_;
  c.owner = this;
  gCore = &c;

  c.bootServices.Hdr.Signature = 0x56524553544f4f42ULL;  // "BOOTSERV"
  c.bootServices.LocateProtocol = &LocateProtocol;
  c.systemTable.Hdr.Signature = 0x5453595320494249ULL;  // "IBI SYST"
  c.systemTable.BootServices = &c.bootServices;
  // Non-null, but not a real runtime services table: it points at the small variable protocol
  // object, so nothing may be called through it.
  c.systemTable.RuntimeServices = reinterpret_cast<efi::EFI_RUNTIME_SERVICES*>(&c.variable);

  c.base2.InSmm = &InSmm;
  c.base2.GetSmstLocation = &GetSmstLocation;
  c.access2.GetCapabilities = &GetCapabilities;

  c.smst.Hdr.Signature = 0x54534D53ULL;  // "SMST"
  c.smst.MmAllocatePool = &MmAllocatePool;
  c.smst.MmLocateProtocol = &MmLocateProtocol;
  c.smst.MmRegisterProtocolNotify = &MmRegisterProtocolNotify;
  c.smst.MmInstallProtocolInterface = &MmInstallProtocolInterface;
  c.smst.NumberOfCpus = config_.cpuCount;

  c.gpi.Register = &GpiRegister;
  c.gpi.UnRegister = &UnRegister<efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL>;
  c.gpi.NumSupportedGpis = 256;
  c.sx.Register = &SxRegister;
  c.sx.UnRegister = &UnRegister<efi::EFI_SMM_SX_DISPATCH2_PROTOCOL>;
  c.sw.Register = &SwRegister;
  c.sw.UnRegister = &UnRegister<efi::EFI_SMM_SW_DISPATCH2_PROTOCOL>;
  c.sw.MaximumSwiValue = 0xFF;
  c.powerButton.Register = &PowerButtonRegister;
  c.powerButton.UnRegister = &UnRegister<efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>;
  c.cpu.ReadSaveState = &ReadSaveState;
  // One entry per processor; the register accessors check their index against this size.
  registers_.assign(config_.cpuCount, CpuRegisters{});

  const SmmFaults& f = config_.faults;
  // Fills the database directly, so no notification or SMI results. A protocol marked missing can
  // still be added later through installProtocol.
  const auto install = [&](bool missing, const EFI_GUID& guid, void* interface) {
    if (!missing) c.database.push_back({guid, interface, c.newHandle()});
  };
  install(f.variableMissing, efi::EFI_SMM_VARIABLE_PROTOCOL_GUID, &c.variable);
  install(f.gpiDispatchMissing, efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID, &c.gpi);
  install(f.sxDispatchMissing, efi::EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, &c.sx);
  install(f.swDispatchMissing, efi::EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID, &c.sw);
  install(f.powerButtonDispatchMissing, efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID, &c.powerButton);
  install(f.cpuProtocolMissing, efi::EFI_SMM_CPU_PROTOCOL_GUID, &c.cpu);

  // SMI sources on the board: a write to the SW SMI port, and a GPIO pad
  // whose status and enable bits meet after a firmware write.
  c.busHook = board_.bus().addAfterAccess([this](const Access& access) {
    // Latched before the SMM check, so a write made by a handler counts as well. To pass data with
    // a SW SMI, firmware writes 0xB3 first and 0xB2 second, since the second write raises the SMI.
    if (access.kind == AccessKind::IoWrite && access.address == kSwSmiDataPort) {
      impl_->swSmiData = static_cast<uint8_t>(access.value);
    }
    // Inside SMM nothing raises another SMI; a pad made pending meanwhile is taken on leaving.
    if (inSmm_) {
      // Only triggers marked as allowed inside SMM fire here; the others stay queued.
      fireDueTriggers(access, true);
      return;
    }
    // Due triggers come first, so their SMIs run before the one this access raises itself.
    fireDueTriggers(access, false);
    if (access.kind == AccessKind::IoWrite && access.address == kSwSmiPort) {
      // The bus access is attributed to processor 0; for another one, raiseSwSmi is called
      // directly.
      raiseSwSmi(static_cast<uint8_t>(access.value), 0);
    } else if (access.kind == AccessKind::MemWrite && access.address >= SidebandWindow::kBase &&
               access.address < SidebandWindow::kBase + SidebandWindow::kSize) {
      takePendingGpiSmis();
    }
  });
  // A busy wait must not be fast-forwarded past an SMI due at a time.
  c.timedTriggers = board_.bus().addEventSource([this](uint64_t now) {
    // Finds the earliest trigger time after now. With now = 100 and triggers at 90, 250 and 180,
    // the result is 180. Triggers that have only an access count are skipped, and with none left
    // there is no next event.
    std::optional<uint64_t> next;
    for (const auto& [trigger, source] : triggers_) {
      if (trigger.time && *trigger.time > now && (!next || *trigger.time < *next)) next = trigger.time;
    }
    return next;
  });
}

SmmCore::~SmmCore() {
  // Both callbacks capture this core, so they must be gone from the bus before it is destroyed.
  board_.bus().removeAfterAccess(impl_->busHook);
  board_.bus().removeEventSource(impl_->timedTriggers);
  gCore = nullptr;
}

efi::EFI_HANDLE SmmCore::imageHandle() const { return &impl_->imageHandle; }
efi::EFI_SYSTEM_TABLE* SmmCore::systemTable() const { return &impl_->systemTable; }
efi::EFI_MM_SYSTEM_TABLE* SmmCore::smst() const { return &impl_->smst; }

// Takes effect with the next entry to SMM; a running SMI keeps its own snapshot.
void SmmCore::setRegisters(unsigned cpu, CpuRegisters registers) {
  if (cpu >= registers_.size()) throw std::out_of_range("no such processor");
  registers_[cpu] = registers;
}

const CpuRegisters& SmmCore::registers(unsigned cpu) const {
  if (cpu >= registers_.size()) throw std::out_of_range("no such processor");
  return registers_[cpu];
}

std::optional<GpioPadRef> SmmCore::padOfGpi(uint64_t gpi) const { return PadOfGpi(board_.sideband().family(), gpi); }

uint64_t SmmCore::gpiOfPad(GpioPadRef pad) const { return GpiOfPad(board_.sideband().family(), pad); }

size_t SmmCore::registrationsWith(const std::string& dispatcher) const {
  size_t n = 0;
  for (const auto& h : impl_->handlers) n += h.dispatcher == dispatcher;
  return n;
}

size_t SmmCore::notificationsFor(const efi::EFI_GUID& guid) const {
  size_t n = 0;
  for (const auto& entry : impl_->notifications) n += efi::SameGuid(entry.guid, guid);
  return n;
}

// Runs the body with the SMM state set up but without an SMI record, so installs and notifications
// made inside it take place without being logged.
void SmmCore::runInSmm(const std::function<void()>& body) {
  if (inSmm_) throw std::logic_error("already in SMM");
  Impl& c = *impl_;
  inSmm_ = true;
  const bool interrupts = board_.cpu().interruptsEnabled;
  board_.cpu().interruptsEnabled = false;
  c.saveState = registers_;
  const auto leave = [&] {
    c.saveState.clear();
    board_.cpu().interruptsEnabled = interrupts;
    inSmm_ = false;
  };
  try {
    body();
  } catch (...) {
    // The state is restored before the exception travels on, so a throwing body does not leave the
    // core stuck in SMM.
    leave();
    throw;
  }
  // A processor halted in SMM stays there, interrupts off.
  if (board_.haltCode()) return;
  leave();
  // Pads that became pending during the body could not raise an SMI then, so they are served now.
  takePendingGpiSmis();
}

// Adds the check for pending pads after the SMI. takePendingGpiSmis calls runOneSmi instead of
// this method, which keeps the two from recursing into each other.
void SmmCore::runSmi(const std::string& source, const std::function<void()>& dispatch, std::optional<SwWrite> writer) {
  runOneSmi(source, dispatch, writer);
  takePendingGpiSmis();
}

// Runs exactly one SMI: enter, snapshot, log, dispatch, leave. The dispatch callback relies on the
// current record being set, because callHandlers appends to it.
void SmmCore::runOneSmi(const std::string& source, const std::function<void()>& dispatch,
                        std::optional<SwWrite> writer) {
  if (inSmm_) throw std::logic_error("SMIs do not nest");
  Impl& c = *impl_;
  inSmm_ = true;
  board_.bus().waitWatch().interrupt();  // whatever loop was running is interrupted
  const bool interrupts = board_.cpu().interruptsEnabled;
  board_.cpu().interruptsEnabled = false;

  // Every SMI saves every processor's registers afresh.
  c.saveState = registers_;
  // Makes the snapshot look as if the processor had just executed the port write. For value 0x5A,
  // a RAX of 0x11223344 is saved as 0x1122335A, and the low 16 bits of RDX become 0x00B2. The live
  // registers are not changed.
  if (writer) {
    CpuRegisters& saved = c.saveState.at(writer->cpu);
    saved.rax = (saved.rax & ~uint64_t{0xFF}) | writer->value;
    saved.rdx = (saved.rdx & ~uint64_t{0xFFFF}) | kSwSmiPort;
  }
  // Logged before dispatch so that handlers have a record to be added to; its end time is filled
  // in on leaving.
  smis_.push_back({board_.clock().now(), source, {}, c.saveState, 0});
  c.currentSmi = smis_.size() - 1;
  const auto leave = [&] {
    smis_[*c.currentSmi].end = board_.clock().now();
    c.currentSmi.reset();
    c.saveState.clear();
    board_.cpu().interruptsEnabled = interrupts;
    inSmm_ = false;
  };
  try {
    dispatch();
    // Another driver's handler, which came after the ones registered for this SMI.
    if (installInNextSmi_) {
      // Copied and cleared before the install, so it happens once; the cleared value also tells
      // installDuring that an SMI took it. As SMM is still active, the notifications run within
      // this SMI.
      const DeferredInstall install = *installInNextSmi_;
      installInNextSmi_.reset();
      installProtocol(install.guid, install.interface);
    }
  } catch (...) {
    leave();
    throw;
  }
  leave();
}

// Calls every handler of one dispatcher whose match value fits. It may only run inside runOneSmi,
// since it uses the current SMI's record without checking that there is one.
void SmmCore::callHandlers(const std::string& dispatcher, uint64_t match, const std::string& detail, void* commBuffer,
                           efi::UINTN commBufferSize) {
  // Handlers registered while dispatching wait for the next SMI.
  const auto handlers = impl_->handlers;
  // The copy also keeps this loop valid when a handler registers or unregisters something.
  for (const auto& h : handlers) {
    // The power button has a single event, so its handlers are chosen by dispatcher name alone.
    if (h.dispatcher != dispatcher || (dispatcher != "power-button" && h.match != match)) continue;
    // Recorded before the call, so a handler that throws still shows up in the log.
    smis_[*impl_->currentSmi].handlers.push_back({dispatcher, detail});
    // Each handler gets its own copy of the size: one may change it.
    efi::UINTN size = commBufferSize;
    CallFirmware(h.function, h.handle, h.context, commBuffer, commBuffer != nullptr ? &size : nullptr);
  }
}

void SmmCore::enableGpiSmi(GpioPadRef pad) {
  const GpioGroupLayout& group = GpioLayout(board_.sideband().family())[pad.group];
  // Some pad groups have no SMI enable register; for those the request has no effect.
  if (!group.smiEnable) return;
  SidebandWindow& window = board_.sideband();
  // Only this pad's bit is added and the other enables are kept: pad 5 sets 0x20.
  window.setRegister32(group.port, *group.smiEnable, window.register32(group.port, *group.smiEnable) | 1u << pad.pad);
  // The status bit may have been set before the enable, in which case the SMI is due right now.
  if (!inSmm_) takePendingGpiSmis();
}

void SmmCore::takePendingGpiSmis() {
  // Level-triggered: while a pad has status and enable set, it raises SMIs.
  for (int round = 0; round < kMaxPendingGpiRounds && !inSmm_ && !board_.haltCode(); ++round) {
    // Read again in each round, because the handlers just run may have cleared or raised pads. Two
    // pending pads thus take two rounds, and the limit counts rounds over all pads together.
    // Whatever is still pending at the limit waits for the next call.
    const auto pending = board_.sideband().pendingGpiSmis();
    if (pending.empty()) return;
    const GpioPadRef pad = pending.front();
    const uint64_t gpi = gpiOfPad(pad);
    runOneSmi(
        fmt::format("GPI {} (group {} pad {})", gpi, pad.group, pad.pad),
        [&] {
          callHandlers("gpi", gpi, fmt::format("GPI {}", gpi), nullptr, 0);
          // The dispatcher acknowledges the source it served.
          const GpioGroupLayout& group = GpioLayout(board_.sideband().family())[pad.group];
          // Writes just this pad's bit, and only after the handlers have run, so they can still
          // see the status as set.
          board_.bus().poke(Space::Memory, 4, SidebandWindow::Address(group.port, *group.smiStatus), 1u << pad.pad);
        },
        std::nullopt);
  }
}

// Queues a source that fires once, when either condition is met. With both given, the one reached
// first decides.
void SmmCore::raiseAt(Trigger trigger, std::function<void()> source) {
  if (!trigger.logSize && !trigger.time) throw std::invalid_argument("an SMI trigger needs an access count or a time");
  triggers_.emplace_back(trigger, std::move(source));
}

void SmmCore::fireDueTriggers(const Access& access, bool insideSmm) {
  // Read once, so accesses logged by a source that fires below do not make further triggers due by
  // count in this pass.
  const size_t logSize = board_.log().size();
  for (size_t i = 0; i < triggers_.size();) {
    const Trigger& t = triggers_[i].first;
    const bool due = (t.logSize && logSize >= *t.logSize) || (t.time && access.time >= *t.time);
    // A due trigger that is not allowed inside SMM stays queued and fires on a later access
    // outside it.
    if (due && (!insideSmm || t.insideSmm)) {
      // Taken out of the list before it is called: the source may cause bus accesses that lead
      // back into this method, and the trigger would otherwise fire again. The index is not
      // advanced, since the next trigger has moved into this place.
      const auto source = std::move(triggers_[i].second);
      triggers_.erase(triggers_.begin() + static_cast<std::ptrdiff_t>(i));
      source();
    } else {
      ++i;
    }
  }
}

void SmmCore::raisePadEvent(GpioPadRef pad) {
  board_.sideband().raisePadEvent(pad);
  // Inside SMM the event is only noted on the pad; the SMI follows when SMM is left.
  if (!inSmm_) takePendingGpiSmis();
}

void SmmCore::raiseSwSmi(uint8_t value, unsigned cpu) {
  // Checked before entering SMM, because the processor number later indexes the snapshot.
  if (cpu >= config_.cpuCount) throw std::out_of_range("no such processor");
  runSmi(
      fmt::format("SW SMI 0x{:02X} from CPU {}", value, cpu),
      [&] {
        // Lives only for the dispatch, so handlers must not keep its address. After 0x01 to port
        // 0xB3 and 0x5A to 0xB2, processor 0 gives {0, 0x5A, 0x01}.
        SwDispatchContext context{cpu, value, impl_->swSmiData};
        callHandlers("sw", value, fmt::format("SW 0x{:02X}", value), &context, sizeof(context));
      },
      SwWrite{value, cpu});
}

// A sleep type of 3 reaches the handlers registered with type 3 and is logged as "S3 entry".
void SmmCore::enterSleep(uint32_t sleepType) {
  runSmi(SleepName(sleepType), [&] { callHandlers("sx", sleepType, SleepName(sleepType), nullptr, 0); });
}

void SmmCore::pressPowerButton() {
  runSmi("power button", [&] { callHandlers("power-button", 0, "power button", nullptr, 0); });
}

void SmmCore::notifyInstalled(const efi::EFI_GUID& guid, void* interface, efi::EFI_HANDLE handle) {
  Impl& c = *impl_;
  // Works on a copy, since a callback may register further notifications; those wait for a later
  // install.
  const auto notifications = c.notifications;
  for (const auto& n : notifications) {
    if (!efi::SameGuid(n.guid, guid)) continue;
    // There is no record when SMM was entered through runInSmm; the callback still runs.
    if (c.currentSmi) smis_[*c.currentSmi].handlers.push_back({"notify", "protocol " + FormatGuidShort(guid)});
    CallFirmware(n.function, &guid, interface, handle);
  }
}

void SmmCore::installProtocol(const efi::EFI_GUID& guid, void* interface, std::string source) {
  Impl& c = *impl_;
  const EFI_HANDLE handle = c.newHandle();
  // Stored before anyone is notified, so that a callback can already locate the protocol.
  c.database.push_back({guid, interface, handle});
  if (inSmm_) {
    if (c.currentSmi) smis_[*c.currentSmi].handlers.push_back({"install", "protocol " + FormatGuidShort(guid)});
    notifyInstalled(guid, interface, handle);
  } else {
    // Notifications run in SMM, so an install from outside raises an SMI of its own for them.
    runSmi(source + " " + FormatGuidShort(guid), [&] { notifyInstalled(guid, interface, handle); });
  }
}

// Hands an install to the SMI that the source is expected to raise, where it happens after that
// SMI's handlers. Returns false if the source raised none.
bool SmmCore::installDuring(const efi::EFI_GUID& guid, void* interface, const std::function<void()>& source) {
  if (inSmm_) throw std::logic_error("an SMI source cannot be raised inside SMM");
  installInNextSmi_ = DeferredInstall{guid, interface};
  source();
  const bool installed = !installInNextSmi_.has_value();
  // Drops an install nobody took, so that it does not slip into a later, unrelated SMI.
  installInNextSmi_.reset();
  return installed;
}

// Shows only the first field, as in {12345678-...}, so GUIDs that share it look alike in the log.
std::string FormatGuidShort(const efi::EFI_GUID& guid) { return fmt::format("{{{:08X}-...}}", guid.Data1); }

}  // namespace sim
