// GPIO group tables of both PCH families. Register fields are byte offsets
// inside the group's sideband port; GPIO_NO_REGISTER marks a missing one.
#pragma once

#include <stdint.h>

#include "platform/hw/sideband.h"
#include "platform/pch/pch_series.h"

inline constexpr uint32_t GPIO_NO_REGISTER = 0xFFFFFFFF;

struct GpioGroupInfo {
  uint32_t sidebandPort;
  uint32_t ownershipRegister;
  uint32_t hostOwnershipRegister;
  uint32_t interruptStatusRegister;
  uint32_t interruptEnableRegister;
  uint32_t gpeStatusRegister;
  uint32_t gpeEnableRegister;
  uint32_t smiStatusRegister;
  uint32_t smiEnableRegister;
  uint32_t nmiStatusRegister;
  uint32_t nmiEnableRegister;
  uint32_t configLockRegister;
  uint32_t configLockTxRegister;
  uint32_t padConfigBase;
  uint32_t padCount;
};
static_assert(sizeof(GpioGroupInfo) == 15 * 4);

// Chipset id in the high byte, group index in the low byte.
using GpioGroupId = uint16_t;
// Chipset id in bits 31..24, group index in 23..16, pad number in 15..0.
using GpioPad = uint32_t;

namespace gpio_tables {
constexpr uint32_t N = GPIO_NO_REGISTER;

inline constexpr GpioGroupInfo GPIO_GROUPS_LP[] = {
    {0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 24},
    {0xAF, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24},
    {0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0xA0, 0xA4, 0x400, 24},
    {0xAE, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0xA8, 0xAC, 0x4C0, 24},
    {0xAE, 0x40, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xB0, 0xB4, 0x580, 24},
    {0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0xA0, 0xA4, 0x400, 24},
    {0xAC, 0x30, 0xD4, 0x104, 0x124, 0x144, 0x164, N, N, N, N, 0xA8, 0xAC, 0x4C0, 8},
    {0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0xA0, 0xA4, 0x400, 12},
};

inline constexpr GpioGroupInfo GPIO_GROUPS_H[] = {
    {0xAF, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 24},
    {0xAF, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 24},
    {0xAE, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 24},
    {0xAE, 0x2C, 0xD4, 0x104, 0x124, 0x144, 0x164, 0x184, 0x1A4, 0x1C4, 0x1E4, 0x98, 0x9C, 0x4C0, 24},
    {0xAE, 0x38, 0xD8, 0x108, 0x128, 0x148, 0x168, 0x188, 0x1A8, 0x1C8, 0x1E8, 0xA0, 0xA4, 0x580, 13},
    {0xAE, 0x40, 0xDC, 0x10C, 0x12C, 0x14C, 0x16C, 0x18C, 0x1AC, 0x1CC, 0x1EC, 0xA8, 0xAC, 0x5E8, 24},
    {0xAE, 0x4C, 0xE0, 0x110, 0x130, 0x150, 0x170, 0x190, 0x1B0, 0x1D0, 0x1F0, 0xB0, 0xB4, 0x6A8, 24},
    {0xAE, 0x58, 0xE4, 0x114, 0x134, 0x154, 0x174, 0x194, 0x1B4, 0x1D4, 0x1F4, 0xB8, 0xBC, 0x768, 24},
    {0xAC, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, 0x180, 0x1A0, 0x1C0, 0x1E0, 0x90, 0x94, 0x400, 11},
    {0xAD, 0x20, 0xD0, 0x100, 0x120, 0x140, 0x160, N, N, N, N, 0x90, 0x94, 0x400, 12},
};
}  // namespace gpio_tables

using gpio_tables::GPIO_GROUPS_H;
using gpio_tables::GPIO_GROUPS_LP;

inline constexpr uint64_t GPIO_GROUP_COUNT_LP = sizeof(GPIO_GROUPS_LP) / sizeof(GPIO_GROUPS_LP[0]);
inline constexpr uint64_t GPIO_GROUP_COUNT_H = sizeof(GPIO_GROUPS_H) / sizeof(GPIO_GROUPS_H[0]);
static_assert(GPIO_GROUP_COUNT_LP == 8 && GPIO_GROUP_COUNT_H == 10);

// The LP table serves series 2; every other series value, 3 included, gets H.
constexpr const GpioGroupInfo* GpioGroupTableFor(PchSeries series, uint64_t* groupCount) {
  if (series == PCH_SERIES_LP) {
    *groupCount = GPIO_GROUP_COUNT_LP;
    return GPIO_GROUPS_LP;
  }
  *groupCount = GPIO_GROUP_COUNT_H;
  return GPIO_GROUPS_H;
}
constexpr GpioGroupId GpioFirstGroupFor(PchSeries series) { return series == PCH_SERIES_LP ? 0x0200 : 0x0100; }
constexpr GpioGroupId GpioLastGroupFor(PchSeries series) { return series == PCH_SERIES_LP ? 0x0207 : 0x0109; }

constexpr uint32_t GpioPadGroupIndex(GpioPad pad) { return (pad >> 16) & 0xFF; }
constexpr uint32_t GpioPadNumber(GpioPad pad) { return pad & 0xFFFF; }
constexpr uint32_t GpioPadChipset(GpioPad pad) { return pad >> 24; }

// The SMI enable bit of a GPI, from the family's own table: GPI numbers count
// pads over the groups, group 0 first. None past the last pad or in a group
// without SMI registers.
constexpr SidebandBit GpioGpiSmiEnableFor(PchSeries series, uint64_t gpi) {
  uint64_t count = 0;
  const GpioGroupInfo* groups = GpioGroupTableFor(series, &count);
  for (uint64_t index = 0; index < count; ++index) {
    const GpioGroupInfo& group = groups[index];
    if (gpi >= group.padCount) {
      gpi -= group.padCount;
      continue;
    }
    if (group.smiEnableRegister == GPIO_NO_REGISTER) return {};
    return {static_cast<uint8_t>(group.sidebandPort), static_cast<uint16_t>(group.smiEnableRegister + (gpi / 32) * 4),
            1u << (gpi & 31)};
  }
  return {};
}
