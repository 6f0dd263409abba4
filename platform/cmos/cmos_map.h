// Locations of the upper CMOS bank that the board firmware uses. Fields are
// named by bit address (byte * 8 + bit) and width.
#pragma once

#include <stdint.h>

struct CmosField {
  uint32_t bitAddress;
  uint8_t width;
};

constexpr CmosField CmosFieldAt(uint8_t byte, uint8_t firstBit, uint8_t width) {
  return {static_cast<uint32_t>(byte) * 8 + firstBit, width};
}

inline constexpr uint8_t CMOS_SHARED_AREA_ADDRESS = 0xE0;  // 4 bytes, little endian
inline constexpr CmosField CMOS_RESUME_ARM_REQUEST = CmosFieldAt(0xF2, 0, 1);
inline constexpr CmosField CMOS_TOUCHPAD_VENDOR = CmosFieldAt(0xF3, 1, 2);
inline constexpr CmosField CMOS_BOOT_PATH = CmosFieldAt(0xF3, 3, 2);
inline constexpr CmosField CMOS_PAD70_SMI_MODE = CmosFieldAt(0xF6, 0, 8);
inline constexpr uint8_t CMOS_PAD70_SMI_MODE_BYTE = 0xF6;
inline constexpr uint8_t CMOS_LAST_POST_CODE = 0xF7;

inline constexpr uint8_t PAD70_SMI_ENABLED = 0x86;

static_assert(CMOS_RESUME_ARM_REQUEST.bitAddress == 1936);
static_assert(CMOS_TOUCHPAD_VENDOR.bitAddress == 1945);
static_assert(CMOS_BOOT_PATH.bitAddress == 1947);
static_assert(CMOS_PAD70_SMI_MODE.bitAddress == 1968);
