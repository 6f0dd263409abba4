/*
 * Reads the state of GPIO pads through the sideband window and looks up the SMI enable bit of a
 * GPI. A pad value encodes chipset, group and number; the detected PCH series selects the group
 * table that turns these into a port and register offsets. Public pad functions check the pad
 * first, because the helpers index that table without checks. Reading an input level also requires
 * that the host owns the pad.
 */
#include "platform/pch/gpio.h"

#include "platform/hw/hw_access.h"

namespace {

constexpr uint32_t GPIO_OWNER_HOST = 0;
constexpr uint32_t GPIO_PAD_INPUT_LEVEL = 1u << 1;

// Call only with a pad that GpioIsPadValid accepted: the group count is fetched but not compared
// with the index.
const GpioGroupInfo& GroupOf(GpioPad pad) {
  uint64_t count = 0;
  return GpioGetGroupTable(&count)[GpioPadGroupIndex(pad)];
}

// Pad registers are read directly in the sideband window, offset cut to 16 bits.
uint32_t ReadPadRegister(const GpioGroupInfo& group, uint32_t offset) {
  return MmioLoad32(
      SidebandAddress(static_cast<uint8_t>(group.sidebandPort & 0xFF), static_cast<uint16_t>(offset & 0xFFFF)));
}

// Ownership takes 4 bits per pad, eight pads to a register, with the owner in the low two. Pad 13
// is in the second register (offset + 4), shifted right by 20.
uint32_t ReadOwnership(GpioPad pad) {
  const uint32_t number = GpioPadNumber(pad);
  const GpioGroupInfo& group = GroupOf(pad);
  const uint32_t reg = ReadPadRegister(group, group.ownershipRegister + (number >> 3) * 4);
  return (reg >> ((number & 7) * 4)) & 3;
}

}  // namespace

const GpioGroupInfo* GpioGetGroupTable(uint64_t* groupCount) { return GpioGroupTableFor(GetPchSeries(), groupCount); }
GpioGroupId GpioGetFirstGroup() { return GpioFirstGroupFor(GetPchSeries()); }
GpioGroupId GpioGetLastGroup() { return GpioLastGroupFor(GetPchSeries()); }

// Checks run from coarse to fine: known series, pad made for that series, group within the table
// and the usable range, then number. The group must be checked before groups[group] is read.
bool GpioIsPadValid(GpioPad pad) {
  const PchSeries series = GetPchSeries();
  if (series != PCH_SERIES_H && series != PCH_SERIES_LP) return false;
  if (GpioPadChipset(pad) != series) return false;
  uint64_t groupCount = 0;
  const GpioGroupInfo* groups = GpioGetGroupTable(&groupCount);
  const uint32_t group = GpioPadGroupIndex(pad);
  if (group >= groupCount) return false;
  if (group < (GpioGetFirstGroup() & 0xFF) || group > (GpioGetLastGroup() & 0xFF)) return false;
  return GpioPadNumber(pad) < groups[group].padCount;
}

efi::EFI_STATUS GpioGetPadOwnership(GpioPad pad, uint32_t* ownership) {
  if (!GpioIsPadValid(pad)) return efi::EFI_INVALID_PARAMETER;
  *ownership = ReadOwnership(pad);
  return efi::EFI_SUCCESS;
}

// The order matters: ownership is read only after the pad is known to be valid.
bool GpioIsPadHostOwned(GpioPad pad) { return GpioIsPadValid(pad) && ReadOwnership(pad) == GPIO_OWNER_HOST; }

// Returns the word as well as storing it. On a bad pad or word index it returns 0 and leaves
// *value untouched, so a 0 result alone does not tell failure from a register that reads zero.
uint32_t GpioReadPadConfig(GpioPad pad, uint8_t wordIndex, uint32_t* value) {
  if (wordIndex > 1 || !GpioIsPadValid(pad)) return 0;
  // Each pad has two 32-bit configuration words, 8 bytes in all: word 1 of pad 5 is at base + (5 *
  // 2 + 1) * 4 = base + 44.
  const GpioGroupInfo& group = GroupOf(pad);
  *value = ReadPadRegister(group, group.padConfigBase + (GpioPadNumber(pad) * 2 + wordIndex) * 4);
  return *value;
}

efi::EFI_STATUS GpioGetInputValue(GpioPad pad, uint32_t* level) {
  if (!GpioIsPadValid(pad)) return efi::EFI_INVALID_PARAMETER;
  if (ReadOwnership(pad) != GPIO_OWNER_HOST) return efi::EFI_UNSUPPORTED;
  uint32_t config = 0;
  // The result needs no check: word 0 is in range and the pad was validated above.
  GpioReadPadConfig(pad, 0, &config);
  *level = (config & GPIO_PAD_INPUT_LEVEL) != 0 ? 1 : 0;
  return efi::EFI_SUCCESS;
}

// Gives 0 for a low level, an invalid pad and a pad the host does not own; use GpioGetInputValue
// where these must be told apart.
uint8_t GpioReadInput(GpioPad pad) {
  uint32_t level = 0;
  if (efi::EFI_ERROR(GpioGetInputValue(pad, &level))) return 0;
  return static_cast<uint8_t>(level);
}

SidebandBit GpioGetGpiSmiEnable(uint64_t gpi) {
  const PchSeries series = GetPchSeries();
  // An unknown series yields a zero mask, so callers must test the mask before using the port and
  // offset.
  if (series != PCH_SERIES_H && series != PCH_SERIES_LP) return {};
  return GpioGpiSmiEnableFor(series, gpi);
}
