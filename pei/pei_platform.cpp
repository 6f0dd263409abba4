#include "pei/pei_platform.h"

#include "platform/cmos/cmos_bank.h"
#include "platform/ec/ec_mailbox.h"
#include "platform/hw/io_policy.h"

namespace board_pei {

namespace {
using Cmos = CmosBank<InlineIo>;
using Mailbox = EcMailbox<InlineIo, efi::pei::EFI_STATUS>;
}  // namespace

// No cache: the module cannot write its data, and the answer depends only on
// the device id, so reading it again gives the same result.
PchSeries GetPchSeries() { return ClassifyPchByList(InlineIo::Load16(PCH_DEVICE_ID_ADDRESS)); }

const GpioGroupInfo* GpioGetGroupTable(uint64_t* groupCount) { return GpioGroupTableFor(GetPchSeries(), groupCount); }

GpioGroupId GpioGetFirstGroup() { return GpioFirstGroupFor(GetPchSeries()); }

uint8_t CmosReadField(uint32_t bitAddress, uint8_t width) { return Cmos::ReadField(bitAddress, width); }

void CmosWriteField(uint32_t bitAddress, uint8_t width, uint8_t value) { Cmos::WriteField(bitAddress, width, value); }

efi::pei::EFI_STATUS EcCommand(uint8_t command, uint8_t data1, uint8_t data2) {
  return Mailbox::Command(command, data1, data2);
}

efi::pei::EFI_STATUS EcRamWrite(uint16_t address, uint8_t value) {
  // Written by the guard's enter and read by its leave within this one
  // transaction; transactions never nest, so the stack is the right home.
  uint8_t ecSmiGuardActive = 0;
  return Mailbox::RamWrite(address, value, ecSmiGuardActive);
}

}  // namespace board_pei
