/*
 * Detection reads a HID descriptor at each candidate I2C address and turns the vendor ID in it
 * into a small code kept in a CMOS field. Configuration looks only at that field, so detection
 * must run first for a newly found pad to be set up in the same boot. Neither function reports a
 * failed transfer to its caller.
 */
#include "dxe/touchpad.h"

#include "dxe/i2c_master.h"
#include "platform/cmos/cmos.h"

namespace board_dxe {

constinit const uint8_t TOUCHPAD_CANDIDATES[][3] = {
    {0x2C, 0x20, 0x00},
    {0x15, 0x01, 0x00},
    {TOUCHPAD_CANDIDATES_END, 0x00, 0x00},
};

// A HID-over-I2C set-report write: command register 0x0005, feature report 13
// (opcode 3), data register 0x0006, length 7, report id 13, four data bytes,
// and six zero bytes past the declared length.
constinit const uint8_t TOUCHPAD_SETUP_COMMAND[TOUCHPAD_SETUP_COMMAND_LENGTH] = {
    0x05, 0x00, 0x3D, 0x03, 0x06, 0x00, 0x07, 0x00, 0x0D, 0x14, 0x03, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

namespace {

uint8_t ReadVendorField() { return CmosReadField(CMOS_TOUCHPAD_VENDOR.bitAddress, CMOS_TOUCHPAD_VENDOR.width); }
void WriteVendorField(uint8_t value) {
  CmosWriteField(CMOS_TOUCHPAD_VENDOR.bitAddress, CMOS_TOUCHPAD_VENDOR.width, value);
}

}  // namespace

void DetectTouchpad() {
  if (ReadVendorField() != TOUCHPAD_NOT_DETECTED) return;  // found on an earlier boot
  // The rows are walked as flat bytes, three per candidate, until an address byte holds the end
  // marker.
  for (const uint8_t* candidate = TOUCHPAD_CANDIDATES[0]; candidate[0] != TOUCHPAD_CANDIDATES_END; candidate += 3) {
    const uint64_t window = GetControllerBase(TOUCHPAD_I2C_CONTROLLER, 0);
    uint8_t descriptor[TOUCHPAD_HID_DESCRIPTOR_LENGTH];
    const efi::EFI_STATUS status = I2cWriteRead(window, candidate[0], 2, &candidate[1],
                                                TOUCHPAD_HID_DESCRIPTOR_LENGTH, descriptor, I2C_TIMEOUT_TICKS);
    if (!efi::EFI_ERROR(status)) {
      // The ID is stored low byte first: bytes CB 06 give 0x06CB.
      const uint16_t vendor = static_cast<uint16_t>(descriptor[TOUCHPAD_VENDOR_ID_OFFSET] |
                                                    descriptor[TOUCHPAD_VENDOR_ID_OFFSET + 1] << 8);
      if (vendor == TOUCHPAD_VENDOR_ID_1) {
        WriteVendorField(TOUCHPAD_VENDOR_1);
        return;
      }
      if (vendor == TOUCHPAD_VENDOR_ID_2) {
        WriteVendorField(TOUCHPAD_VENDOR_2);
        return;
      }
    }
    // A failed read or unknown vendor leaves the field at 0, so the next call probes again.
    WriteVendorField(TOUCHPAD_NOT_DETECTED);
  }
}

void ConfigureTouchpad() {
  const uint8_t vendor = ReadVendorField();
  // DetectTouchpad never stores TOUCHPAD_VENDOR_OTHER, but a field already holding it also gets
  // the setup command.
  if (vendor != TOUCHPAD_VENDOR_2 && vendor != TOUCHPAD_VENDOR_OTHER) return;
  const uint64_t window = GetControllerBase(TOUCHPAD_I2C_CONTROLLER, 0);
  I2cWriteRead(window, TOUCHPAD_SETUP_ADDRESS, TOUCHPAD_SETUP_COMMAND_LENGTH, TOUCHPAD_SETUP_COMMAND, 0, nullptr,
               I2C_TIMEOUT_TICKS);
}

}  // namespace board_dxe
