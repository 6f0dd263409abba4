/*
 * Turns raw numbers from the simulated board into short phrases for the account: CMOS and EC RAM
 * changes, EC commands, PCH device ids, bus addresses and GPIO SMI bits. The CMOS and EC RAM
 * functions search constant tables, the EC command and PCH functions decide by switch, range or
 * list, RegisterName asks the bus which device answers, and GpioSmiPads walks the family's GPIO
 * layout. Nothing here keeps state between calls, so they may come in any order.
 */
#include "sim/life/board_names.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace sim {

namespace {

// One byte can hold several fields, as 0xF3 does in bits 1-2 and 3-4, so a lookup must go through
// the whole table instead of stopping at the first match. The order here is also the order of the
// fields in the text.
constexpr std::array kCmosFields = {
    CmosFieldName{0xE0, 0, 8, "shared area address, bits 0-7", "set by another component; BoardSmm reads 0xE0-0xE3"},
    CmosFieldName{0xE1, 0, 8, "shared area address, bits 8-15", "set by another component"},
    CmosFieldName{0xE2, 0, 8, "shared area address, bits 16-23", "set by another component"},
    CmosFieldName{0xE3, 0, 8, "shared area address, bits 24-31", "set by another component"},
    CmosFieldName{0xF2, 0, 1, "resume arm request", "1: arm pad 70 on the next S3 resume; BoardPei clears it"},
    CmosFieldName{0xF3, 1, 2, "touchpad vendor", "0 none identified, 1 vendor 0x06CB, 2 vendor 0x04F3"},
    CmosFieldName{0xF3, 3, 2, "boot path", "reported to the EC with command 0xC8; 2 after an S4/S5 resume"},
    CmosFieldName{0xF6, 0, 8, "pad 70 SMI mode", "0x86 enables the pad-70 SMI path"},
    CmosFieldName{0xF7, 0, 8, "last post code", "BoardDxe's latest progress code"},
};

// Each address appears once, so the lookups can return at the first match. A mask must not be 0:
// DescribeEcRamChange counts its trailing zeros, which is undefined for 0.
constexpr std::array kEcRam = {
    EcRamName{0x07EA, 0xFF, "PEI byte", "BoardPei writes 0x3C on every boot whose boot mode it could read"},
    EcRamName{0x0073, 0xFF, "EC configuration byte", "BoardDxe: 0x51 when CNFG byte 211 is 'Q', else 0xC5"},
    EcRamName{0x0616, 0x01, "setup flag", "BoardDxe clears bit 0 at setup, the other bits written back as read"},
    EcRamName{0x0830, 0xFF, "telemetry, low byte", "BoardSmm reads it on a pad-70 SMI"},
    EcRamName{0x0831, 0xFF, "telemetry, high byte", "BoardSmm reads it on a pad-70 SMI"},
};

constexpr uint16_t kLpIds[] = {0x9D41, 0x9D42, 0x9D43, 0x9D46, 0x9D48, 0x9D4B, 0x9D4E,
                               0x9D50, 0x9D51, 0x9D52, 0x9D53, 0x9D56, 0x9D58};

// Both ranges have gaps that must stay out: 0xA2C8 counts as H, for example, but 0xA2C9 to 0xA2CD
// do not.
bool IsHId(uint16_t id) {
  if (id >= 0xA141 && id <= 0xA155) return id != 0xA14C;
  if (id >= 0xA2C0 && id <= 0xA2D3) {
    return id != 0xA2C2 && !(id >= 0xA2C9 && id <= 0xA2CD) && id != 0xA2D0;
  }
  return false;
}

// For firstBit 3 and width 2, byte 0x14 shifts to 2 and the mask 3 keeps it at 2. Width 8 gives
// the mask 0xFF.
unsigned FieldOf(uint8_t byte, const CmosFieldName& f) { return (byte >> f.firstBit) & ((1u << f.width) - 1); }

std::string FieldValue(const CmosFieldName& f, unsigned value) {
  return f.width == 8 ? fmt::format("0x{:02X}", value) : std::to_string(value);
}

}  // namespace

std::span<const CmosFieldName> CmosFieldNames() { return kCmosFields; }
std::span<const EcRamName> EcRamNames() { return kEcRam; }

// Builds both texts in one pass and picks one at the end. For index 0xF3 going from 0x10 to 0x14,
// the vendor changes from 0 to 2 and the boot path stays 2, so just the vendor is reported. A
// change confined to bits outside the fields, such as bit 0 of 0xF3, yields the full list.
std::string DescribeCmosChange(uint8_t index, uint8_t before, uint8_t after) {
  std::string changed, all;
  for (const CmosFieldName& f : kCmosFields) {
    if (f.byte != index) continue;
    const unsigned was = FieldOf(before, f), now = FieldOf(after, f);
    all += fmt::format("{}{} {}", all.empty() ? "" : "; ", f.name, FieldValue(f, now));
    if (was != now) {
      changed += fmt::format("{}{}: {} → {}", changed.empty() ? "" : "; ", f.name, FieldValue(f, was),
                             FieldValue(f, now));
    }
  }
  return changed.empty() ? all : changed;
}

std::string EcRamAddressName(uint16_t address) {
  for (const EcRamName& n : kEcRam) {
    if (n.address == address) return n.name;
  }
  return "";
}

std::string DescribeEcRamChange(uint16_t address, uint8_t before, uint8_t after) {
  for (const EcRamName& n : kEcRam) {
    if (n.address != address) continue;
    // A whole-byte entry gives its name without the values.
    if (n.mask == 0xFF) return n.name;
    // The mask's lowest set bit is both the bit number shown and the shift. With mask 0x01, 0x35
    // before and 0x34 after read as 1 → 0.
    const int bit = __builtin_ctz(n.mask);
    return fmt::format("{} (bit {}): {} → {}", n.name, bit, (before & n.mask) >> bit, (after & n.mask) >> bit);
  }
  return "";
}

std::string DescribeEcCommand(uint8_t command, std::span<const uint8_t> data) {
  // Reads two data bytes, high byte first, so 08 30 becomes 0x0830. Call it only after checking
  // that data holds at least two.
  const auto address = [&] {
    const uint16_t a = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const std::string name = EcRamAddressName(a);
    return fmt::format("0x{:04X}{}", a, name.empty() ? "" : " (" + name + ")");
  };
  switch (command) {
    case 0x80:
      return data.size() >= 2 ? "EC RAM read " + address() : "EC RAM read";
    case 0x81:
      // A command the EC took only in part still gets a description, with as much as its bytes
      // support.
      if (data.size() >= 3) return fmt::format("EC RAM write {} ← 0x{:02X}", address(), data[2]);
      return data.size() >= 2 ? "EC RAM write " + address() : "EC RAM write";
    case 0xC8:
      return data.size() >= 2 ? fmt::format("boot-path report, path {}", data[1]) : "boot-path report";
    case 0xB2:
      return "telemetry request";
    default:
      return "";
  }
}

PchIdFamily PchFamilyOfDeviceId(uint16_t deviceId) {
  if (IsHId(deviceId)) return PchIdFamily::H;
  if (std::find(std::begin(kLpIds), std::end(kLpIds), deviceId) != std::end(kLpIds)) return PchIdFamily::LP;
  return PchIdFamily::Neither;
}

const char* PchIdFamilyName(PchIdFamily family) {
  switch (family) {
    case PchIdFamily::H: return "H";
    case PchIdFamily::LP: return "LP";
    case PchIdFamily::Neither: break;
  }
  // Reached for Neither, and for a value that is no enumerator.
  return "neither family";
}

}  // namespace sim

#include "sim/bus.h"

namespace sim {

namespace {
// An unlisted offset gives an empty string, not null, because RegisterName tests the first
// character.
const char* I2cRegisterName(uint64_t offset) {
  switch (offset) {
    case 0x00: return "control";
    case 0x04: return "target address";
    case 0x10: return "data and command";
    case 0x2C: return "interrupt status";
    case 0x34: return "raw interrupt status";
    case 0x6C: return "enable";
    case 0x70: return "status";
    case 0x74: return "transmit FIFO level";
    case 0x78: return "receive FIFO level";
    case 0x80: return "transmit abort source";
    case 0x9C: return "enable status";
    default: return "";
  }
}
}  // namespace

std::string RegisterName(const Bus& bus, bool io, uint64_t address) {
  const std::string device = bus.deviceName(io ? Space::Io : Space::Memory, address);
  if (io) {
    if (device == "ec") return address == 0x25D ? "EC status port 0x25D" : "EC data port 0x25C";
    if (device == "port-61") return "port 0x61 (PIT counter 2 gate and output)";
    if (device.empty()) return fmt::format("port 0x{:X} (nothing answers)", address);
    return fmt::format("{} port 0x{:X}", device, address);
  }
  if (device == "i2c1") {
    // The low 12 bits are the offset within a 4 KiB page, so an address ending in 070 is register
    // 0x70 wherever the controller is mapped.
    const char* name = I2cRegisterName(address & 0xFFF);
    return fmt::format("I2C controller register 0x{:02X}{}", address & 0xFFF,
                       *name ? std::string(" (") + name + ")" : "");
  }
  if (device == "spi") return fmt::format("SPI controller register 0x{:02X}", address & 0xFFF);
  if (device.empty()) return fmt::format("address 0x{:08X} (nothing answers)", address);
  return fmt::format("{} address 0x{:08X}", device, address);
}

}  // namespace sim

namespace sim {

std::string GpioSmiPads(PchFamily family, uint64_t address, uint32_t bits) {
  const auto groups = GpioLayout(family);
  for (unsigned g = 0; g < groups.size(); ++g) {
    const GpioGroupLayout& layout = groups[g];
    // The port number goes in from bit 16 up: port 0xAF would give 0xFDAF0000.
    const uint64_t base = 0xFD000000 | uint64_t(layout.port) << 16;
    for (const auto& offset : {layout.smiEnable, layout.smiStatus}) {
      // A group may lack this register, and an absent offset must not be dereferenced below.
      if (!offset) continue;
      // One register holds 32 pads; a group of more has a second at +4.
      for (unsigned word = 0; word * 32 < layout.padCount; ++word) {
        if (base + *offset + word * 4 != address) continue;
        std::string pads;
        for (unsigned bit = 0; bit < 32; ++bit) {
          if (!((bits >> bit) & 1)) continue;
          const unsigned pad = word * 32 + bit;
          pads += pads.empty() ? "" : ", ";
          // In a group of 40 pads, bits 8 to 31 of the second register have no pad. Such a bit is
          // reported as that, and GpiOfPad is not asked about it.
          pads += pad < layout.padCount
                      ? fmt::format("GPI {} (group {} pad {})", GpiOfPad(family, {g, pad}), g, pad)
                      : fmt::format("bit {}: no pad of group {}", bit, g);
        }
        // This is empty too when no bit is set, so an empty result alone does not prove that the
        // address is no SMI register.
        return pads;
      }
    }
  }
  return "";
}

}  // namespace sim
