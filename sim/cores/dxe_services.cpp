#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/cores/dxe_core_impl.h"

namespace sim {

namespace {

using efi::EFI_GUID;
using efi::EFI_HANDLE;
using efi::EFI_STATUS;

// Pool memory is not cleared: a driver relying on zeroed pool reads this.
constexpr uint8_t kFreshPoolByte = 0xAF;

bool PoolTypeAccepted(efi::EFI_MEMORY_TYPE type) {
  if (type >= 0x70000000u) return true;  // OEM and OS loader types
  return type < efi::EfiMaxMemoryType && type != efi::EfiConventionalMemory && type != efi::EfiPersistentMemory &&
         type != efi::EfiUnacceptedMemoryType;
}

std::string MemoryTypeName(efi::EFI_MEMORY_TYPE type) {
  switch (type) {
    case efi::EfiBootServicesCode: return "boot-services code";
    case efi::EfiBootServicesData: return "boot-services data";
    case efi::EfiRuntimeServicesCode: return "runtime code";
    case efi::EfiRuntimeServicesData: return "runtime data";
    default: return fmt::format("memory type {}", static_cast<uint32_t>(type));
  }
}

std::string EventTypeName(uint32_t type) {
  switch (type) {
    case 0: return "plain";
    case efi::EVT_NOTIFY_SIGNAL: return "notify-signal";
    case efi::EVT_NOTIFY_WAIT: return "notify-wait";
    case efi::EVT_SIGNAL_EXIT_BOOT_SERVICES: return "exit-boot-services";
    case efi::EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE: return "virtual-address-change";
    default: return fmt::format("type 0x{:08X}", type);
  }
}

DxeCore::Impl* gCore = nullptr;

DxeCore::Impl& Core() {
  if (gCore == nullptr) throw std::logic_error("a DXE service was called with no DXE core");
  return *gCore;
}

EFI_STATUS Done(DxeCore::Impl& c, const char* service, std::string detail, EFI_STATUS status) {
  c.record(service, std::move(detail), status);
  return status;
}

// ---- Members the core does not provide ----

EFI_STATUS Unsupported(const char* member) {
  DxeCore::Impl& c = Core();
  c.defect(DxeDefect::UnsupportedService, member);
  return Done(c, member, "not provided by this core", efi::EFI_UNSUPPORTED);
}

// ---- TPL ----

efi::EFI_TPL EFIAPI RaiseTpl(efi::EFI_TPL newTpl) {
  DxeCore::Impl& c = Core();
  const efi::EFI_TPL old = c.events.currentTpl();
  const std::string detail = fmt::format("{} to {}", TplName(old), TplName(newTpl));
  if (newTpl < old || newTpl > efi::TPL_HIGH_LEVEL) {
    c.defect(DxeDefect::TplMisuse, "RaiseTPL from " + detail);
    c.record("RaiseTPL", detail + ": ignored", efi::EFI_INVALID_PARAMETER);
    return old;
  }
  c.record("RaiseTPL", detail, efi::EFI_SUCCESS);
  return c.events.raise(newTpl);
}

void EFIAPI RestoreTpl(efi::EFI_TPL oldTpl) {
  DxeCore::Impl& c = Core();
  const efi::EFI_TPL current = c.events.currentTpl();
  const std::string detail = fmt::format("{} to {}", TplName(current), TplName(oldTpl));
  if (oldTpl > current) {
    c.defect(DxeDefect::TplMisuse, "RestoreTPL from " + detail);
    c.record("RestoreTPL", detail + ": ignored", efi::EFI_INVALID_PARAMETER);
    return;
  }
  c.record("RestoreTPL", detail, efi::EFI_SUCCESS);
  c.events.restore(oldTpl);
}

// ---- Pool ----

EFI_STATUS EFIAPI AllocatePool(efi::EFI_MEMORY_TYPE type, efi::UINTN size, void** buffer) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit("AllocatePool")) return efi::EFI_UNSUPPORTED;
  const std::string request = fmt::format("{} bytes of {}", size, MemoryTypeName(type));
  if (buffer == nullptr || !PoolTypeAccepted(type)) return Done(c, "AllocatePool", request, efi::EFI_INVALID_PARAMETER);
  if (c.faults().allocatePoolFails) return Done(c, "AllocatePool", request, efi::EFI_OUT_OF_RESOURCES);
  const size_t words = std::max<size_t>(1, (size + sizeof(uint64_t) - 1) / sizeof(uint64_t));
  DxeCore::Impl::PoolBlock block{++c.poolBlocksHandedOut, size, std::make_unique<uint64_t[]>(words)};
  std::memset(block.storage.get(), kFreshPoolByte, words * sizeof(uint64_t));
  *buffer = block.storage.get();
  c.freedPool.erase(*buffer);
  const unsigned number = block.number;
  c.pool.emplace(*buffer, std::move(block));
  return Done(c, "AllocatePool", fmt::format("pool #{}: {}", number, request), efi::EFI_SUCCESS);
}

EFI_STATUS EFIAPI FreePool(void* buffer) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit("FreePool")) return efi::EFI_UNSUPPORTED;
  const auto it = c.pool.find(buffer);
  if (it == c.pool.end()) {
    const auto freed = c.freedPool.find(buffer);
    const std::string what = freed != c.freedPool.end() ? fmt::format("pool #{} again", freed->second)
                             : buffer == nullptr        ? std::string("NULL")
                                                        : std::string("a pointer the pool did not hand out");
    c.defect(DxeDefect::BadFreePool, "FreePool of " + what);
    return Done(c, "FreePool", what, efi::EFI_INVALID_PARAMETER);
  }
  const unsigned number = it->second.number;
  c.freedPool[buffer] = number;
  c.pool.erase(it);  // the memory goes: a later use of it is a use after free
  return Done(c, "FreePool", fmt::format("pool #{}", number), efi::EFI_SUCCESS);
}

// ---- Events ----

EFI_STATUS CreateEventCommon(const char* service, bool fails, uint32_t type, efi::EFI_TPL tpl,
                             efi::EFI_EVENT_NOTIFY notify, const void* context, const EFI_GUID* group,
                             efi::EFI_EVENT* event) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit(service)) return efi::EFI_UNSUPPORTED;
  std::string detail = fmt::format("{} at {}", EventTypeName(type), TplName(tpl));
  if (notify != nullptr) detail += ", notify " + DescribeHostAddress(reinterpret_cast<void*>(notify));
  if (group != nullptr) detail += ", in the " + DxeGuidName(*group);
  EFI_STATUS status = DxeEvents::check(type, tpl, notify, group, event);
  if (status == efi::EFI_SUCCESS && fails) status = efi::EFI_OUT_OF_RESOURCES;
  if (status != efi::EFI_SUCCESS) return Done(c, service, detail, status);
  status = c.events.create(type, tpl, notify, context, group, event);
  return Done(c, service, fmt::format("#{}: {}", c.events.find(*event)->number, detail), status);
}

EFI_STATUS EFIAPI CreateEvent(uint32_t type, efi::EFI_TPL tpl, efi::EFI_EVENT_NOTIFY notify, void* context,
                              efi::EFI_EVENT* event) {
  return CreateEventCommon("CreateEvent", Core().faults().createEventFails, type, tpl, notify, context, nullptr, event);
}

EFI_STATUS EFIAPI CreateEventEx(uint32_t type, efi::EFI_TPL tpl, efi::EFI_EVENT_NOTIFY notify, const void* context,
                                const EFI_GUID* group, efi::EFI_EVENT* event) {
  return CreateEventCommon("CreateEventEx", Core().faults().createEventExFails, type, tpl, notify, context, group,
                           event);
}

EFI_STATUS EFIAPI SignalEvent(efi::EFI_EVENT handle) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit("SignalEvent")) return efi::EFI_UNSUPPORTED;
  DxeEvent* event = c.checkedEvent("SignalEvent", handle, DxeDefect::ClosedEventUsed);
  if (event == nullptr) return efi::EFI_INVALID_PARAMETER;
  const std::string name = fmt::format("event #{}", event->number);
  if (c.faults().signalEventFails) return Done(c, "SignalEvent", name, efi::EFI_INVALID_PARAMETER);
  c.record("SignalEvent", name, efi::EFI_SUCCESS);
  c.events.signal(*event, "SignalEvent of " + name);
  c.events.dispatch();
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI CloseEvent(efi::EFI_EVENT handle) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit("CloseEvent")) return efi::EFI_UNSUPPORTED;
  DxeEvent* event = c.checkedEvent("CloseEvent", handle, DxeDefect::DoubleClose);
  if (event == nullptr) return efi::EFI_INVALID_PARAMETER;
  const std::string name = fmt::format("event #{}", event->number);
  if (c.faults().closeEventFails) return Done(c, "CloseEvent", name, efi::EFI_INVALID_PARAMETER);
  c.events.close(*event);
  c.protocols.dropRegistrationsOf(*event);
  return Done(c, "CloseEvent", name, efi::EFI_SUCCESS);
}

// ---- Protocols ----

EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, uint32_t interfaceType,
                                           void* interface) {
  DxeCore::Impl& c = Core();
  constexpr const char* kService = "InstallProtocolInterface";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (handle == nullptr || protocol == nullptr || interfaceType != efi::EFI_NATIVE_INTERFACE) {
    return Done(c, kService, "bad arguments", efi::EFI_INVALID_PARAMETER);
  }
  const std::string name = c.protocols.nameOf(*protocol);
  if (*handle != nullptr && c.protocols.handleNumber(*handle) == 0) {
    c.defect(DxeDefect::UnknownHandle, fmt::format("{} of {} on no handle", kService, name));
    return Done(c, kService, name + " on no handle", efi::EFI_INVALID_PARAMETER);
  }
  if (*handle != nullptr && c.protocols.onHandle(*handle, *protocol) != nullptr) {
    return Done(c, kService, fmt::format("{} already on {}", name, c.handleName(*handle)), efi::EFI_INVALID_PARAMETER);
  }
  if (c.faults().installProtocolInterfaceFails) return Done(c, kService, name, efi::EFI_OUT_OF_RESOURCES);
  if (*handle == nullptr) *handle = c.protocols.newHandle();
  c.record(kService, fmt::format("{} on {}", name, c.handleName(*handle)), efi::EFI_SUCCESS);
  c.protocols.install(*handle, *protocol, interface, {});
  c.events.dispatch();
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, void** interface) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit("HandleProtocol")) return efi::EFI_UNSUPPORTED;
  if (protocol == nullptr || interface == nullptr) {
    return Done(c, "HandleProtocol", "bad arguments", efi::EFI_INVALID_PARAMETER);
  }
  const std::string name = c.protocols.nameOf(*protocol);
  if (c.protocols.handleNumber(handle) == 0) {
    c.defect(DxeDefect::UnknownHandle, "HandleProtocol on no handle for " + name);
    return Done(c, "HandleProtocol", name + " on no handle", efi::EFI_INVALID_PARAMETER);
  }
  const std::string detail = fmt::format("{} on {}", name, c.handleName(handle));
  if (c.faults().handleProtocolFails) return Done(c, "HandleProtocol", detail, efi::EFI_INVALID_PARAMETER);
  *interface = nullptr;
  const DxeInterface* entry = c.protocols.onHandle(handle, *protocol);
  if (entry == nullptr) return Done(c, "HandleProtocol", detail, efi::EFI_UNSUPPORTED);
  *interface = entry->interface;
  return Done(c, "HandleProtocol", detail, efi::EFI_SUCCESS);
}

EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID* protocol, efi::EFI_EVENT handle, void** registration) {
  DxeCore::Impl& c = Core();
  constexpr const char* kService = "RegisterProtocolNotify";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (protocol == nullptr || registration == nullptr) {
    return Done(c, kService, "bad arguments", efi::EFI_INVALID_PARAMETER);
  }
  DxeEvent* event = c.checkedEvent(kService, handle, DxeDefect::ClosedEventUsed);
  if (event == nullptr) return efi::EFI_INVALID_PARAMETER;
  const std::string name = c.protocols.nameOf(*protocol);
  if (c.faults().registerProtocolNotifyFails) {
    return Done(c, kService, fmt::format("{}, event #{}", name, event->number), efi::EFI_OUT_OF_RESOURCES);
  }
  DxeProtocolRegistration& added = c.protocols.addRegistration(*protocol, *event);
  *registration = &added;
  return Done(c, kService, fmt::format("#{}: {}, event #{}", added.number, name, event->number), efi::EFI_SUCCESS);
}

EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID* protocol, void* registration, void** interface) {
  DxeCore::Impl& c = Core();
  if (c.refusedAfterExit("LocateProtocol")) return efi::EFI_UNSUPPORTED;
  if (protocol == nullptr || interface == nullptr) {
    return Done(c, "LocateProtocol", "bad arguments", efi::EFI_INVALID_PARAMETER);
  }
  *interface = nullptr;
  const std::string name = c.protocols.nameOf(*protocol);
  const DxeInterface* entry = nullptr;
  std::string detail = name;
  if (registration == nullptr) {
    entry = c.protocols.first(*protocol);
  } else {
    DxeProtocolRegistration* r = c.protocols.findRegistration(registration);
    if (r == nullptr || !r->active || !efi::SameGuid(r->guid, *protocol)) {
      const std::string why = r == nullptr ? "no registration"
                              : !r->active
                                  ? fmt::format("registration #{} of a closed event", r->number)
                                  : fmt::format("registration #{} for {}", r->number, c.protocols.nameOf(r->guid));
      c.defect(DxeDefect::UnknownRegistration, fmt::format("LocateProtocol of {} with {}", name, why));
      return Done(c, "LocateProtocol", name + " with " + why, efi::EFI_NOT_FOUND);
    }
    detail += fmt::format(", registration #{}", r->number);
    entry = c.protocols.next(*r);
  }
  if (entry == nullptr) return Done(c, "LocateProtocol", detail, efi::EFI_NOT_FOUND);
  *interface = entry->interface;
  return Done(c, "LocateProtocol", fmt::format("{} on {}", detail, c.handleName(entry->handle)), efi::EFI_SUCCESS);
}

// ---- Configuration tables ----

EFI_STATUS EFIAPI InstallConfigurationTable(const EFI_GUID* guid, void* table) {
  DxeCore::Impl& c = Core();
  constexpr const char* kService = "InstallConfigurationTable";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (guid == nullptr) return Done(c, kService, "no GUID", efi::EFI_INVALID_PARAMETER);
  const std::string name = DxeGuidName(*guid);
  if (c.faults().installConfigurationTableFails) return Done(c, kService, name, efi::EFI_OUT_OF_RESOURCES);
  auto& tables = c.configurationTables;
  const auto existing = std::find_if(tables.begin(), tables.end(), [&](const efi::EFI_CONFIGURATION_TABLE& t) {
    return efi::SameGuid(t.VendorGuid, *guid);
  });
  std::string detail;
  if (table == nullptr) {
    if (existing == tables.end()) return Done(c, kService, name + ": nothing to delete", efi::EFI_NOT_FOUND);
    tables.erase(existing);
    detail = name + " deleted";
  } else if (existing != tables.end()) {
    existing->VendorTable = table;
    detail = name + " replaced";
  } else {
    tables.push_back({*guid, table});
    detail = name + " added";
  }
  c.publishConfigurationTables();
  c.record(kService, detail, efi::EFI_SUCCESS);
  // Whoever waits for the table hears of it through the event group of its GUID.
  c.events.signalGroup(*guid, "configuration table " + name);
  c.events.dispatch();
  return efi::EFI_SUCCESS;
}

// ---- DXE services ----

EFI_STATUS EFIAPI GetMemorySpaceDescriptor(efi::EFI_PHYSICAL_ADDRESS base,
                                           efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR* descriptor) {
  DxeCore::Impl& c = Core();
  constexpr const char* kService = "GetMemorySpaceDescriptor";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  const std::string at = fmt::format("0x{:X}", base);
  if (descriptor == nullptr) return Done(c, kService, at, efi::EFI_INVALID_PARAMETER);
  if (c.faults().getMemorySpaceDescriptorFails) return Done(c, kService, at, efi::EFI_NOT_FOUND);
  const efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR* found = c.gcd.find(base);
  if (found == nullptr) return Done(c, kService, at + ": beyond the address space", efi::EFI_NOT_FOUND);
  *descriptor = *found;
  return Done(
      c, kService,
      fmt::format("{}: 0x{:X}+0x{:X} type {} capabilities 0x{:X} attributes 0x{:X}", at, found->BaseAddress,
                  found->Length, static_cast<uint32_t>(found->GcdMemoryType), found->Capabilities, found->Attributes),
      efi::EFI_SUCCESS);
}

EFI_STATUS EFIAPI SetMemorySpaceAttributes(efi::EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes) {
  DxeCore::Impl& c = Core();
  constexpr const char* kService = "SetMemorySpaceAttributes";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  const std::string detail = fmt::format("0x{:X}+0x{:X} attributes 0x{:X}", base, length, attributes);
  if (c.faults().setMemorySpaceAttributesFails) return Done(c, kService, detail, efi::EFI_ACCESS_DENIED);
  return Done(c, kService, detail, c.gcd.setAttributes(base, length, attributes));
}

// ---- SMM Base2 ----

EFI_STATUS EFIAPI InSmm(const efi::EFI_SMM_BASE2_PROTOCOL*, efi::BOOLEAN* inSmram) {
  DxeCore::Impl& c = Core();
  if (inSmram == nullptr || c.faults().inSmmFails) return Done(c, "InSmm", "", efi::EFI_INVALID_PARAMETER);
  *inSmram = c.config().inSmm;
  const efi::BOOLEAN answer = c.config().inSmm;
  return Done(c, "InSmm",
              answer == efi::FALSE  ? "outside SMRAM"
              : answer == efi::TRUE ? "inside SMRAM"
                                    : fmt::format("inside SMRAM (answered 0x{:02X})", answer),
              efi::EFI_SUCCESS);
}

// The SMST belongs to the SMM core, which this core does not run.
EFI_STATUS EFIAPI GetSmstLocation(const efi::EFI_SMM_BASE2_PROTOCOL*, efi::EFI_MM_SYSTEM_TABLE**) {
  return Done(Core(), "GetSmstLocation", "no SMM core here", efi::EFI_UNSUPPORTED);
}

// ---- Pointer conversion ----

void RecordPointerCall(DxeCore::Impl& c, bool registering, void** variable, EFI_STATUS status) {
  const std::string where = variable != nullptr ? DescribeHostAddress(variable) : "NULL";
  c.pointerCalls.push_back({c.now(), registering, variable, where, status});
  c.record(registering ? "RegisterPointer" : "UnregisterPointer", where, status);
}

EFI_STATUS EFIAPI RegisterPointer(void** variable) {
  DxeCore::Impl& c = Core();
  EFI_STATUS status = efi::EFI_SUCCESS;
  if (variable == nullptr) {
    status = efi::EFI_INVALID_PARAMETER;
  } else if (c.faults().registerPointerFails) {
    status = efi::EFI_OUT_OF_RESOURCES;
  } else if (std::find(c.registeredPointers.begin(), c.registeredPointers.end(), variable) ==
             c.registeredPointers.end()) {
    c.registeredPointers.push_back(variable);  // registered twice, converted once
  }
  RecordPointerCall(c, true, variable, status);
  return status;
}

EFI_STATUS EFIAPI UnregisterPointer(void** variable) {
  DxeCore::Impl& c = Core();
  EFI_STATUS status = efi::EFI_SUCCESS;
  if (variable == nullptr) {
    status = efi::EFI_INVALID_PARAMETER;
  } else if (std::erase(c.registeredPointers, variable) == 0) {
    status = efi::EFI_NOT_FOUND;
  }
  RecordPointerCall(c, false, variable, status);
  return status;
}

}  // namespace

void WireServices(DxeCore::Impl& c) {
  efi::EFI_BOOT_SERVICES& bs = c.bootServices;
  // Typed here, though the table keeps them as untyped slots.
  bs.RaiseTPL = reinterpret_cast<void*>(static_cast<efi::EFI_RAISE_TPL>(&RaiseTpl));
  bs.RestoreTPL = reinterpret_cast<void*>(static_cast<efi::EFI_RESTORE_TPL>(&RestoreTpl));
  bs.AllocatePool = &AllocatePool;
  bs.FreePool = &FreePool;
  bs.CreateEvent = &CreateEvent;
  bs.SignalEvent = &SignalEvent;
  bs.CloseEvent = &CloseEvent;
  bs.InstallProtocolInterface = &InstallProtocolInterface;
  bs.HandleProtocol = &HandleProtocol;
  bs.RegisterProtocolNotify = &RegisterProtocolNotify;
  bs.InstallConfigurationTable = &InstallConfigurationTable;
  bs.LocateProtocol = &LocateProtocol;
  bs.CreateEventEx = &CreateEventEx;
  FillUnsupported(bs);
  FillUnsupported(c.runtimeServices);

  c.dxeServices.GetMemorySpaceDescriptor = &GetMemorySpaceDescriptor;
  c.dxeServices.SetMemorySpaceAttributes = &SetMemorySpaceAttributes;
  FillUnsupported(c.dxeServices);

  c.smmBase2.InSmm = &InSmm;
  c.smmBase2.GetSmstLocation = &GetSmstLocation;
  c.pointerConversion.RegisterPointer = &RegisterPointer;
  c.pointerConversion.UnregisterPointer = &UnregisterPointer;
  FillUnsupported(c.pointerConversion);
}

void ServeDxeCore(DxeCore::Impl* core) {
  if (core != nullptr && gCore != nullptr) throw std::logic_error("only one DXE core at a time");
  gCore = core;
  SetUnsupportedServiceHandler(core != nullptr ? &Unsupported : nullptr);
}

}  // namespace sim
