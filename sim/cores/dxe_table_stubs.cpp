/*
 * Fills the empty slots of firmware tables with functions that know which member they stand for. A
 * name's position in its list is the position of a pointer in the table, and Unsupported is
 * instantiated for each list and slot, so a stub needs no argument to find its name. Each
 * FillUnsupported overload picks a list and the offset of the first pointer, and Fill writes the
 * slots. All stubs share one global handler, read at call time, so it may be set before or after
 * the filling.
 */
#include "sim/cores/dxe_table_stubs.h"

#include <array>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// clang-format off
// The members in order after the header; nullptr marks a reserved one.
constexpr std::array<const char*, 44> kBootServiceNames = {
    "RaiseTPL", "RestoreTPL", "AllocatePages", "FreePages", "GetMemoryMap", "AllocatePool", "FreePool",
    "CreateEvent", "SetTimer", "WaitForEvent", "SignalEvent", "CloseEvent", "CheckEvent",
    "InstallProtocolInterface", "ReinstallProtocolInterface", "UninstallProtocolInterface", "HandleProtocol",
    nullptr, "RegisterProtocolNotify", "LocateHandle", "LocateDevicePath", "InstallConfigurationTable",
    "LoadImage", "StartImage", "Exit", "UnloadImage", "ExitBootServices", "GetNextMonotonicCount", "Stall",
    "SetWatchdogTimer", "ConnectController", "DisconnectController", "OpenProtocol", "CloseProtocol",
    "OpenProtocolInformation", "ProtocolsPerHandle", "LocateHandleBuffer", "LocateProtocol",
    "InstallMultipleProtocolInterfaces", "UninstallMultipleProtocolInterfaces", "CalculateCrc32", "CopyMem",
    "SetMem", "CreateEventEx"};
constexpr std::array<const char*, 18> kDxeServiceNames = {
    "AddMemorySpace", "AllocateMemorySpace", "FreeMemorySpace", "RemoveMemorySpace", "GetMemorySpaceDescriptor",
    "SetMemorySpaceAttributes", "GetMemorySpaceMap", "AddIoSpace", "AllocateIoSpace", "FreeIoSpace",
    "RemoveIoSpace", "GetIoSpaceDescriptor", "GetIoSpaceMap", "Dispatch", "Schedule", "Trust",
    "ProcessFirmwareVolume", "SetMemorySpaceCapabilities"};
constexpr std::array<const char*, 14> kRuntimeServiceNames = {
    "GetTime", "SetTime", "GetWakeupTime", "SetWakeupTime", "SetVirtualAddressMap", "ConvertPointer",
    "GetVariable", "GetNextVariableName", "SetVariable", "GetNextHighMonotonicCount", "ResetSystem",
    "UpdateCapsule", "QueryCapsuleCapabilities", "QueryVariableInfo"};
constexpr std::array<const char*, 2> kPointerConversionNames = {
    "PointerConversion.Member1", "PointerConversion.Member2"};
// clang-format on

static_assert(sizeof(efi::EFI_BOOT_SERVICES) == sizeof(efi::EFI_TABLE_HEADER) + kBootServiceNames.size() * 8);
// A 24-byte header and 18 pointers make 24 + 18 * 8 = 168 bytes. A missing or extra name stops the
// build here, but two swapped names do not, so the order has to be kept by hand.
static_assert(sizeof(efi::EFI_DXE_SERVICES) == sizeof(efi::EFI_TABLE_HEADER) + kDxeServiceNames.size() * 8);
static_assert(sizeof(RuntimeServicesTable) == sizeof(efi::EFI_TABLE_HEADER) + kRuntimeServiceNames.size() * 8);
// Compares an offset, not the size: the two named pointers take bytes 0 to 15, and RegisterPointer
// at 16 lies beyond what Fill touches.
static_assert(offsetof(efi::POINTER_CONVERSION_PROTOCOL, RegisterPointer) == kPointerConversionNames.size() * 8);

UnsupportedServiceHandler gHandler = nullptr;

// Declared without parameters, though the services it stands in for take some. The x64 calling
// convention leaves argument clean-up to the caller, so they are simply ignored.
template <const auto& Names, size_t Slot>
efi::EFI_STATUS EFIAPI Unsupported() {
  return gHandler != nullptr ? gHandler(Names[Slot]) : efi::EFI_UNSUPPORTED;
}

// The pack expansion keeps the stub for name i at index i. A reserved slot gets a stub here too,
// which Fill then passes over.
template <const auto& Names, size_t... Slots>
std::array<void*, sizeof...(Slots)> StubsOf(std::index_sequence<Slots...>) {
  return {reinterpret_cast<void*>(&Unsupported<Names, Slots>)...};
}

// The members are pointer-sized and in a row from `offset`; memcpy leaves
// their declared types alone.
template <const auto& Names>
void Fill(void* table, size_t offset) {
  const auto stubs = StubsOf<Names>(std::make_index_sequence<Names.size()>());
  auto* slots = static_cast<uint8_t*>(table) + offset;
  for (size_t i = 0; i < Names.size(); ++i) {
    void* current = nullptr;
    std::memcpy(&current, slots + i * sizeof(void*), sizeof(void*));
    // A slot that already holds a service keeps it, so the order is to set the provided members
    // first; filling twice changes nothing.
    if (current == nullptr && Names[i] != nullptr) std::memcpy(slots + i * sizeof(void*), &stubs[i], sizeof(void*));
  }
}

}  // namespace

// With nullptr the stubs go back to answering EFI_UNSUPPORTED without a report.
void SetUnsupportedServiceHandler(UnsupportedServiceHandler handler) { gHandler = handler; }

void FillUnsupported(efi::EFI_BOOT_SERVICES& table) { Fill<kBootServiceNames>(&table, sizeof(table.Hdr)); }
void FillUnsupported(efi::EFI_DXE_SERVICES& table) { Fill<kDxeServiceNames>(&table, sizeof(table.Hdr)); }
void FillUnsupported(RuntimeServicesTable& table) { Fill<kRuntimeServiceNames>(&table, sizeof(table.Hdr)); }
// This protocol has no table header, so its first pointer is at offset 0.
void FillUnsupported(efi::POINTER_CONVERSION_PROTOCOL& protocol) { Fill<kPointerConversionNames>(&protocol, 0); }

}  // namespace sim
