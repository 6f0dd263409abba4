// The SPI flash access protocol of the simulated DXE core: Read SFDP (member
// 5) and Read JEDEC ID (member 6) of flash component 0, answered by a
// sim::SpiFlashPart. Its other members, and the three this interface carries
// after them, answer EFI_UNSUPPORTED; a driver that calls them, passes another
// component or a NULL buffer, or calls with an interface that is not this one
// is recorded.
#pragma once

#include "platform/efi/protocols/platform_protocols.h"

namespace sim {

// The interface as installed: the members the firmware knows, then members
// of the controller's own that no board module calls.
struct SpiFlashAccessInterface {
  efi::SPI_FLASH_ACCESS_PROTOCOL protocol;
  efi::EFI_UNUSED_SERVICE Member7;
  efi::EFI_UNUSED_SERVICE Member8;
  efi::EFI_UNUSED_SERVICE Member9;
};

}  // namespace sim
