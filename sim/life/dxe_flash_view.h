// BoardDxe's flash state as a debugger sees it after the module's
// constructors: the variables the host build exports for that purpose, read
// in the loaded module's memory.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "flash/flash_part.h"
#include "sim/module_loader.h"

namespace sim {

struct FlashRegionView {
  uint8_t index;
  uint32_t base;
  uint32_t length;
  bool hostAccess;
};

struct DxeFlashView {
  uint64_t spiBar = 0;
  uint8_t componentCount = 0;
  uint64_t windowOffset = 0;
  bool protocolFound = false;
  bool exitEventCreated = false;
  bool bootServicesEnded = false;
  std::vector<FlashRegionView> regions;  // up to the end byte
  // The device record once a candidate was converted, and the descriptor of
  // the part identified, if any.
  std::optional<board_dxe::FlashDevice> device;
  std::optional<board_dxe::SpiFlashParameters> spiParameters;
  std::optional<board_dxe::FlashPartHeader> identified;
};

// Right after the entry point: once the switch to virtual addressing has
// converted its pointers, the records behind them are out of reach.
DxeFlashView ReadDxeFlashView(const FirmwareModule& module);
// Whether the module carries BoardDxe's flash state at all (another DXE
// driver, such as a test fixture, does not).
bool CarriesDxeFlashState(const FirmwareModule& module);
// Whether the flash layer's exit-boot-services notification has run; any time.
bool DxeBootServicesEnded(const FirmwareModule& module);

}  // namespace sim
