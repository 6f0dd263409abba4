/*
 * Translates between running GPI numbers and pads, using one constant table per family. Both
 * directions walk the table GpioLayout picks, so the order of its rows and their pad counts fix
 * the numbering.
 */
#include "sim/devices/gpio_layout.h"

namespace sim {

namespace {

constexpr std::nullopt_t kNone = std::nullopt;

const GpioGroupLayout kLp[] = {
    {0xAF, 0x20, 0x400, 24, 0x180, 0x1A0}, {0xAF, 0x30, 0x4C0, 24, 0x184, 0x1A4}, {0xAE, 0x20, 0x400, 24, 0x180, 0x1A0},
    {0xAE, 0x30, 0x4C0, 24, 0x184, 0x1A4}, {0xAE, 0x40, 0x580, 24, 0x188, 0x1A8}, {0xAC, 0x20, 0x400, 24, kNone, kNone},
    {0xAC, 0x30, 0x4C0, 8, kNone, kNone},  {0xAD, 0x20, 0x400, 12, kNone, kNone},
};

// Pad configuration takes 8 bytes per pad, so the 13 pads at 0x580 fill 0x68 bytes and the port's
// next group starts at 0x5E8.
const GpioGroupLayout kH[] = {
    {0xAF, 0x20, 0x400, 24, 0x180, 0x1A0}, {0xAF, 0x2C, 0x4C0, 24, 0x184, 0x1A4}, {0xAE, 0x20, 0x400, 24, 0x180, 0x1A0},
    {0xAE, 0x2C, 0x4C0, 24, 0x184, 0x1A4}, {0xAE, 0x38, 0x580, 13, 0x188, 0x1A8}, {0xAE, 0x40, 0x5E8, 24, 0x18C, 0x1AC},
    {0xAE, 0x4C, 0x6A8, 24, 0x190, 0x1B0}, {0xAE, 0x58, 0x768, 24, 0x194, 0x1B4}, {0xAC, 0x20, 0x400, 11, 0x180, 0x1A0},
    {0xAD, 0x20, 0x400, 12, kNone, kNone},
};

}  // namespace

std::span<const GpioGroupLayout> GpioLayout(PchFamily family) {
  if (family == PchFamily::LP) return kLp;
  return kH;
}

const char* PchFamilyName(PchFamily family) { return family == PchFamily::LP ? "LP" : "H"; }

std::optional<GpioPadRef> PadOfGpi(PchFamily family, uint64_t gpi) {
  uint64_t rest = gpi;
  const auto layout = GpioLayout(family);
  for (unsigned group = 0; group < layout.size(); ++group) {
    // For H, GPI 100 passes four groups of 24 and ends as group 4 pad 4.
    if (rest < layout[group].padCount) return GpioPadRef{group, static_cast<unsigned>(rest)};
    rest -= layout[group].padCount;
  }
  // Reached from GPI 164 for LP and 204 for H.
  return std::nullopt;
}

// Undoes PadOfGpi only while the pad number is below its group's padCount.
uint64_t GpiOfPad(PchFamily family, GpioPadRef pad) {
  uint64_t gpi = pad.pad;
  const auto layout = GpioLayout(family);
  for (unsigned group = 0; group < pad.group && group < layout.size(); ++group) gpi += layout[group].padCount;
  return gpi;
}

}  // namespace sim
