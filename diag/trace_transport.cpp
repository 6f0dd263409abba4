/*
 * Decides whether the trace hub can be written to and turns message units into register stores.
 * GetTraceChannelAddress asks the PMC, then the trace window, and only then works out an address.
 * Every real write goes through it, so a hub that becomes unavailable in mid-message loses the
 * remaining units without an error. InstallChannelOps applies the same test once per state to
 * choose between the real operations and the do-nothing ones.
 */
#include "diag/trace_transport.h"

#include "platform/hw/hw_access.h"

namespace board_dxe {

namespace {

constexpr uint64_t FOUR_GIB = uint64_t{1} << 32;

// The availability test runs again before every store: nothing is cached.
bool ChannelAddressOf(const TraceHandle* handle, uint32_t* address) {
  return !efi::EFI_ERROR(GetTraceChannelAddress(static_cast<uint16_t>(handle->master),
                                                static_cast<uint16_t>(handle->channel), address));
}

// One store of exactly the unit's width at the channel's offset.
template <typename T, T (*Store)(uint64_t, T), uint32_t Offset>
void WriteUnit(TraceHandle* handle, T value) {
  uint32_t address = 0;
  if (ChannelAddressOf(handle, &address)) Store(address + Offset, value);
}

void WriteFlag(TraceHandle* handle) { WriteUnit<uint32_t, MmioStore32, TRACE_FLAG_OFFSET>(handle, 0); }

// Matching signatures let a message run through the idle table with no test at each call.
template <typename T>
void Ignore(TraceHandle*, T) {}
void IgnoreFlag(TraceHandle*) {}

// The initialisers are positional, so their order must follow the fields of ChannelOps. The four
// data widths share one offset and differ only in the width of the store.
constinit const ChannelOps REAL_CHANNEL_OPS = {
    WriteUnit<uint32_t, MmioStore32, TRACE_TIMESTAMPED_OFFSET>,
    WriteUnit<uint32_t, MmioStore32, TRACE_MARKED_TIMESTAMPED_OFFSET>,
    WriteUnit<uint8_t, MmioStore8, TRACE_DATA_OFFSET>,
    WriteUnit<uint16_t, MmioStore16, TRACE_DATA_OFFSET>,
    WriteUnit<uint32_t, MmioStore32, TRACE_DATA_OFFSET>,
    WriteUnit<uint64_t, MmioStore64, TRACE_DATA_OFFSET>,
    WriteFlag,
};
constinit const ChannelOps IDLE_CHANNEL_OPS = {Ignore<uint32_t>, Ignore<uint32_t>, Ignore<uint8_t>, Ignore<uint16_t>,
                                               Ignore<uint32_t>, Ignore<uint64_t>, IgnoreFlag};

}  // namespace

efi::EFI_STATUS GetPmcBase(uint32_t* base) {
  if (base == nullptr) return efi::EFI_INVALID_PARAMETER;
  const uint64_t config = PciEcamAddress(0, PMC_PCI_DEVICE, PMC_PCI_FUNCTION);
  // An absent PCI function reads as all ones, so its base register would yield a false address.
  if (MmioLoad16(config) == PCI_VENDOR_ABSENT) return efi::EFI_UNSUPPORTED;
  *base = MmioLoad32(config + PMC_BASE_REGISTER) & PMC_BASE_MASK;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS GetTraceChannelAddress(uint16_t master, uint16_t channel, uint32_t* address) {
  // Without a PMC base there is no register to ask: the hub counts as unavailable.
  uint32_t pmcBase = 0;
  if (efi::EFI_ERROR(GetPmcBase(&pmcBase)) || pmcBase == 0) return efi::EFI_DEVICE_ERROR;
  if ((MmioLoad32(static_cast<uint64_t>(pmcBase) + PMC_TRACE_CONTROL) & PMC_TRACE_DISABLED) != 0) {
    return efi::EFI_DEVICE_ERROR;
  }
  if (MmioLoad32(TRACE_MMIO_BASE) == TRACE_WINDOW_ABSENT) return efi::EFI_DEVICE_ERROR;
  // Below 32 the unsigned subtraction that follows would wrap.
  if (master < TRACE_FIRST_MASTER) return efi::EFI_INVALID_PARAMETER;
  // Master 32, channel 14 gives 0xFE200000 + 14 * 64 = 0xFE200380. The sum is 64-bit so that the
  // limit test sees it unwrapped.
  const uint64_t channelAddress =
      TRACE_MMIO_BASE +
      (static_cast<uint64_t>(master - TRACE_FIRST_MASTER) * TRACE_CHANNELS_PER_MASTER + channel) * TRACE_CHANNEL_SIZE;
  // Past 4 GiB the 32-bit address would wrap into RAM.
  if (channelAddress >= FOUR_GIB) return efi::EFI_INVALID_PARAMETER;
  *address = static_cast<uint32_t>(channelAddress);
  return efi::EFI_SUCCESS;
}

void InstallChannelOps(TraceState* state) {
  state->handleHook = BindHandleChannel;
  state->channelOps = REAL_CHANNEL_OPS;
  uint32_t probe = 0;
  // The probe only works out an address and stores nothing there. The handle hook stays set either
  // way, so handles can be bound without a hub.
  if (efi::EFI_ERROR(GetTraceChannelAddress(TRACE_PROBE_MASTER, TRACE_PROBE_CHANNEL, &probe)) || probe == 0) {
    state->channelOps = IDLE_CHANNEL_OPS;
  }
}

void BindHandleChannel(TraceHandle* handle, const ChannelBinding* binding) {
  handle->master = binding->master;
  handle->channel = binding->channel;
}

}  // namespace board_dxe
