// Flash part identification: walks the part table of the platform
// configuration database, converts each candidate into a device record and
// asks the hardware whether it is that part. Parallel parts answer an
// identifier command sequence in the flash window, SPI parts their JEDEC
// identifier, and the generic SPI entry its SFDP tables. The token of the
// part found is stored for the next identification to try first.
#pragma once

#include "flash/flash_part.h"
#include "platform/efi/protocols/platform_protocols.h"

namespace board_dxe {

inline constexpr uint32_t FLASH_IDENTIFY_POST_CODE = 0x41;
// One identification asks the database at most this many GetNextToken
// questions in all (the walk and the checks that a space lists a token),
// should the database never reach the end of a space.
inline constexpr uint32_t FLASH_TOKEN_WALK_LIMIT = 65536;

// Located on first use.
extern efi::TOKEN_PCD_PROTOCOL* tokenPcd;
extern efi::EFI_PCD_PROTOCOL* partPcd;

// The records every candidate overwrites.
extern FlashPartDescriptor FlashPartCandidate;
extern FlashDevice FlashDeviceRecord;
extern ParallelFlashParameters ParallelParameters;
extern SpiFlashParameters SpiParameters;
// NULL until the first candidate is converted; registered for conversion at
// the switch to virtual addressing.
extern FlashDevice* CurrentFlashDevice;
// What the last identification returned, kept for debuggers: nothing reads it.
extern FlashPartDescriptor* IdentifiedFlashPart;

efi::EFI_STATUS FlashIdentificationInit();
efi::EFI_STATUS FlashIdentificationExit();

// The descriptor of the part found, or NULL. Stores the token it ended with.
FlashPartDescriptor* IdentifyFlashPart();
// Loads, converts and probes the part of this token; NULL when it is not the
// fitted part. Only entries that their token spaces list are asked for.
FlashPartDescriptor* LoadFlashPartCandidate(efi::UINTN* TokenNumber);
efi::EFI_STATUS ConvertFlashPart(const FlashPartDescriptor* Descriptor, FlashDevice* Device);
// Asks the hardware whether it is the part CurrentFlashDevice describes.
efi::EFI_STATUS ProbeFlashDevice();
efi::EFI_STATUS IdentifySpiPart(FlashDevice* Device);
// Takes the 4 KiB erase, write granularity, protection bits and size from
// the part's SFDP basic flash parameter table, when it has one.
efi::EFI_STATUS ReadSfdpParameters(SpiFlashParameters* Parameters);

}  // namespace board_dxe
