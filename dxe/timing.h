// Time in TSC ticks: the TSC frequency, established once (configuration
// table, then GUID HOB, then a measurement against PIT counter 2) and
// published as a configuration table, and busy-wait delays.
#pragma once

#include "platform/efi/efi_guids.h"
#include "platform/efi/efi_status.h"

namespace board_dxe {

inline constexpr uint16_t PIT_COUNTER2_PORT = 0x42;
inline constexpr uint16_t PIT_MODE_PORT = 0x43;
inline constexpr uint16_t SYSTEM_CONTROL_PORT = 0x61;
inline constexpr uint8_t SYSTEM_CONTROL_GATE2 = 0x01;
inline constexpr uint8_t SYSTEM_CONTROL_SPEAKER_DATA = 0x02;
inline constexpr uint8_t SYSTEM_CONTROL_OUT2 = 0x20;
inline constexpr uint8_t PIT_READ_BACK_STATUS_COUNTER2 = 0xE8;
inline constexpr uint8_t PIT_COUNTER2_LOHI_MODE0 = 0xB0;
inline constexpr uint8_t PIT_COUNTER2_SELECT = 0x80;
inline constexpr uint8_t PIT_STATUS_CONTROL_BITS = 0x3F;
inline constexpr uint8_t PIT_STATUS_SQUARE_WAVE_LOHI = 0x36;
inline constexpr uint16_t PIT_CALIBRATION_COUNT = 0x04A9;  // 1193 clocks of 1.193182 MHz: one millisecond
inline constexpr uint16_t PIT_SQUARE_WAVE_COUNT = 0x0500;
// Far more reads of port 0x61 than one millisecond takes: a PIT whose output
// never rises ends the measurement instead of hanging the boot.
inline constexpr uint32_t PIT_POLL_LIMIT = 1000000;

// Ticks per second; 0 until InitTscFrequency succeeded. Only a figure from
// 100 MHz to 10 GHz is taken from any source.
extern uint64_t TscFrequency;

efi::EFI_STATUS InitTscFrequency();
uint64_t GetTscFrequency();
// Hz, or 0 when counter 2 never reached terminal count.
uint64_t CalibrateTscWithPit();
// Returns once the TSC has advanced by more than `ticks`.
void WaitTscTicks(uint64_t ticks);
uint64_t DelayMicroseconds(uint64_t microseconds);

}  // namespace board_dxe
