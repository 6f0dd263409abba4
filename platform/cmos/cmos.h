// CMOS operations of the x64 modules.
#pragma once

#include "platform/cmos/cmos_map.h"

uint8_t CmosReadByte(uint8_t index);
void CmosWriteByte(uint8_t index, uint8_t value);
uint8_t CmosReadField(uint32_t bitAddress, uint8_t width);
void CmosWriteField(uint32_t bitAddress, uint8_t width, uint8_t value);
