// GPIO group lookup and pad-level reads of the x64 modules.
#pragma once

#include "platform/efi/efi_status.h"
#include "platform/pch/gpio_groups.h"

const GpioGroupInfo* GpioGetGroupTable(uint64_t* groupCount);
GpioGroupId GpioGetFirstGroup();
GpioGroupId GpioGetLastGroup();

bool GpioIsPadValid(GpioPad pad);
efi::EFI_STATUS GpioGetPadOwnership(GpioPad pad, uint32_t* ownership);
// FALSE for a pad that is not valid; no register is read for it.
bool GpioIsPadHostOwned(GpioPad pad);
// Reads configuration word 0 or 1 of a valid pad. An invalid pad or word
// index reads nothing, leaves the output untouched and returns 0.
uint32_t GpioReadPadConfig(GpioPad pad, uint8_t wordIndex, uint32_t* value);
efi::EFI_STATUS GpioGetInputValue(GpioPad pad, uint32_t* level);
// The input level, or 0 when it cannot be read.
uint8_t GpioReadInput(GpioPad pad);
// The SMI enable bit of a GPI on this board's PCH; none on a PCH of neither
// family, whose pads the tables do not describe.
SidebandBit GpioGetGpiSmiEnable(uint64_t gpi);
