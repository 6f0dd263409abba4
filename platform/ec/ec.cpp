/*
 * Binds the EC mailbox template to the CalledIo policy and the 64-bit status, and owns the guard
 * records and poll limit that its operations take as arguments.
 */
#include "platform/ec/ec.h"

#include "platform/ec/ec_mailbox.h"
#include "platform/hw/io_policy.h"

using Mailbox = EcMailbox<CalledIo, efi::EFI_STATUS>;

uint8_t ecSmiGuardActive = 0;
EcExtraGuard ecSmiExtraGuard = {};
uint32_t ecWaitPollLimit = EC_WAIT_POLL_LIMIT;

efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1) {
  // The limit is read anew for each operation, so a changed ecWaitPollLimit applies from the next
  // call on.
  return Mailbox::Command(command, data1, EcPollLimit{ecWaitPollLimit});
}
efi::EFI_STATUS EcCommand(uint8_t command, uint8_t data1, uint8_t data2) {
  return Mailbox::Command(command, data1, data2, EcPollLimit{ecWaitPollLimit});
}
efi::EFI_STATUS EcRamRead(uint16_t address, uint8_t* value) {
  return Mailbox::RamRead(address, value, ecSmiGuardActive, EcPollLimit{ecWaitPollLimit}, &ecSmiExtraGuard);
}
efi::EFI_STATUS EcRamWrite(uint16_t address, uint8_t value) {
  return Mailbox::RamWrite(address, value, ecSmiGuardActive, EcPollLimit{ecWaitPollLimit}, &ecSmiExtraGuard);
}
