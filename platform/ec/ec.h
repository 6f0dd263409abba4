// EC mailbox operations of the x64 modules.
#pragma once

#include "platform/efi/efi_status.h"

// 1 while a RAM transaction has cleared the guarded SMI enable bit.
extern uint8_t ecSmiGuardActive;
// Polls each status wait of the operations below makes before it gives up
// with EFI_TIMEOUT: EC_WAIT_POLL_LIMIT (about a second) at load. A module
// whose EC traffic runs inside SMIs sets a far tighter bound.
extern uint32_t ecWaitPollLimit;

efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1);
efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1, uint8_t data2);
efi::EFI_STATUS EcRamRead(uint16_t address, uint8_t* value);
efi::EFI_STATUS EcRamWrite(uint16_t address, uint8_t value);
