#include "sim/cores/pei_core.h"

#include <fmt/format.h>

#include "platform/efi/efi_guids.h"

namespace sim {

namespace {

constexpr uint16_t kIdtEntries = 256;
constexpr uint16_t kIdtEntrySize = 8;

// The IA-32 IDT with the word the PEI core keeps just below it.
struct IdtWithServicesPointer {
  uint32_t servicesPointer;
  uint8_t entries[kIdtEntries * kIdtEntrySize];
};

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

PeiCore::PeiCore(Board& board, PeiBootConfig config)
    : board_(board), config_(config), savedIdtBase_(board.cpu().idtBase), savedIdtLimit_(board.cpu().idtLimit) {
  tables_ = arena_.allocate<Tables>();
  tables_->owner = this;
  tables_->services.Hdr.Signature = 0x5652455320494550ULL;  // "PEI SERV"
  tables_->services.Hdr.HeaderSize = sizeof(efi::pei::EFI_PEI_SERVICES);
  tables_->services.GetBootMode = &PeiCore::GetBootMode;
  tables_->services.NotifyPpi = &PeiCore::NotifyPpi;
  tables_->services.InstallPpi = &PeiCore::InstallPpi;
  servicesCell_ = arena_.allocate<const efi::pei::EFI_PEI_SERVICES*>();
  *servicesCell_ = &tables_->services;

  auto* idt = arena_.allocate<IdtWithServicesPointer>();
  idt->servicesPointer = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(servicesCell_));
  arena_.mapOn(board_.bus());
  board_.cpu().idtBase = reinterpret_cast<uintptr_t>(idt->entries);
  board_.cpu().idtLimit = kIdtEntries * kIdtEntrySize - 1;
}

PeiCore::~PeiCore() {
  board_.bus().unmap(arena_);
  board_.cpu().idtBase = savedIdtBase_;
  board_.cpu().idtLimit = savedIdtLimit_;
}

PeiCore& PeiCore::Owner(const efi::pei::EFI_PEI_SERVICES** services) {
  PeiCore& core = *reinterpret_cast<const Tables*>(*services)->owner;
  if (services != core.servicesCell_) ++core.foreignServicePointers_;
  return core;
}

int PeiCore::callsTo(const std::string& service) const {
  int n = 0;
  for (const PeiServiceCall& call : calls_) n += call.service == service && !call.byCore;
  return n;
}

void PeiCore::record(std::string service, std::string detail, efi::pei::EFI_STATUS status, bool byCore) {
  calls_.push_back({board_.clock().now(), std::move(service), std::move(detail), status, byCore});
}

efi::pei::EFI_STATUS EFIAPI PeiCore::GetBootMode(const efi::pei::EFI_PEI_SERVICES** services,
                                                 efi::pei::EFI_BOOT_MODE* bootMode) {
  PeiCore& core = Owner(services);
  if (bootMode == nullptr) {
    core.record("GetBootMode", "no place for the boot mode", efi::pei::EFI_INVALID_PARAMETER);
    return efi::pei::EFI_INVALID_PARAMETER;
  }
  if (core.config_.getBootModeError) {
    core.record("GetBootMode", "fails", *core.config_.getBootModeError);
    return *core.config_.getBootModeError;
  }
  *bootMode = core.config_.bootMode;
  core.record("GetBootMode", fmt::format("boot mode {:#04x}", core.config_.bootMode), efi::pei::EFI_SUCCESS);
  return efi::pei::EFI_SUCCESS;
}

efi::pei::EFI_STATUS EFIAPI PeiCore::NotifyPpi(const efi::pei::EFI_PEI_SERVICES** services,
                                               const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* list) {
  PeiCore& core = Owner(services);
  if (list == nullptr) {
    core.record("NotifyPpi", "no descriptor", efi::pei::EFI_INVALID_PARAMETER);
    return efi::pei::EFI_INVALID_PARAMETER;
  }
  core.notifyRequests_.push_back(list);
  if (core.config_.notifyPpiError) {
    core.record("NotifyPpi", "refused", *core.config_.notifyPpiError);
    return *core.config_.notifyPpiError;
  }
  // A list of callback descriptors ends with the one that carries the terminate flag.
  for (const auto* d = list;; ++d) {
    if ((d->Flags & efi::pei::EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) == 0 || d->Guid == nullptr ||
        d->Notify == nullptr) {
      core.record("NotifyPpi", "descriptor is not a callback", efi::pei::EFI_INVALID_PARAMETER);
      return efi::pei::EFI_INVALID_PARAMETER;
    }
    core.notifications_.push_back(d);
    core.record("NotifyPpi", "callback on " + GuidName(*d->Guid), efi::pei::EFI_SUCCESS);
    if ((d->Flags & efi::pei::EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) != 0) break;
  }
  return efi::pei::EFI_SUCCESS;
}

efi::pei::EFI_STATUS EFIAPI PeiCore::InstallPpi(const efi::pei::EFI_PEI_SERVICES** services,
                                                const efi::pei::EFI_PEI_PPI_DESCRIPTOR* list) {
  PeiCore& core = Owner(services);
  if (list == nullptr || list->Guid == nullptr) return efi::pei::EFI_INVALID_PARAMETER;
  return core.install(*list->Guid, list->Ppi, false);
}

efi::pei::EFI_STATUS PeiCore::installPpi(const efi::EFI_GUID& guid, void* ppi) { return install(guid, ppi, true); }

efi::pei::EFI_STATUS PeiCore::install(const efi::EFI_GUID& guid, void* ppi, bool byCore) {
  record("InstallPpi", GuidName(guid), efi::pei::EFI_SUCCESS, byCore);
  // Each callback runs once, for the first installation of its GUID.
  std::vector<const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*> due;
  std::erase_if(notifications_, [&](const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* d) {
    if (!efi::SameGuid(*d->Guid, guid)) return false;
    due.push_back(d);
    return true;
  });
  for (const auto* d : due) {
    const efi::pei::EFI_STATUS status =
        d->Notify(servicesCell_, const_cast<efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*>(d), ppi);
    record("notify", "callback on " + GuidName(guid) + " returned " + Status32(status), status, true);
  }
  return efi::pei::EFI_SUCCESS;
}

void PeiCore::installPermanentMemory() {
  static efi::UINT8 permanentMemoryPpi = 0;
  installPpi(efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, &permanentMemoryPpi);
}

}  // namespace sim
