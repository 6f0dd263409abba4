#include "sim/cores/dxe_protocols.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/efi/efi_guids.h"
#include "sim/cores/pei_core.h"

namespace sim {

efi::EFI_HANDLE DxeProtocolDatabase::newHandle() {
  handles_.push_back(std::make_unique<uint8_t>(0));
  handleNumbers_[handles_.back().get()] = static_cast<unsigned>(handles_.size());
  return handles_.back().get();
}

unsigned DxeProtocolDatabase::handleNumber(const void* handle) const {
  const auto it = handleNumbers_.find(handle);
  return it != handleNumbers_.end() ? it->second : 0;
}

bool DxeProtocolDatabase::install(efi::EFI_HANDLE handle, const efi::EFI_GUID& guid, void* interface,
                                  std::string name) {
  if (onHandle(handle, guid) != nullptr) return false;
  interfaces_.push_back({guid, interface, handle, std::move(name)});
  const size_t index = interfaces_.size() - 1;
  const std::string cause = fmt::format("install of {} on handle #{}", nameOf(guid), handleNumber(handle));
  for (const auto& registration : registrations_) {
    if (!registration->active || !efi::SameGuid(registration->guid, guid)) continue;
    registration->fresh.push_back(index);
    events_.signal(*registration->event, cause);
  }
  return true;
}

const DxeInterface* DxeProtocolDatabase::onHandle(const void* handle, const efi::EFI_GUID& guid) const {
  for (const DxeInterface& entry : interfaces_) {
    if (entry.handle == handle && efi::SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

const DxeInterface* DxeProtocolDatabase::first(const efi::EFI_GUID& guid) const {
  for (const DxeInterface& entry : interfaces_) {
    if (efi::SameGuid(entry.guid, guid)) return &entry;
  }
  return nullptr;
}

DxeProtocolRegistration& DxeProtocolDatabase::addRegistration(const efi::EFI_GUID& guid, DxeEvent& event) {
  auto registration = std::make_unique<DxeProtocolRegistration>();
  registration->number = static_cast<unsigned>(registrations_.size() + 1);
  registration->guid = guid;
  registration->event = &event;
  registrations_.push_back(std::move(registration));
  return *registrations_.back();
}

DxeProtocolRegistration* DxeProtocolDatabase::findRegistration(const void* key) {
  for (const auto& registration : registrations_) {
    if (registration.get() == key) return registration.get();
  }
  return nullptr;
}

const DxeInterface* DxeProtocolDatabase::next(DxeProtocolRegistration& registration) {
  if (registration.fresh.empty()) return nullptr;
  const size_t index = registration.fresh.front();
  registration.fresh.pop_front();
  return &interfaces_[index];
}

void DxeProtocolDatabase::dropRegistrationsOf(const DxeEvent& event) {
  for (const auto& registration : registrations_) {
    if (registration->event != &event) continue;
    registration->active = false;
    registration->fresh.clear();
  }
}

size_t DxeProtocolDatabase::registrationsFor(const efi::EFI_GUID& guid) const {
  return static_cast<size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                           [&](const auto& r) { return r->active && efi::SameGuid(r->guid, guid); }));
}

std::string DxeProtocolDatabase::nameOf(const efi::EFI_GUID& guid) const {
  for (const DxeInterface& entry : interfaces_) {
    if (efi::SameGuid(entry.guid, guid) && !entry.name.empty()) return entry.name;
  }
  return DxeGuidName(guid);
}

std::string DxeGuidName(const efi::EFI_GUID& guid) {
  static const std::pair<const efi::EFI_GUID*, const char*> kNames[] = {
      {&efi::EFI_DXE_SERVICES_TABLE_GUID, "DXE services table"},
      {&efi::EFI_HOB_LIST_GUID, "HOB list"},
      {&efi::TSC_FREQUENCY_TABLE_GUID, "TSC frequency"},
      {&efi::EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "exit-boot-services group"},
      {&efi::EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, "virtual-address-change group"},
      {&efi::EFI_LOADED_IMAGE_PROTOCOL_GUID, "loaded image"},
      {&efi::EFI_SMM_BASE2_PROTOCOL_GUID, "SMM Base2"},
      {&efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID, "variable architectural protocol"},
      {&efi::TOKEN_PCD_PROTOCOL_GUID, "token PCD"},
      {&efi::EFI_PCD_PROTOCOL_GUID, "PCD"},
      {&efi::POINTER_CONVERSION_PROTOCOL_GUID, "pointer conversion"},
      {&efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, "SPI flash access"},
  };
  for (const auto& [known, name] : kNames) {
    if (efi::SameGuid(*known, guid)) return name;
  }
  return FormatGuid(guid);
}

}  // namespace sim
