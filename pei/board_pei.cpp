#include "pei/board_pei.h"

#include "pei/pei_platform.h"
#include "platform/efi/efi_guids.h"
#include "platform/hw/io_policy.h"

namespace board_pei {

namespace {

using efi::pei::EFI_BOOT_MODE;
using efi::pei::EFI_PEI_SERVICES;
using efi::pei::EFI_STATUS;

// Constant data in flash; the PEI core keeps a pointer to it.
constinit const efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR RESUME_WAKE_PAD_NOTIFY_DESCRIPTOR = {
    RESUME_WAKE_PAD_NOTIFY_FLAGS, &efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, ResumeWakePadNotify};

uint8_t BootPathFor(EFI_BOOT_MODE bootMode) {
  if (bootMode == efi::pei::BOOT_ON_S4_RESUME || bootMode == efi::pei::BOOT_ON_S5_RESUME) {
    // The report carries what the CMOS holds after the write, read back.
    CmosWriteField(CMOS_BOOT_PATH, BOOT_PATH_DEFAULT);
    return CmosReadField(CMOS_BOOT_PATH);
  }
  if (bootMode == efi::pei::BOOT_ON_S3_RESUME) return CmosReadField(CMOS_BOOT_PATH);
  return BOOT_PATH_DEFAULT;
}

// The port is cut to 8 bits and the offset, register step included, to 16.
constexpr uint32_t PadRegisterAddress(uint32_t port, uint32_t offset) {
  return static_cast<uint32_t>(SidebandAddress(static_cast<uint8_t>(port), static_cast<uint16_t>(offset)));
}

}  // namespace

const EFI_PEI_SERVICES** GetPeiServicesPointer() {
  const uint64_t idtBase = InlineIo::ReadIdtr().base;
  const uint32_t cell = InlineIo::Load32(idtBase - 4);
  return reinterpret_cast<const EFI_PEI_SERVICES**>(static_cast<uintptr_t>(cell));
}

EFI_STATUS LookupPadSmiRegisters(uint32_t padNumber, GpioPad* pad, uint32_t* bitNumber, uint32_t* smiEnableAddress,
                                 uint32_t* smiStatusAddress) {
  uint64_t groupCount = 0;
  const GpioGroupInfo* groups = GpioGetGroupTable(&groupCount);
  const GpioGroupId firstGroup = GpioGetFirstGroup();

  uint32_t remaining = padNumber;
  uint64_t index = 0;
  while (index < groupCount && remaining >= groups[index].padCount) {
    remaining -= groups[index].padCount;
    ++index;
  }
  if (index == groupCount) return efi::pei::EFI_INVALID_PARAMETER;
  const GpioGroupInfo& group = groups[index];
  if (group.smiEnableRegister == GPIO_NO_REGISTER) return efi::pei::EFI_INVALID_PARAMETER;

  const uint32_t registerStep = (remaining / 32) * 4;
  *pad = (static_cast<uint32_t>(firstGroup + index) << 16) + remaining;
  *bitNumber = remaining & 31;
  *smiEnableAddress = PadRegisterAddress(group.sidebandPort, group.smiEnableRegister + registerStep);
  *smiStatusAddress = PadRegisterAddress(group.sidebandPort, group.smiStatusRegister + registerStep);
  return efi::pei::EFI_SUCCESS;
}

}  // namespace board_pei

using namespace board_pei;

extern "C" efi::pei::EFI_STATUS EFIAPI BoardPeiEntry(efi::pei::EFI_PEI_FILE_HANDLE,
                                                     const efi::pei::EFI_PEI_SERVICES**) {
  const efi::pei::EFI_PEI_SERVICES** services = GetPeiServicesPointer();

  efi::pei::EFI_BOOT_MODE bootMode = 0;
  if (!efi::pei::EFI_ERROR((*services)->GetBootMode(services, &bootMode))) {
    // EC failures are not ours to act on: the boot goes on either way.
    EcCommand(EC_CMD_BOOT_PATH, EC_BOOT_PATH_REPORT, BootPathFor(bootMode));
    EcRamWrite(EC_RAM_PEI_ADDRESS, EC_RAM_PEI_VALUE);
  }

  if (CmosReadField(CMOS_PAD70_SMI_MODE) == PAD70_SMI_ENABLED) {
    // Nothing to do if the core refuses: the pad simply stays unarmed.
    (*services)->NotifyPpi(services, &RESUME_WAKE_PAD_NOTIFY_DESCRIPTOR);
  }
  return efi::pei::EFI_SUCCESS;
}

extern "C" efi::pei::EFI_STATUS EFIAPI ResumeWakePadNotify(const efi::pei::EFI_PEI_SERVICES**,
                                                           efi::pei::EFI_PEI_NOTIFY_DESCRIPTOR*, efi::VOID*) {
  if (CmosReadField(CMOS_RESUME_ARM_REQUEST) != 1) return efi::pei::EFI_SUCCESS;
  // The request is consumed whatever happens next.
  CmosWriteField(CMOS_RESUME_ARM_REQUEST, 0);

  const efi::pei::EFI_PEI_SERVICES** services = GetPeiServicesPointer();
  efi::pei::EFI_BOOT_MODE bootMode = 0;
  if (efi::pei::EFI_ERROR((*services)->GetBootMode(services, &bootMode)) || bootMode != efi::pei::BOOT_ON_S3_RESUME) {
    return efi::pei::EFI_SUCCESS;
  }

  GpioPad pad = 0;
  uint32_t bit = 0;
  uint32_t smiEnable = 0;
  uint32_t smiStatus = 0;
  if (efi::pei::EFI_ERROR(LookupPadSmiRegisters(TELEMETRY_PAD_NUMBER, &pad, &bit, &smiEnable, &smiStatus))) {
    return efi::pei::EFI_SUCCESS;
  }

  // Plain 32-bit read-modify-writes, enable first, with no posting read after them.
  const uint32_t mask = 1u << bit;
  InlineIo::Store32(smiEnable, InlineIo::Load32(smiEnable) | mask);
  InlineIo::Store32(smiStatus, InlineIo::Load32(smiStatus) | mask);
  return efi::pei::EFI_SUCCESS;
}
