// The state of the simulated DXE core, shared by the class (dxe_core.cpp)
// and the service functions the tables point at (dxe_services.cpp). Only
// those two include it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/efi/protocols/platform_protocols.h"
#include "platform/efi/protocols/smm_base_access.h"
#include "sim/cores/dxe_core.h"
#include "sim/cores/dxe_events.h"
#include "sim/cores/dxe_protocols.h"
#include "sim/cores/dxe_table_stubs.h"

namespace sim {

template <typename Table>
void SealHeader(Table& table, uint64_t signature, uint32_t revision) {
  table.Hdr.Signature = signature;
  table.Hdr.Revision = revision;
  table.Hdr.HeaderSize = sizeof(Table);
  table.Hdr.CRC32 = 0;
  table.Hdr.CRC32 = EfiCrc32(&table, sizeof(Table));
}

struct DxeCore::Impl {
  struct PoolBlock {
    unsigned number;
    size_t size;
    std::unique_ptr<uint64_t[]> storage;  // 8-byte aligned, as pool memory is
  };

  Impl(DxeCore& core, uint64_t dramSize)
      : owner(core),
        events([this](const DxeEvent& e) { notifyRuns(e); }),
        protocols(events),
        gcd(BoardGcdMap(dramSize)) {}

  void record(std::string service, std::string detail, efi::EFI_STATUS status, bool byCore = false) {
    owner.record(std::move(service), std::move(detail), status, byCore);
  }
  void defect(DxeDefect kind, std::string detail) { owner.defect(kind, std::move(detail)); }
  const DxeConfig& config() const { return owner.config_; }
  uint64_t now() const { return owner.board_.clock().now(); }
  const DxeFaults& faults() const { return owner.config_.faults; }

  void notifyRuns(const DxeEvent& e) {
    record("notify",
           fmt::format("{} at {} for event #{}, signalled by {}",
                       DescribeHostAddress(reinterpret_cast<void*>(e.notify)), TplName(e.notifyTpl), e.number, e.cause),
           efi::EFI_SUCCESS, true);
  }

  // Boot services end with ExitBootServices; a call afterwards is refused.
  bool refusedAfterExit(const char* service) {
    if (!exited) return false;
    defect(DxeDefect::BootServiceAfterExit, service);
    record(service, "after ExitBootServices", efi::EFI_UNSUPPORTED);
    return true;
  }

  // The event behind a handle the driver passed, or nullptr after recording the misuse.
  DxeEvent* checkedEvent(const char* service, const void* handle, DxeDefect whenClosed) {
    DxeEvent* event = events.find(handle);
    if (event == nullptr) {
      defect(DxeDefect::UnknownEvent, fmt::format("{} with {}", service, handle == nullptr ? "NULL" : "no event"));
      record(service, "not an event", efi::EFI_INVALID_PARAMETER);
      return nullptr;
    }
    if (event->closed) {
      defect(whenClosed, fmt::format("{} of event #{} after it was closed", service, event->number));
      record(service, fmt::format("event #{} is closed", event->number), efi::EFI_INVALID_PARAMETER);
      return nullptr;
    }
    return event;
  }

  std::string handleName(const void* handle) const { return fmt::format("handle #{}", protocols.handleNumber(handle)); }

  void publishConfigurationTables() {
    systemTable.ConfigurationTable = configurationTables.empty() ? nullptr : configurationTables.data();
    systemTable.NumberOfTableEntries = configurationTables.size();
    SealHeader(systemTable, efi::EFI_SYSTEM_TABLE_SIGNATURE, efi::EFI_SYSTEM_TABLE_REVISION);
  }

  void addConfigurationTable(const efi::EFI_GUID& guid, void* table) {
    configurationTables.push_back({guid, table});
    publishConfigurationTables();
  }

  DxeCore& owner;
  efi::EFI_SYSTEM_TABLE systemTable{};
  efi::EFI_BOOT_SERVICES bootServices{};
  RuntimeServicesTable runtimeServices{};
  efi::EFI_DXE_SERVICES dxeServices{};
  efi::EFI_LOADED_IMAGE_PROTOCOL loadedImage{};
  efi::EFI_SMM_BASE2_PROTOCOL smmBase2{};
  efi::POINTER_CONVERSION_PROTOCOL pointerConversion{};
  efi::EFI_HANDLE imageHandle = nullptr;

  DxeEvents events;
  DxeProtocolDatabase protocols;
  GcdMemoryMap gcd;
  std::vector<efi::EFI_CONFIGURATION_TABLE> configurationTables;
  std::vector<uint64_t> hobStorage;
  const void* hobList = nullptr;
  uint64_t tscFrequencyTable = 0;

  std::map<const void*, PoolBlock> pool;
  std::map<const void*, unsigned> freedPool;  // until the address is handed out again
  unsigned poolBlocksHandedOut = 0;

  std::vector<PointerConversionCall> pointerCalls;
  std::vector<void**> registeredPointers;
  bool exited = false;
};

// Puts the service functions into the core's tables and protocols, and
// makes `core` the one they serve (nullptr: none).
void WireServices(DxeCore::Impl& core);
void ServeDxeCore(DxeCore::Impl* core);

}  // namespace sim
