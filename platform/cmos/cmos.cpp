/*
 * Instantiates the CMOS bank template with the CalledIo policy behind plain functions, so callers
 * of the byte and field operations need neither template nor policy.
 */
#include "platform/cmos/cmos.h"

#include "platform/cmos/cmos_bank.h"
#include "platform/hw/io_policy.h"

using Cmos = CmosBank<CalledIo>;

uint8_t CmosReadByte(uint8_t index) { return Cmos::ReadByte(index); }
void CmosWriteByte(uint8_t index, uint8_t value) { Cmos::WriteByte(index, value); }
uint8_t CmosReadField(uint32_t bitAddress, uint8_t width) { return Cmos::ReadField(bitAddress, width); }
void CmosWriteField(uint32_t bitAddress, uint8_t width, uint8_t value) { Cmos::WriteField(bitAddress, width, value); }
