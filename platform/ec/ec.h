// EC mailbox operations of the x64 modules.
#pragma once

#include "platform/efi/efi_status.h"

// 1 while a RAM transaction has cleared the guarded SMI enable bit.
extern uint8_t ecSmiGuardActive;

efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1);
efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1, uint8_t data2);
efi::EFI_STATUS EcRamRead(uint16_t address, uint8_t* value);
efi::EFI_STATUS EcRamWrite(uint16_t address, uint8_t value);
