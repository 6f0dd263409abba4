// One complete polled transfer on a PCH serial-IO I2C controller: an
// optional write phase, an optional read phase on the same target, the
// repeated start between them issued by the controller, stop at the end.
#pragma once

#include "platform/efi/efi_status.h"

namespace board_dxe {

struct SerialControllerDevice {
  uint8_t device;
  uint8_t function;
};
inline constexpr int32_t SERIAL_CONTROLLER_COUNT = 11;
extern const SerialControllerDevice SERIAL_CONTROLLER_DEVICES[SERIAL_CONTROLLER_COUNT];

inline constexpr uint64_t SERIAL_FALLBACK_WINDOW_BASE = 0xFE020000;
inline constexpr uint64_t SERIAL_FALLBACK_WINDOW_STRIDE = 0x2000;
inline constexpr uint64_t SERIAL_FALLBACK_WINDOW1_OFFSET = 0x1000;
inline constexpr uint16_t INTEL_VENDOR_ID = 0x8086;

inline constexpr uint64_t I2C_TIMEOUT_TICKS = 1600000000;

// Controller registers, offsets in the register window.
inline constexpr uint32_t I2C_CONTROL = 0x00;
inline constexpr uint32_t I2C_TARGET_ADDRESS = 0x04;
inline constexpr uint32_t I2C_DATA_COMMAND = 0x10;
inline constexpr uint32_t I2C_SCL_HIGH_COUNT = 0x14;
inline constexpr uint32_t I2C_SCL_LOW_COUNT = 0x18;
// The raw status: the masked one at 0x2C stays clear for whatever the
// interrupt mask left at 0x30 hides, and nothing here programs that mask.
inline constexpr uint32_t I2C_RAW_INTERRUPT_STATUS = 0x34;
inline constexpr uint32_t I2C_CLEAR_ALL_INTERRUPTS = 0x40;
inline constexpr uint32_t I2C_CLEAR_TRANSMIT_ABORT = 0x54;
inline constexpr uint32_t I2C_ENABLE = 0x6C;
inline constexpr uint32_t I2C_STATUS = 0x70;
inline constexpr uint32_t I2C_SDA_HOLD = 0x7C;
inline constexpr uint32_t I2C_ENABLE_STATUS = 0x9C;

// Master, standard speed, repeated start, slave off. Standard speed runs on
// the counts at 0x14/0x18 written below; the fast-speed counts at 0x1C/0x20
// are left as reset or earlier firmware left them, and could run the bus
// faster than a touchpad takes.
inline constexpr uint32_t I2C_CONTROL_VALUE = 0x63;
inline constexpr uint32_t I2C_SCL_HIGH_COUNT_VALUE = 0x210;
inline constexpr uint32_t I2C_SCL_LOW_COUNT_VALUE = 0x280;
inline constexpr uint32_t I2C_SDA_HOLD_VALUE = 0x001C001C;
inline constexpr uint32_t I2C_TRANSMIT_ABORT = 1u << 6;
inline constexpr uint32_t I2C_STATUS_ACTIVITY = 1u << 0;
inline constexpr uint32_t I2C_STATUS_TX_NOT_FULL = 1u << 1;
inline constexpr uint32_t I2C_STATUS_RX_NOT_EMPTY = 1u << 3;
inline constexpr uint32_t I2C_COMMAND_READ = 1u << 8;
inline constexpr uint32_t I2C_COMMAND_STOP = 1u << 9;

// The register window of a controller: from its PCI function when it is an
// Intel device (window 1 is the configuration space itself; a 64-bit memory
// BAR is read whole), else the fixed fallback. 0 for an index outside the
// table.
uint64_t GetControllerBase(int32_t controllerIndex, uint8_t window);

// EFI_INVALID_PARAMETER for bad arguments and EFI_DEVICE_ERROR for a window
// of 0 or no controller there, both before any register is touched;
// EFI_DEVICE_ERROR for an aborted transfer, EFI_TIMEOUT once the TSC passes
// now + timeout.
efi::EFI_STATUS I2cWriteRead(uint64_t registerWindow, uint8_t target, uint8_t writeCount, const uint8_t* writeData,
                             uint8_t readCount, uint8_t* readBuffer, uint64_t timeout);

}  // namespace board_dxe
