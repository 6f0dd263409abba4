#include "smm/telemetry_pad.h"

#include "platform/cmos/cmos.h"
#include "platform/cmos/cmos_bank.h"
#include "platform/ec/ec.h"
#include "platform/hw/hw_access.h"
#include "smm/board_smm.h"
#include "smm/smi_hub.h"

namespace board_smm {

using efi::EFI_STATUS;

uint64_t sharedAreaAddress = 0;

namespace {

// The ecTelemetry field covers area + 69 and area + 70.
constexpr uint64_t FIELD_LAST_OFFSET = SHARED_AREA_EC_TELEMETRY + sizeof(uint16_t) - 1;

}  // namespace

EFI_STATUS RegisterTelemetryPad(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*, efi::EFI_MM_SYSTEM_TABLE*) {
  if (CmosReadByte(CMOS_PAD70_SMI_MODE_BYTE) != PAD70_SMI_ENABLED) return efi::EFI_SUCCESS;
  // A refused registration leaves the pad without a handler; nothing else depends on it.
  RegisterGpiCallback(TELEMETRY_PAD_NUMBER, TelemetryPadHandler);
  return efi::EFI_SUCCESS;
}

uint64_t GetSharedBoardArea() {
  if (sharedAreaAddress != 0) return sharedAreaAddress;
  // The SMI may have cut into another module's CMOS sequence between its
  // index write and its data access: give it back the index it selected.
  const uint8_t interruptedIndex = PortRead8(CMOS_INDEX_PORT);
  const uint32_t b0 = CmosReadByte(CMOS_SHARED_AREA_ADDRESS);
  const uint32_t b1 = CmosReadByte(CMOS_SHARED_AREA_ADDRESS + 1);
  const uint32_t b2 = CmosReadByte(CMOS_SHARED_AREA_ADDRESS + 2);
  const uint32_t b3 = CmosReadByte(CMOS_SHARED_AREA_ADDRESS + 3);
  PortWrite8(CMOS_INDEX_PORT, interruptedIndex);
  sharedAreaAddress = b0 | b1 << 8 | b2 << 16 | b3 << 24;
  return sharedAreaAddress;
}

bool SharedAreaFieldWritable(uint64_t area) {
  // 0 means no area has been published.
  if (area == 0) return false;
  if (area > ~uint64_t{0} - FIELD_LAST_OFFSET) return false;
  return IsInSmram(area + SHARED_AREA_EC_TELEMETRY) == efi::FALSE && IsInSmram(area + FIELD_LAST_OFFSET) == efi::FALSE;
}

namespace {

// The EC's telemetry value; false when a wait timed out and there is none.
bool ReadEcTelemetry(uint16_t* value) {
  // Sent bare: the handler runs inside an SMI with interrupts off. An EC that
  // does not take the command will not answer the reads either. Nothing
  // holds pad 70 off around the reads (ecSmiExtraGuard stays none here): no
  // SMI cuts into SMM.
  if (efi::EFI_ERROR(EcCommand(EC_CMD_TELEMETRY, EC_TELEMETRY_SELECT))) return false;
  uint8_t low = 0;
  if (efi::EFI_ERROR(EcRamRead(EC_RAM_TELEMETRY_LOW, &low))) return false;
  uint8_t high = 0;
  if (efi::EFI_ERROR(EcRamRead(EC_RAM_TELEMETRY_HIGH, &high))) return false;
  *value = static_cast<uint16_t>(low | high << 8);
  return true;
}

}  // namespace

void TelemetryPadHandler(uint64_t) {
  uint16_t value = 0;
  const bool answered = ReadEcTelemetry(&value);
  // Looked up on every event, answered or not: which address gets cached
  // must not depend on whether the EC kept up.
  const uint64_t area = GetSharedBoardArea();
  // A wait that timed out leaves no value to store.
  if (!answered || !SharedAreaFieldWritable(area)) return;
  MmioStore16(area + SHARED_AREA_EC_TELEMETRY, value);
}

}  // namespace board_smm
