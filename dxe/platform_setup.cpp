#include "dxe/platform_setup.h"

#include "dxe/manufacturing_data.h"
#include "dxe/timing.h"
#include "dxe/touchpad.h"
#include "platform/ec/ec.h"
#include "platform/pch/gpio.h"

namespace board_dxe {

namespace {

void ApplyEcConfigByte() {
  uint8_t block[MANUFACTURING_BLOCK_BUFFER_SIZE];
  uint64_t size = 0;
  const bool selected = ReadManufacturingBlock(BLOCK_CNFG, &size, block, sizeof(block)) &&
                        block[CNFG_EC_CONFIG_OFFSET] == EC_CONFIG_SELECTED;
  EcRamWrite(EC_RAM_CONFIG_BYTE, selected ? EC_CONFIG_SELECTED : EC_CONFIG_DEFAULT);
}

// Written back only when it was read: a preset byte would clear the EC's other seven flags.
void ClearEcSetupFlag() {
  uint8_t flags = 0;
  if (efi::EFI_ERROR(EcRamRead(EC_RAM_FLAGS, &flags))) return;
  EcRamWrite(EC_RAM_FLAGS, static_cast<uint8_t>(flags & ~EC_FLAG_CLEARED_AT_SETUP));
}

void ApplyManufacturingDelay() {
  uint8_t block[MANUFACTURING_BLOCK_BUFFER_SIZE];
  uint64_t size = 0;
  if (ReadManufacturingBlock(BLOCK_MFG0, &size, block, sizeof(block)) && block[MFG0_DELAY_OFFSET] != ERASED_BYTE) {
    DelayMicroseconds(MANUFACTURING_DELAY_MICROSECONDS);
  }
}

}  // namespace

// The order matters: configuration acts on the vendor detection found, and
// both EC writes come before the optional delay.
efi::EFI_STATUS RunPlatformSetup(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*) {
  // Where the pad's SMI enable lies comes from the family's table; on a PCH
  // of neither family nothing is known of it and nothing more is held off.
  ecSmiExtraGuard.bit = GpioGetGpiSmiEnable(EC_MAILBOX_SMI_GPI);
  DetectTouchpad();
  ApplyEcConfigByte();
  ConfigureTouchpad();
  ClearEcSetupFlag();
  ApplyManufacturingDelay();
  return efi::EFI_SUCCESS;
}

}  // namespace board_dxe
