// The members of the firmware tables the simulated DXE core does not
// provide. Each points at a stub of its own that reports the call by the
// member's name and answers EFI_UNSUPPORTED, so that a driver calling one is
// caught instead of jumping through NULL.
#pragma once

#include "platform/efi/dxe_services.h"
#include "platform/efi/protocols/platform_protocols.h"

namespace sim {

// The runtime services table: the core provides none of its members.
struct RuntimeServicesTable {
  efi::EFI_TABLE_HEADER Hdr;
  void* Services[14];
};

// Called by every stub with the member's name; its result is the stub's.
using UnsupportedServiceHandler = efi::EFI_STATUS (*)(const char* member);
void SetUnsupportedServiceHandler(UnsupportedServiceHandler handler);

// Points every member still NULL at its stub; a reserved member stays NULL.
void FillUnsupported(efi::EFI_BOOT_SERVICES& table);
void FillUnsupported(efi::EFI_DXE_SERVICES& table);
void FillUnsupported(RuntimeServicesTable& table);
void FillUnsupported(efi::POINTER_CONVERSION_PROTOCOL& protocol);

}  // namespace sim
