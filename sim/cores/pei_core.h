// The simulated PEI core: a services table with GetBootMode, InstallPpi and
// NotifyPpi, and an IDT whose word at base - 4 holds the services pointer, as
// the IA-32 convention has it. The tables live below 4 GiB so that the
// pointer stays a 32-bit value on the host too.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/efi/pei_services.h"
#include "sim/board.h"
#include "sim/low_memory.h"

namespace sim {

struct PeiBootConfig {
  efi::pei::EFI_BOOT_MODE bootMode = efi::pei::BOOT_WITH_FULL_CONFIGURATION;
  // When set, GetBootMode fails with this status.
  std::optional<efi::pei::EFI_STATUS> getBootModeError;
  // When set, NotifyPpi refuses every registration with this status.
  std::optional<efi::pei::EFI_STATUS> notifyPpiError;
};

struct PeiServiceCall {
  uint64_t time;
  std::string service;
  std::string detail;
  efi::pei::EFI_STATUS status;
  bool byCore = false;  // the core acting on its own, not a module's call
};

class EmulatedProcessor;

class PeiCore {
 public:
  // `ia32`: the tables are laid out for an IA-32 image running on that
  // processor (32-bit pointers, each service a trap of the processor);
  // nullptr: for the module built for the host.
  PeiCore(Board& board, PeiBootConfig config, EmulatedProcessor* ia32 = nullptr);
  ~PeiCore();
  PeiCore(const PeiCore&) = delete;
  PeiCore& operator=(const PeiCore&) = delete;

  // The EFI_PEI_SERVICES pointer-to-pointer handed to modules; a 32-bit value.
  const efi::pei::EFI_PEI_SERVICES** services() const { return servicesCell_; }
  uint32_t servicesAddress() const { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(servicesCell_)); }

  // May be changed while the core runs, e.g. between a module's entry and its notification.
  PeiBootConfig& config() { return config_; }

  // Installs a PPI and runs the notifications registered for its GUID.
  efi::pei::EFI_STATUS installPpi(const efi::EFI_GUID& guid, void* ppi);
  // What the core does once permanent memory is in place.
  void installPermanentMemory();
  // The core's own memory: the tables, then (from a page boundary on) the
  // IDT with the word below it, which modules read through the bus.
  const LowMemoryArena& memory() const { return arena_; }
  static constexpr uint64_t kTablesSize = 4096;

  const std::vector<PeiServiceCall>& calls() const { return calls_; }
  int callsTo(const std::string& service) const;
  // Every descriptor list handed to NotifyPpi, accepted or refused.
  const std::vector<const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*>& notifyRequests() const { return notifyRequests_; }
  size_t pendingNotifications() const { return notifications_.size(); }
  // Service calls that passed a services pointer other than the one the core handed out.
  int foreignServicePointers() const { return foreignServicePointers_; }

 private:
  struct Tables;
  static PeiCore& Owner(const efi::pei::EFI_PEI_SERVICES** services);
  static efi::pei::EFI_STATUS EFIAPI GetBootMode(const efi::pei::EFI_PEI_SERVICES** services,
                                                 efi::pei::EFI_BOOT_MODE* bootMode);
  static efi::pei::EFI_STATUS EFIAPI NotifyPpi(const efi::pei::EFI_PEI_SERVICES** services,
                                               const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR* list);
  static efi::pei::EFI_STATUS EFIAPI InstallPpi(const efi::pei::EFI_PEI_SERVICES** services,
                                                const efi::pei::EFI_PEI_PPI_DESCRIPTOR* list);
  // A registered notification, in either layout.
  struct Pending {
    const efi::EFI_GUID* guid;
    uint64_t notify;      // the function
    uint64_t descriptor;  // the descriptor it was registered with
  };
  void record(std::string service, std::string detail, efi::pei::EFI_STATUS status, bool byCore = false);
  efi::pei::EFI_STATUS install(const efi::EFI_GUID& guid, void* ppi, bool byCore);
  efi::pei::EFI_STATUS getBootMode(efi::pei::EFI_BOOT_MODE* bootMode);
  // Registers the callback descriptors of a list; `at(i)` gives the i-th as (flags, guid, notify, address).
  template <typename Descriptor>
  efi::pei::EFI_STATUS notify(uint64_t list, Descriptor at);
  void setUpIa32Tables(EmulatedProcessor& processor);

  Board& board_;
  PeiBootConfig config_;
  LowMemoryArena arena_;
  Tables* tables_;
  const efi::pei::EFI_PEI_SERVICES** servicesCell_;
  std::vector<Pending> notifications_;
  std::vector<const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*> notifyRequests_;
  int foreignServicePointers_ = 0;
  std::vector<PeiServiceCall> calls_;
  void* permanentMemoryPpi_;
  uint64_t savedIdtBase_;
  uint16_t savedIdtLimit_;
};

std::string FormatGuid(const efi::EFI_GUID& guid);
// The name of a GUID the board firmware knows, or its registry form.
std::string GuidName(const efi::EFI_GUID& guid);

}  // namespace sim
