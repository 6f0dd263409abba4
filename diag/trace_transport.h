// The trace hub's software-trace window: whether the hub is there, the
// address of a master's channel, and the channel write operations (or
// do-nothing ones when the hub is unavailable).
#pragma once

#include "diag/trace_channel.h"
#include "platform/efi/efi_status.h"

namespace board_dxe {

inline constexpr uint32_t TRACE_MMIO_BASE = 0xFE200000;  // master 32, channel 0
inline constexpr uint32_t TRACE_FIRST_MASTER = 32;
inline constexpr uint32_t TRACE_CHANNELS_PER_MASTER = 128;
inline constexpr uint32_t TRACE_CHANNEL_SIZE = 64;
inline constexpr uint32_t TRACE_DATA_OFFSET = 0x00;
inline constexpr uint32_t TRACE_TIMESTAMPED_OFFSET = 0x10;
inline constexpr uint32_t TRACE_MARKED_TIMESTAMPED_OFFSET = 0x18;
inline constexpr uint32_t TRACE_FLAG_OFFSET = 0x30;
inline constexpr uint32_t TRACE_WINDOW_ABSENT = 0xFFFFFFFF;
inline constexpr uint16_t TRACE_PROBE_MASTER = 255;
inline constexpr uint16_t TRACE_PROBE_CHANNEL = 255;

inline constexpr uint8_t PMC_PCI_DEVICE = 31;
inline constexpr uint8_t PMC_PCI_FUNCTION = 2;
inline constexpr uint32_t PMC_BASE_REGISTER = 0x48;
inline constexpr uint32_t PMC_BASE_MASK = 0xFFFF0000;
inline constexpr uint32_t PMC_TRACE_CONTROL = 0x5D0;
inline constexpr uint32_t PMC_TRACE_DISABLED = 1u << 0;
inline constexpr uint16_t PCI_VENDOR_ABSENT = 0xFFFF;

// EFI_INVALID_PARAMETER without a place, EFI_UNSUPPORTED when the PMC does
// not answer; otherwise its memory base.
efi::EFI_STATUS GetPmcBase(uint32_t* base);

// EFI_DEVICE_ERROR when the hub is unavailable (also when the PMC gives no
// base), EFI_INVALID_PARAMETER for a master below 32 or a channel address
// that would wrap past 4 GiB; otherwise the channel's address.
efi::EFI_STATUS GetTraceChannelAddress(uint16_t master, uint16_t channel, uint32_t* address);

// The handle hook and the seven operations: real ones when a probe of the
// hub finds it, do-nothing ones otherwise.
void InstallChannelOps(TraceState* state);
void BindHandleChannel(TraceHandle* handle, const ChannelBinding* binding);

}  // namespace board_dxe
