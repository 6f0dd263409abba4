/*
 * Plays the PEI core for a module: it builds a services table, makes it reachable through the word
 * below the IDT, and answers boot mode, notify and install calls while keeping a record. Host
 * callers enter through static functions that get their core back from Owner; IA-32 images enter
 * through processor traps that lead to the same member functions. NotifyPpi queues callbacks in
 * notifications_, and install takes out the matching ones and runs them. The constructor takes
 * over the processor's IDT registers and the destructor restores them, so the board must outlive
 * the core.
 */
#include "sim/cores/pei_core.h"

#include "sim/cpu/firmware_call.h"

#include <fmt/format.h>

#include <cstring>
#include <tuple>

#include "platform/efi/efi_guids.h"
#include "sim/cpu/emulated_processor.h"

namespace sim {

namespace {

constexpr uint16_t kIdtEntries = 256;
constexpr uint16_t kIdtEntrySize = 8;

// The IA-32 IDT with the word the PEI core keeps just below it.
struct IdtWithServicesPointer {
  // Has to touch the entries: they are plain bytes, so they start at offset 4 and this word is
  // found at idtBase - 4. Its value must fit in 32 bits.
  uint32_t servicesPointer;
  uint8_t entries[kIdtEntries * kIdtEntrySize];
};

constexpr uint64_t kPeiServicesSignature = 0x5652455320494550ULL;  // "PEI SERV"

std::string Status32(efi::pei::EFI_STATUS status) { return fmt::format("0x{:08X}", status); }

}  // namespace

struct PeiCore::Tables {
  efi::pei::EFI_PEI_SERVICES services;  // first, so the table's address finds its owner
  PeiCore* owner;
};

std::string FormatGuid(const efi::EFI_GUID& g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", g.Data1, g.Data2,
                     g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                     g.Data4[7]);
}

std::string GuidName(const efi::EFI_GUID& guid) {
  if (efi::SameGuid(guid, efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID)) return "permanent-memory-installed";
  return FormatGuid(guid);
}

// The old IDT base and limit are saved in the initialiser list, before the body replaces them.
PeiCore::PeiCore(Board& board, PeiBootConfig config, EmulatedProcessor* ia32)
    : board_(board), config_(config), savedIdtBase_(board.cpu().idtBase), savedIdtLimit_(board.cpu().idtLimit) {
  tables_ = arena_.allocate<Tables>();
  tables_->owner = this;
  tables_->services.Hdr.Signature = kPeiServicesSignature;
  tables_->services.Hdr.HeaderSize = sizeof(efi::pei::EFI_PEI_SERVICES);
  tables_->services.GetBootMode = &PeiCore::GetBootMode;
  tables_->services.NotifyPpi = &PeiCore::NotifyPpi;
  tables_->services.InstallPpi = &PeiCore::InstallPpi;
  // Services are called with the address of this cell, not of the table, as the PEI calling scheme
  // asks for a pointer to the table pointer.
  servicesCell_ = arena_.allocate<const efi::pei::EFI_PEI_SERVICES*>();
  *servicesCell_ = &tables_->services;
  // Only the address of this byte is used: it gives the permanent-memory PPI an interface pointer
  // that is not null.
  permanentMemoryPpi_ = arena_.allocate<efi::UINT8>();
  // Needs the cell allocated above, because it replaces the cell's content with the address of the
  // IA-32 table.
  if (ia32 != nullptr) setUpIa32Tables(*ia32);

  // The IDT starts a page of its own, after the tables, so that an emulated
  // image can see the tables as memory and the IDT as the bus.
  auto* idt = static_cast<IdtWithServicesPointer*>(arena_.allocateBytes(sizeof(IdtWithServicesPointer), kTablesSize));
  idt->servicesPointer = servicesAddress();
  arena_.mapOn(board_.bus());
  board_.cpu().idtBase = reinterpret_cast<uintptr_t>(idt->entries);
  // The limit is the last valid byte offset, not the size: 256 * 8 - 1 = 2047.
  board_.cpu().idtLimit = kIdtEntries * kIdtEntrySize - 1;
}

// The IA-32 services table: the same header, then 32-bit pointers, each
// service a trap of the processor that decodes the IA-32 arguments.
void PeiCore::setUpIa32Tables(EmulatedProcessor& processor) {
  // Counts the pointers of the host table after its header; the IA-32 table has as many slots,
  // each 4 bytes instead of 8.
  constexpr size_t kSlots = (sizeof(efi::pei::EFI_PEI_SERVICES) - sizeof(efi::EFI_TABLE_HEADER)) / sizeof(void*);
  constexpr size_t kSize = sizeof(efi::EFI_TABLE_HEADER) + kSlots * 4;
  auto* table = static_cast<uint8_t*>(arena_.allocateBytes(kSize, 8));
  efi::EFI_TABLE_HEADER header{};
  header.Signature = kPeiServicesSignature;
  header.HeaderSize = kSize;
  std::memcpy(table, &header, sizeof(header));
  // Turns a member's offset in the host table into its IA-32 slot. With a 24-byte header, offset
  // 40 is index (40 - 24) / 8 = 2, which lies at byte 24 + 4 * 2 = 32 here.
  const auto slot = [&](size_t offset64, uint32_t trap) {
    const size_t index = (offset64 - sizeof(efi::EFI_TABLE_HEADER)) / sizeof(void*);
    std::memcpy(table + sizeof(efi::EFI_TABLE_HEADER) + 4 * index, &trap, 4);
  };
  const auto pointer = [](uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); };
  // Argument 0 is the services pointer, which the trap can do without since it captures the core;
  // the service's own arguments start at 1. That capture also means the trap must not be called
  // once this core is gone.
  slot(offsetof(efi::pei::EFI_PEI_SERVICES, GetBootMode), processor.addTrap("GetBootMode", [this, pointer](const TrapCall& c) {
    return getBootMode(static_cast<efi::pei::EFI_BOOT_MODE*>(pointer(c.argument(1))));
  }));
  slot(offsetof(efi::pei::EFI_PEI_SERVICES, NotifyPpi), processor.addTrap("NotifyPpi", [this](const TrapCall& c) {
    // Three 32-bit words, so descriptors follow each other every 12 bytes. The reader below widens
    // them to the form notify shares with the host layout.
    struct Descriptor32 {
      uint32_t flags, guid, notify;
    };
    return notify(c.argument(1), [](uint64_t list, size_t i) {
      const auto* d = reinterpret_cast<const Descriptor32*>(static_cast<uintptr_t>(list)) + i;
      return std::tuple<uint64_t, const efi::EFI_GUID*, uint64_t, uint64_t>{
          d->flags, reinterpret_cast<const efi::EFI_GUID*>(static_cast<uintptr_t>(d->guid)), d->notify,
          reinterpret_cast<uintptr_t>(d)};
    });
  }));
  slot(offsetof(efi::pei::EFI_PEI_SERVICES, InstallPpi), processor.addTrap("InstallPpi", [this, pointer](const TrapCall& c) {
    const auto* list = static_cast<const uint32_t*>(pointer(c.argument(1)));  // flags, guid, ppi
    if (list == nullptr || list[1] == 0) return efi::pei::EFI_INVALID_PARAMETER;
    return install(*static_cast<const efi::EFI_GUID*>(pointer(list[1])), pointer(list[2]), false);
  }));
  // The same cell, now holding the 32-bit address: the image finds it where the host build does.
  const auto address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(table));
  // Eight bytes are written, and a 32-bit reader takes the low four. From here on the cell no
  // longer leads to a Tables, so the static services, which go through Owner, must not be called
  // with it.
  std::memcpy(static_cast<void*>(servicesCell_), &address, sizeof(address));
}

PeiCore::~PeiCore() {
  // The bus lets go of the arena while the arena still exists.
  board_.bus().unmap(arena_);
  board_.cpu().idtBase = savedIdtBase_;
  board_.cpu().idtLimit = savedIdtLimit_;
}

PeiCore& PeiCore::Owner(const efi::pei::EFI_PEI_SERVICES** services) {
  // The cast holds only for a services table that sits inside a Tables.
  PeiCore& core = *reinterpret_cast<const Tables*>(*services)->owner;
  // A caller that passes a pointer variable of its own still reaches the core, as the table
  // address is the same, but the call is counted.
  if (services != core.servicesCell_) ++core.foreignServicePointers_;
  return core;
}

int PeiCore::callsTo(const std::string& service) const {
  int n = 0;
  // Adds 1 for each match. Entries made by the core itself, such as the install from
  // installPermanentMemory, are left out, so the result counts the module's calls alone.
  for (const PeiServiceCall& call : calls_) n += call.service == service && !call.byCore;
  return n;
}

void PeiCore::record(std::string service, std::string detail, efi::pei::EFI_STATUS status, bool byCore) {
  calls_.push_back({board_.clock().now(), std::move(service), std::move(detail), status, byCore});
}

efi::pei::EFI_STATUS EFIAPI PeiCore::GetBootMode(const efi::pei::EFI_PEI_SERVICES** services,
                                                 efi::pei::EFI_BOOT_MODE* bootMode) {
  return Owner(services).getBootMode(bootMode);
}

efi::pei::EFI_STATUS PeiCore::getBootMode(efi::pei::EFI_BOOT_MODE* bootMode) {
  if (bootMode == nullptr) {
    record("GetBootMode", "no place for the boot mode", efi::pei::EFI_INVALID_PARAMETER);
    return efi::pei::EFI_INVALID_PARAMETER;
  }
  // A configured failure returns before the write, so the caller's boot mode variable keeps its
  // old value.
  if (config_.getBootModeError) {
    record("GetBootMode", "fails", *config_.getBootModeError);
    return *config_.getBootModeError;
  }
  *bootMode = config_.bootMode;
  record("GetBootMode", fmt::format("boot mode {:#04x}", config_.bootMode), efi::pei::EFI_SUCCESS);
  return efi::pei::EFI_SUCCESS;
}

efi::pei::EFI_STATUS EFIAPI PeiCore::NotifyPpi(const efi::pei::EFI_PEI_SERVICES** services,
                                               const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  PeiCore& core = Owner(services);
  // Notes the list before it is checked, so a list that notify refuses is still kept. IA-32
  // requests go straight to notify and do not appear here.
  if (list != nullptr) core.notifyRequests_.push_back(list);
  return core.notify(reinterpret_cast<uintptr_t>(list), [](uint64_t first, size_t i) {
    const auto* d = reinterpret_cast<const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*>(first) + i;
    return std::tuple<uint64_t, const efi::EFI_GUID*, uint64_t, uint64_t>{
        d->Flags, d->Guid, reinterpret_cast<uintptr_t>(d->Notify), reinterpret_cast<uintptr_t>(d)};
  });
}

// One loop for both descriptor layouts: at(list, i) returns flags, GUID, function and the
// descriptor's own address, all widened to 64 bits. Descriptors are read one by one, so nothing
// after the terminating one is touched.
template <typename Descriptor>
efi::pei::EFI_STATUS PeiCore::notify(uint64_t list, Descriptor at) {
  if (list == 0) {
    record("NotifyPpi", "no descriptor", efi::pei::EFI_INVALID_PARAMETER);
    return efi::pei::EFI_INVALID_PARAMETER;
  }
  if (config_.notifyPpiError) {
    record("NotifyPpi", "refused", *config_.notifyPpiError);
    return *config_.notifyPpiError;
  }
  // A list of callback descriptors ends with the one that carries the terminate flag.
  for (size_t i = 0;; ++i) {
    const auto [flags, guid, function, descriptor] = at(list, i);
    // Entries accepted earlier in the list stay queued: a valid descriptor followed by an invalid
    // one returns EFI_INVALID_PARAMETER with one callback pending.
    if ((flags & efi::pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0 || guid == nullptr || function == 0) {
      record("NotifyPpi", "descriptor is not a callback", efi::pei::EFI_INVALID_PARAMETER);
      return efi::pei::EFI_INVALID_PARAMETER;
    }
    // The GUID and the descriptor are kept by address, so the caller's memory has to stay valid
    // until the callback has run.
    notifications_.push_back({guid, function, descriptor});
    record("NotifyPpi", "callback on " + GuidName(*guid), efi::pei::EFI_SUCCESS);
    if ((flags & efi::pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  return efi::pei::EFI_SUCCESS;
}

efi::pei::EFI_STATUS EFIAPI PeiCore::InstallPpi(const efi::pei::EFI_PEI_SERVICES** services,
                                                const efi::pei::EFI_PEI_PPI_DESCRIPTOR* list) {
  PeiCore& core = Owner(services);
  // Turned away before install, so such a call leaves no entry in the record.
  if (list == nullptr || list->Guid == nullptr) return efi::pei::EFI_INVALID_PARAMETER;
  return core.install(*list->Guid, list->Ppi, false);
}

efi::pei::EFI_STATUS PeiCore::installPpi(const efi::EFI_GUID& guid, void* ppi) { return install(guid, ppi, true); }

efi::pei::EFI_STATUS PeiCore::install(const efi::EFI_GUID& guid, void* ppi, bool byCore) {
  // Recorded ahead of the callbacks, so the install stands before the calls it sets off.
  record("InstallPpi", GuidName(guid), efi::pei::EFI_SUCCESS, byCore);
  // Each callback runs once, for the first installation of its GUID.
  std::vector<Pending> due;
  // The matching entries are moved out before any of them runs. A callback may call NotifyPpi and
  // so grow notifications_, which would upset a loop over it; a request made that way, even for
  // the same GUID, waits for the next installation.
  std::erase_if(notifications_, [&](const Pending& p) {
    if (!efi::SameGuid(*p.guid, guid)) return false;
    due.push_back(p);
    return true;
  });
  for (const Pending& p : due) {
    const efi::pei::EFI_STATUS status =
        CallFirmware(reinterpret_cast<efi::pei::EFI_PEIM_NOTIFY_ENTRY_POINT>(p.notify), servicesCell_,
                     reinterpret_cast<efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*>(p.descriptor), ppi);
    // A callback's status is only recorded: the remaining callbacks still run and the install
    // still succeeds. The entry is marked as the core's, so callsTo skips it.
    record("notify", "callback on " + GuidName(guid) + " returned " + Status32(status), status, true);
  }
  return efi::pei::EFI_SUCCESS;
}

void PeiCore::installPermanentMemory() { installPpi(efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, permanentMemoryPpi_); }

}  // namespace sim
