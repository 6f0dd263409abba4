#include "dxe/timing.h"
#include "platform/module_state.h"

#include "dxe/firmware_lookup.h"
#include "dxe/module_services.h"
#include "platform/hw/hw_access.h"

namespace board_dxe {

MODULE_STATE uint64_t TscFrequency = 0;

namespace {

constexpr uint64_t MILLISECONDS_PER_SECOND = 1000;
constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;
constexpr uint64_t TSC_FREQUENCY_SIZE = sizeof(uint64_t);

// HOB data carries no alignment promise.
uint64_t ReadUnaligned64(const void* source) {
  const auto* bytes = static_cast<const uint8_t*>(source);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// One band for every source. Outside it a figure is no frequency at all: a
// table holding 0 would cancel every delay, and a PIT whose port 0x61 reads
// all ones ends its poll at once and measures some 2 MHz.
constexpr uint64_t TSC_FREQUENCY_MIN = 100000000;    // 100 MHz
constexpr uint64_t TSC_FREQUENCY_MAX = 10000000000;  // 10 GHz

bool Plausible(uint64_t frequency) { return frequency >= TSC_FREQUENCY_MIN && frequency <= TSC_FREQUENCY_MAX; }

// The frequency an earlier phase handed over in a GUID HOB, or 0.
uint64_t FrequencyFromHob() {
  const efi::EFI_HOB_GUID_TYPE* hob = FindGuidHob(&efi::TSC_FREQUENCY_TABLE_GUID);
  if (hob == nullptr || hob->Header.HobLength < sizeof(efi::EFI_HOB_GUID_TYPE) + TSC_FREQUENCY_SIZE) return 0;
  return ReadUnaligned64(hob + 1);
}

}  // namespace

efi::EFI_STATUS InitTscFrequency() {
  efi::VOID* table = nullptr;
  if (!efi::EFI_ERROR(FindConfigurationTable(&efi::TSC_FREQUENCY_TABLE_GUID, &table)) && table != nullptr &&
      Plausible(*static_cast<const uint64_t*>(table))) {
    TscFrequency = *static_cast<const uint64_t*>(table);
    return efi::EFI_SUCCESS;
  }
  // A table with no plausible figure counts as none: the next source's
  // figure takes its place below.

  efi::VOID* buffer = nullptr;
  efi::EFI_STATUS status = bootServices->AllocatePool(efi::EfiBootServicesData, TSC_FREQUENCY_SIZE, &buffer);
  if (efi::EFI_ERROR(status)) return status;
  auto* frequency = static_cast<uint64_t*>(buffer);
  *frequency = FrequencyFromHob();
  if (!Plausible(*frequency)) *frequency = CalibrateTscWithPit();
  // Nothing plausible anywhere: publish nothing rather than a figure that
  // makes every delay wrong. TscFrequency stays 0.
  if (!Plausible(*frequency)) {
    bootServices->FreePool(buffer);
    return efi::EFI_DEVICE_ERROR;
  }

  status = bootServices->InstallConfigurationTable(&efi::TSC_FREQUENCY_TABLE_GUID, buffer);
  if (efi::EFI_ERROR(status)) return status;
  TscFrequency = *frequency;
  return efi::EFI_SUCCESS;
}

uint64_t GetTscFrequency() { return TscFrequency; }

uint64_t CalibrateTscWithPit() {
  const bool interruptsWereOn = InterruptsEnabled();
  if (interruptsWereOn) InterruptsOff();

  const uint8_t systemControl = PortRead8(SYSTEM_CONTROL_PORT);
  PortWrite8(PIT_MODE_PORT, PIT_READ_BACK_STATUS_COUNTER2);
  const uint8_t counter2Status = PortRead8(PIT_COUNTER2_PORT);

  PortWrite8(SYSTEM_CONTROL_PORT,
             static_cast<uint8_t>((systemControl & ~SYSTEM_CONTROL_SPEAKER_DATA) | SYSTEM_CONTROL_GATE2));
  PortWrite8(PIT_MODE_PORT, PIT_COUNTER2_LOHI_MODE0);
  PortWrite8(PIT_COUNTER2_PORT, PIT_CALIBRATION_COUNT & 0xFF);
  PortWrite8(PIT_COUNTER2_PORT, PIT_CALIBRATION_COUNT >> 8);
  PortRead8(SYSTEM_CONTROL_PORT);

  const uint64_t start = ReadTimestamp();
  bool reachedTerminalCount = false;
  for (uint32_t poll = 0; poll < PIT_POLL_LIMIT && !reachedTerminalCount; ++poll) {
    reachedTerminalCount = (PortRead8(SYSTEM_CONTROL_PORT) & SYSTEM_CONTROL_OUT2) != 0;
  }
  const uint64_t end = ReadTimestamp();
  const uint64_t frequency = reachedTerminalCount ? (end - start) * MILLISECONDS_PER_SECOND : 0;

  // Give counter 2 back as it was found: its control word from the saved
  // status, and the speaker tone's count when it was set up for one.
  const uint8_t control = counter2Status & PIT_STATUS_CONTROL_BITS;
  PortWrite8(PIT_MODE_PORT, control | PIT_COUNTER2_SELECT);
  if (control == PIT_STATUS_SQUARE_WAVE_LOHI) {
    PortWrite8(PIT_COUNTER2_PORT, PIT_SQUARE_WAVE_COUNT & 0xFF);
    PortWrite8(PIT_COUNTER2_PORT, PIT_SQUARE_WAVE_COUNT >> 8);
  }
  PortWrite8(SYSTEM_CONTROL_PORT, systemControl);

  if (interruptsWereOn) InterruptsOn();
  return frequency;
}

void WaitTscTicks(uint64_t ticks) {
  const uint64_t end = ReadTimestamp() + ticks;
  while (ReadTimestamp() <= end) SpinPause();
}

uint64_t DelayMicroseconds(uint64_t microseconds) {
  WaitTscTicks(GetTscFrequency() * microseconds / MICROSECONDS_PER_SECOND);
  return microseconds;
}

}  // namespace board_dxe
