// The I2C touchpad: which of the two supported vendors is fitted, found once
// and remembered in CMOS, and the feature report the second vendor's pad
// gets on every boot.
#pragma once

#include <stdint.h>

namespace board_dxe {

inline constexpr uint16_t TOUCHPAD_VENDOR_ID_1 = 0x06CB;
inline constexpr uint16_t TOUCHPAD_VENDOR_ID_2 = 0x04F3;
inline constexpr uint8_t TOUCHPAD_NOT_DETECTED = 0;
inline constexpr uint8_t TOUCHPAD_VENDOR_1 = 1;
inline constexpr uint8_t TOUCHPAD_VENDOR_2 = 2;
inline constexpr uint8_t TOUCHPAD_VENDOR_OTHER = 3;

inline constexpr int32_t TOUCHPAD_I2C_CONTROLLER = 1;
inline constexpr uint8_t TOUCHPAD_HID_DESCRIPTOR_LENGTH = 30;
inline constexpr uint8_t TOUCHPAD_VENDOR_ID_OFFSET = 20;
inline constexpr uint8_t TOUCHPAD_SETUP_ADDRESS = 0x15;
inline constexpr uint8_t TOUCHPAD_CANDIDATES_END = 0xFF;

// I2C address, then the HID descriptor register low and high byte.
extern const uint8_t TOUCHPAD_CANDIDATES[][3];
inline constexpr uint8_t TOUCHPAD_SETUP_COMMAND_LENGTH = 19;
extern const uint8_t TOUCHPAD_SETUP_COMMAND[TOUCHPAD_SETUP_COMMAND_LENGTH];

void DetectTouchpad();
void ConfigureTouchpad();

}  // namespace board_dxe
