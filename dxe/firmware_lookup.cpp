/*
 * Searches the firmware's tables and HOB list by GUID and sets up protocol watches, all through
 * the module's kept globals. The searches are linear, the first match wins, and what they return
 * points into the firmware's own data, not to a copy. Before those globals are filled, both
 * searches simply find nothing.
 */
#include "dxe/firmware_lookup.h"

#include "dxe/module_services.h"

namespace board_dxe {

efi::EFI_STATUS FindConfigurationTable(const efi::EFI_GUID* Guid, efi::VOID** Table) {
  *Table = nullptr;
  if (systemTable == nullptr || systemTable->ConfigurationTable == nullptr) return efi::EFI_NOT_FOUND;
  for (efi::UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const efi::EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (efi::SameGuid(entry.VendorGuid, *Guid)) {
      *Table = entry.VendorTable;
      return efi::EFI_SUCCESS;
    }
  }
  return efi::EFI_NOT_FOUND;
}

const efi::EFI_HOB_GUID_TYPE* FindGuidHob(const efi::EFI_GUID* Guid) {
  const uint8_t* hob = static_cast<const uint8_t*>(hobList);
  if (hob == nullptr) return nullptr;
  for (;;) {
    const auto* header = reinterpret_cast<const efi::EFI_HOB_GENERIC_HEADER*>(hob);
    if (header->HobType == efi::EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length below the header's own would walk in place, or backwards, for ever.
    if (header->HobLength < sizeof(efi::EFI_HOB_GENERIC_HEADER)) return nullptr;
    // The GUID is read only if the HOB is long enough to hold one; a shorter HOB of this type is
    // stepped over.
    if (header->HobType == efi::EFI_HOB_TYPE_GUID_EXTENSION && header->HobLength >= sizeof(efi::EFI_HOB_GUID_TYPE)) {
      const auto* guidHob = reinterpret_cast<const efi::EFI_HOB_GUID_TYPE*>(hob);
      if (efi::SameGuid(guidHob->Name, *Guid)) return guidHob;
    }
    // The length covers header and data, so adding it lands on the next header.
    hob += header->HobLength;
  }
}

efi::EFI_EVENT CreateProtocolWatchEvent(const efi::EFI_GUID* Protocol, efi::EFI_TPL NotifyTpl,
                                        efi::EFI_EVENT_NOTIFY NotifyFunction, efi::VOID* NotifyContext,
                                        efi::VOID** Registration) {
  efi::EFI_EVENT event = nullptr;
  if (efi::EFI_ERROR(bootServices->CreateEvent(efi::EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext,
                                               &event))) {
    return nullptr;
  }
  // Registration comes before the signal: the other way round, an instance installed between the
  // two would go unnoticed.
  bootServices->RegisterProtocolNotify(Protocol, event, Registration);
  bootServices->SignalEvent(event);
  return event;
}

}  // namespace board_dxe
