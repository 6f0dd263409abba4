/*
 * Copies BoardDxe's flash variables out of a loaded module into a view, finding each by its
 * exported mangled name. Plain values are read directly, the region list is walked record by
 * record, and the device and part records are reached through pointers the module holds. The reads
 * rely on those exports, so CarriesDxeFlashState is the question to ask first.
 */
#include "sim/life/dxe_flash_view.h"

#include <cstring>

#include "flash/spi_layer.h"

namespace sim {

namespace {

template <typename T>
const T& Variable(const FirmwareModule& module, const char* mangledName) {
  // A variable's mangled name does not encode its type, so T must match the module's own
  // declaration; nothing checks it.
  return *static_cast<const T*>(module.symbol(mangledName));
}

}  // namespace

DxeFlashView ReadDxeFlashView(const FirmwareModule& module) {
  using board_dxe::FlashDevice;
  using board_dxe::FlashPartDescriptor;
  using board_dxe::FlashRegionRecord;

  DxeFlashView view;
  view.spiBar = Variable<uint64_t>(module, "_ZN9board_dxe6SpiBarE");
  view.componentCount = Variable<uint8_t>(module, "_ZN9board_dxe19FlashComponentCountE");
  view.windowOffset = Variable<uint64_t>(module, "_ZN9board_dxe17FlashWindowOffsetE");
  view.protocolFound = Variable<void*>(module, "_ZN9board_dxe13FlashProtocolE") != nullptr;
  view.exitEventCreated = Variable<void*>(module, "_ZN9board_dxe21ExitBootServicesEventE") != nullptr;
  view.bootServicesEnded = DxeBootServicesEnded(module);

  const auto* list = static_cast<const uint8_t*>(module.symbol("_ZN9board_dxe15FlashRegionListE"));
  // The end byte stands where the next record would start. The strict bound leaves at least one
  // byte after each record read, so the walk stays inside the list even without an end byte.
  for (size_t at = 0; at + sizeof(FlashRegionRecord) < board_dxe::FLASH_REGION_LIST_SIZE &&
                      list[at] != board_dxe::FLASH_REGION_LIST_END;
       at += sizeof(FlashRegionRecord)) {
    FlashRegionRecord record;
    std::memcpy(&record, list + at, sizeof(record));
    view.regions.push_back({record.regionIndex, record.baseAddress, record.length, record.hostAccess != 0});
  }

  if (const FlashDevice* device = Variable<FlashDevice*>(module, "_ZN9board_dxe18CurrentFlashDeviceE")) {
    view.device = *device;
    // The kind tells what parameters points to, so it is checked before the cast.
    if (device->kind == board_dxe::FLASH_KIND_SPI && device->parameters != nullptr) {
      view.spiParameters = *static_cast<const board_dxe::SpiFlashParameters*>(device->parameters);
    }
  }
  if (const FlashPartDescriptor* found =
          Variable<FlashPartDescriptor*>(module, "_ZN9board_dxe19IdentifiedFlashPartE")) {
    board_dxe::FlashPartHeader header;
    std::memcpy(&header, &found->header, sizeof(header));
    view.identified = header;
  }
  return view;
}

bool CarriesDxeFlashState(const FirmwareModule& module) { return module.exports("_ZN9board_dxe6SpiBarE"); }

// Reads the variable itself and follows no pointer held by the module, so converted pointers do
// not affect it.
bool DxeBootServicesEnded(const FirmwareModule& module) {
  return Variable<uint8_t>(module, "_ZN9board_dxe17BootServicesEndedE") != 0;
}

}  // namespace sim
