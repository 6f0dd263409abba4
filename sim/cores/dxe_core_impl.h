// The state of the simulated DXE core, shared by the class (dxe_core.cpp)
// and the service functions the tables and protocols point at
// (dxe_services.cpp, dxe_pcd.cpp, dxe_spi_flash.cpp). Only those include it.
#pragma once

#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/efi/protocols/platform_protocols.h"
#include "platform/efi/protocols/smm_base_access.h"
#include "sim/cores/dxe_core.h"
#include "sim/cores/dxe_events.h"
#include "sim/cores/dxe_pcd.h"
#include "sim/cores/flash_part_table.h"
#include "sim/cores/dxe_protocols.h"
#include "sim/cores/dxe_spi_flash.h"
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

  void record(std::string service, std::string detail, efi::EFI_STATUS status, bool byCore = false,
              std::vector<uint8_t> bytes = {}) {
    owner.record(std::move(service), std::move(detail), status, byCore, std::move(bytes));
  }
  void defect(DxeDefect kind, std::string detail) { owner.defect(kind, std::move(detail)); }
  // A protocol member the core does not provide was called.
  efi::EFI_STATUS unprovided(const char* member) {
    defect(DxeDefect::UnsupportedService, member);
    record(member, "not provided by this core", efi::EFI_UNSUPPORTED);
    return efi::EFI_UNSUPPORTED;
  }
  // The service never returns: the driver that called it is abandoned on
  // its module stack, as a processor stuck in a firmware loop would be.
  [[noreturn]] void hang(std::string service, std::string detail);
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
  efi::TOKEN_PCD_PROTOCOL tokenPcd{};
  efi::EFI_PCD_PROTOCOL pcd{};
  SpiFlashAccessInterface spiFlash{};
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

  PcdDatabase ownPcdDatabase = DefaultPcdDatabase();  // when the configuration brings none
  PcdDatabase* pcdDatabase = nullptr;          // the one the PCD protocols serve
  const SpiFlashPart* spiFlashPart = nullptr;  // what the SPI flash protocol reads, once installed

  std::vector<PointerConversionCall> pointerCalls;
  std::vector<void**> registeredPointers;
  bool exited = false;
};

// Puts the service functions into the core's tables and protocols, and
// makes `core` the one they serve (nullptr: none).
void WireServices(DxeCore::Impl& core);
void ServeDxeCore(DxeCore::Impl* core);
// The same for the PCD protocols (dxe_pcd.cpp) and the SPI flash access protocol (dxe_spi_flash.cpp).
void WirePcdProtocols(DxeCore::Impl& core);
void WireSpiFlashProtocol(DxeCore::Impl& core);

// The core being served, for protocol members that are not handed their
// instance; throws std::logic_error when there is none.
DxeCore::Impl& ServedDxeCore();

// A stub for a protocol member the core does not provide: reports the call
// by the member's name and answers EFI_UNSUPPORTED, so that a driver calling
// it is caught instead of jumping through NULL.
template <const auto& Names, size_t Slot>
efi::EFI_STATUS EFIAPI UnprovidedMember() {
  return ServedDxeCore().unprovided(Names[Slot]);
}

// Points each pointer-sized member of `protocol` that is still NULL at its
// stub, `Names` giving the members' names from the first on (nullptr: leave
// that one alone). memcpy leaves the members' declared types alone.
template <const auto& Names, size_t... Slots>
std::array<void*, sizeof...(Slots)> UnprovidedMemberStubs(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void*>(&UnprovidedMember<Names, Slots>)...};
}

template <const auto& Names, typename Protocol>
void FillUnprovidedMembers(Protocol& protocol) {
  static_assert(Names.size() * sizeof(void*) <= sizeof(Protocol));
  const auto stubs = UnprovidedMemberStubs<Names>(std::make_index_sequence<Names.size()>());
  auto* slots = reinterpret_cast<uint8_t*>(&protocol);
  for (size_t i = 0; i < Names.size(); ++i) {
    void* current = nullptr;
    std::memcpy(&current, slots + i * sizeof(void*), sizeof(void*));
    if (current == nullptr && Names[i] != nullptr) std::memcpy(slots + i * sizeof(void*), &stubs[i], sizeof(void*));
  }
}

}  // namespace sim
