// What this board's CMOS bytes, EC RAM addresses, EC commands and PCH device
// ids mean, for the account. Kept apart from the firmware's own headers on
// purpose: a firmware constant that drifts from the board shows up as a
// difference in the account instead of being named the way the firmware got it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sim/devices/gpio_layout.h"

namespace sim {

struct CmosFieldName {
  uint8_t byte;
  uint8_t firstBit;
  uint8_t width;  // bits; a field never crosses a byte on this board
  const char* name;
  const char* meaning;  // values, for the docs and the account
};
std::span<const CmosFieldName> CmosFieldNames();

struct EcRamName {
  uint16_t address;
  uint8_t mask;  // the bits the name is about (0xFF: the whole byte)
  const char* name;
  const char* meaning;
};
std::span<const EcRamName> EcRamNames();

// "touchpad vendor: 0 → 2" for each field of a CMOS byte whose bits changed;
// when none did, every field with its value ("touchpad vendor 0; boot path
// 2"); empty for a byte no one names.
std::string DescribeCmosChange(uint8_t index, uint8_t before, uint8_t after);
// "setup flag (bit 0): 1 → 0" or "EC configuration byte"; empty when unnamed.
std::string DescribeEcRamChange(uint16_t address, uint8_t before, uint8_t after);
std::string EcRamAddressName(uint16_t address);
// "EC RAM read 0x0830 (telemetry, low byte)", "boot-path report, path 2", …
// from the command and as many data bytes as the EC took.
std::string DescribeEcCommand(uint8_t command, std::span<const uint8_t> data);

enum class PchIdFamily : uint8_t { H, LP, Neither };
// The family of a PCH by the device id of 0:31:0, from the parts' own lists.
PchIdFamily PchFamilyOfDeviceId(uint16_t deviceId);
const char* PchIdFamilyName(PchIdFamily family);

}  // namespace sim

namespace sim {
class Bus;
// The register a port or address is on this board: "EC status port 0x25D",
// "I2C controller register 0x70 (status)", or where nothing answers.
std::string RegisterName(const Bus& bus, bool io, uint64_t address);
// The pads whose SMI enable or status bits these are, in the family's GPIO
// layout: "GPI 70 (group 2 pad 22)"; empty for no SMI register there.
std::string GpioSmiPads(PchFamily family, uint64_t address, uint32_t bits);
}  // namespace sim
