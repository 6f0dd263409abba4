// The small service layer the other parts of BoardDxe share: configuration
// tables and GUID HOBs by GUID, and an event that watches for a protocol.
#pragma once

#include "platform/efi/hob.h"
#include "platform/efi/system_table.h"

namespace board_dxe {

// The table pointer of the first configuration-table entry with this GUID.
// The output is NULL unless EFI_SUCCESS; EFI_NOT_FOUND otherwise.
efi::EFI_STATUS FindConfigurationTable(const efi::EFI_GUID* Guid, efi::VOID** Table);

// The first GUID-extension HOB carrying this GUID in the kept HOB list, or
// NULL. Its data starts 24 bytes after the HOB's start. A HOB shorter than
// its own header ends the search: the list is broken there.
const efi::EFI_HOB_GUID_TYPE* FindGuidHob(const efi::EFI_GUID* Guid);

// A notify-signal event registered for installations of the protocol and
// signalled once at once, so the notify function also sees an instance that
// is already there (and may run before this returns). NULL, with nothing
// registered or signalled, when the event cannot be created.
efi::EFI_EVENT CreateProtocolWatchEvent(const efi::EFI_GUID* Protocol, efi::EFI_TPL NotifyTpl,
                                        efi::EFI_EVENT_NOTIFY NotifyFunction, efi::VOID* NotifyContext,
                                        efi::VOID** Registration);

}  // namespace board_dxe
