// BoardPei's own copies of the platform operations it needs. The module runs
// in place from flash: every port, memory and interrupt-flag access is
// written out inline (InlineIo), and nothing is cached in a global, so the PCH
// family is classified again on each call and the EC guard record lives on the
// stack of the RAM transaction.
#pragma once

#include "platform/cmos/cmos_map.h"
#include "platform/efi/efi_status.h"
#include "platform/pch/gpio_groups.h"

namespace board_pei {

// Device id of the LPC/eSPI bridge 0:31:0, at a fixed place in the PCI Express
// configuration window at 0xE0000000.
inline constexpr uint64_t PCH_DEVICE_ID_ADDRESS = 0xE0000000 + (31u << 15) + PCH_DEVICE_ID_OFFSET;
static_assert(PCH_DEVICE_ID_ADDRESS == 0xE00F8002);

PchSeries GetPchSeries();
const GpioGroupInfo* GpioGetGroupTable(uint64_t* groupCount);
GpioGroupId GpioGetFirstGroup();

uint8_t CmosReadField(uint32_t bitAddress, uint8_t width);
void CmosWriteField(uint32_t bitAddress, uint8_t width, uint8_t value);
inline uint8_t CmosReadField(CmosField field) { return CmosReadField(field.bitAddress, field.width); }
inline void CmosWriteField(CmosField field, uint8_t value) { CmosWriteField(field.bitAddress, field.width, value); }

// Sent bare: no interrupt masking, no SMI guard.
efi::pei::EFI_STATUS EcCommand(uint8_t command, uint8_t data1, uint8_t data2);
// Interrupts masked and the EC SMI guard held for the whole transaction.
// Pad 70's SMI is not held off: this write comes at the entry point, and
// nothing enables that SMI before it (the resume arming is a later
// notification, BoardSmm's registration comes in DXE), so an event there
// only waits in the pad's status.
efi::pei::EFI_STATUS EcRamWrite(uint16_t address, uint8_t value);

}  // namespace board_pei
