// EC mailbox operations of the x64 modules.
#pragma once

#include "platform/ec/ec_mailbox.h"
#include "platform/efi/efi_status.h"

// 1 while a RAM transaction has cleared the guarded SMI enable bit.
extern uint8_t ecSmiGuardActive;
// The module's further SMI enable bit for its RAM transactions to hold off:
// that of a pad whose SMI handler also uses the mailbox, for a module whose
// transactions such an SMI can cut into. None (mask 0) at load.
extern EcExtraGuard ecSmiExtraGuard;
// Polls each status wait of the operations below makes before it gives up
// with EFI_TIMEOUT: EC_WAIT_POLL_LIMIT (about a second) at load. A module
// whose EC traffic runs inside SMIs sets a far tighter bound.
extern uint32_t ecWaitPollLimit;

efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1);
efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1, uint8_t data2);
efi::EFI_STATUS EcRamRead(uint16_t address, uint8_t* value);
efi::EFI_STATUS EcRamWrite(uint16_t address, uint8_t value);
