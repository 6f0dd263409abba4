// Register layout of the PCH GPIO communities as the hardware decodes them:
// per group, its sideband port and the offsets of the registers the board
// model implements. Offsets are inside the port's 64 KiB window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace sim {

enum class PchFamily : uint8_t { H, LP };

struct GpioGroupLayout {
  uint8_t port;
  uint16_t ownership;  // 4 bits per pad, 8 pads per 32-bit register
  uint16_t padConfig;  // two 32-bit words per pad
  uint8_t padCount;
  std::optional<uint16_t> smiStatus;  // one bit per pad, write one to clear
  std::optional<uint16_t> smiEnable;
};

std::span<const GpioGroupLayout> GpioLayout(PchFamily family);

// A pad named by group and number within the group.
struct GpioPadRef {
  unsigned group;
  unsigned pad;
  bool operator==(const GpioPadRef&) const = default;
};

// GPI numbers count pads over the family's groups, group 0 first: GPI 70 is
// group 2 pad 22 in both families.
std::optional<GpioPadRef> PadOfGpi(PchFamily family, uint64_t gpi);
uint64_t GpiOfPad(PchFamily family, GpioPadRef pad);
const char* PchFamilyName(PchFamily family);

}  // namespace sim
