#include "flash/spi_layer.h"
#include "platform/module_state.h"

#include "dxe/execution_context.h"
#include "dxe/module_services.h"
#include "platform/efi/efi_guids.h"
#include "platform/hw/hw_access.h"

namespace board_dxe {

MODULE_STATE uint64_t FlashWindowBase = 0;
MODULE_STATE uint64_t FlashWindowSize = 0;
MODULE_STATE uint64_t SpiBar = 0;
MODULE_STATE uint8_t FlashComponentCount = 0;
MODULE_STATE uint64_t FlashWindowOffset = 0;
MODULE_STATE efi::SPI_FLASH_ACCESS_PROTOCOL* FlashProtocol = nullptr;
MODULE_STATE uint8_t FlashRegionList[FLASH_REGION_LIST_SIZE] = {};
MODULE_STATE efi::EFI_EVENT ExitBootServicesEvent = nullptr;
MODULE_STATE uint8_t BootServicesEnded = 0;

namespace {

constexpr uint16_t kNoDevice = 0xFFFF;

// The three variables that follow the switch to virtual addressing, in
// registration order.
efi::VOID** const kRuntimePointers[] = {
    reinterpret_cast<efi::VOID**>(&FlashWindowBase),
    reinterpret_cast<efi::VOID**>(&SpiBar),
    reinterpret_cast<efi::VOID**>(&FlashProtocol),
};

// The controller's register base, or 0 when there is none to talk to: an
// absent function reads all ones, an unassigned BAR reads 0, and neither
// may turn the register accesses into stores to RAM or into the flash mapping.
uint64_t FindSpiController() {
  const uint64_t config = PciEcamAddress(0, SPI_PCI_DEVICE, SPI_PCI_FUNCTION);
  if (MmioLoad16(config) == kNoDevice) return 0;
  const uint64_t bar = MmioLoad32(config + SPI_BAR_REGISTER) & SPI_BAR_MASK;
  return bar == SPI_BAR_MASK ? 0 : bar;
}

uint32_t ReadDescriptorWord32(uint32_t selector) {
  MmioAndOrMask32(SpiBar + SPI_DESCRIPTOR_SELECT, SPI_DESCRIPTOR_SELECT_KEEP, selector);
  return MmioLoad32(SpiBar + SPI_DESCRIPTOR_DATA);
}

// Total flash size from the descriptor's component count and densities,
// computed in 32 bits.
uint32_t ReadFlashSize() {
  MmioAndOrMask32(SpiBar + SPI_DESCRIPTOR_SELECT, SPI_DESCRIPTOR_SELECT_KEEP, SPI_SELECT_FLASH_MAP);
  FlashComponentCount = static_cast<uint8_t>((MmioLoad16(SpiBar + SPI_DESCRIPTOR_DATA) >> 8) & 3);

  const uint32_t density0 = ReadDescriptorWord32(SPI_SELECT_COMPONENTS) & 0xF;
  const uint32_t density1 = (MmioLoad32(SpiBar + SPI_DESCRIPTOR_DATA) >> 4) & 0xF;
  uint32_t total = SPI_COMPONENT_UNIT << density0;
  if (FlashComponentCount == 1) total += SPI_COMPONENT_UNIT << density1;
  return total;
}

bool RegionBit(uint32_t access, uint32_t region, uint32_t bit, uint32_t grantedBit) {
  if ((access >> (bit + region)) & 1) return true;
  // Regions 1 to 3 may also be granted by another master.
  return region >= 1 && region <= 3 && ((access >> (grantedBit + region)) & 1);
}

}  // namespace

efi::EFI_STATUS SpiLayerInit() {
  FlashWindowBase = FLASH_WINDOW_BASE;
  SpiBar = 0;
  FlashWindowOffset = 0;
  FlashComponentCount = 0;
  FlashProtocol = nullptr;
  FlashWindowSize = FLASH_WINDOW_SIZE;

  SpiBar = FindSpiController();
  __builtin_memset(FlashRegionList, 0, sizeof(FlashRegionList));
  if (SpiBar != 0) {
    const uint32_t total = ReadFlashSize();
    // A flash smaller than the window has no offset that means anything.
    FlashWindowOffset = total >= FlashWindowSize ? total - FlashWindowSize : 0;
    BuildFlashRegionList(FlashRegionList);
  } else {
    FlashRegionList[0] = FLASH_REGION_LIST_END;
  }

  PrepareRuntimeFlashAccess();
  for (efi::VOID** pointer : kRuntimePointers) RegisterRuntimePointer(pointer);
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS BuildFlashRegionList(uint8_t* Buffer) {
  const uint32_t access = MmioLoad32(SpiBar + SPI_HOST_ACCESS);
  uint32_t records = 0;
  for (uint32_t region = 0; region < FLASH_REGION_COUNT; ++region) {
    const uint32_t range = MmioLoad32(SpiBar + SPI_REGION_BASE + 4 * region);
    const uint32_t first = range & 0x1FFF;
    const uint32_t last = (range >> 16) & 0x1FFF;
    if (first > last) continue;  // not in use

    FlashRegionRecord record;
    record.regionIndex = static_cast<uint8_t>(region);
    record.baseAddress = first * 4096;
    record.length = (last - first + 1) * 4096;
    const bool readable = RegionBit(access, region, 0, 16);
    const bool writable = RegionBit(access, region, 8, 24);
    record.hostAccess = readable && writable ? 1 : 0;
    __builtin_memcpy(Buffer + records * sizeof(FlashRegionRecord), &record, sizeof(record));
    ++records;
  }
  Buffer[records * sizeof(FlashRegionRecord)] = FLASH_REGION_LIST_END;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS PrepareRuntimeFlashAccess() {
  if (RunsInsideSmram()) return efi::EFI_NOT_READY;

  const uint64_t base = FlashWindowBase & ~uint64_t{0xFFF};
  const uint64_t length = (FlashWindowSize + 0xFFF) & ~uint64_t{0xFFF};
  // Without the DXE services table there is no memory map to change.
  if (dxeServices != nullptr) {
    efi::EFI_GCD_MEMORY_SPACE_DESCRIPTOR descriptor;
    if (!efi::EFI_ERROR(dxeServices->GetMemorySpaceDescriptor(base, &descriptor))) {
      dxeServices->SetMemorySpaceAttributes(base, length, descriptor.Attributes | efi::EFI_MEMORY_RUNTIME);
    }
  }

  efi::VOID* protocol = nullptr;
  if (!efi::EFI_ERROR(bootServices->LocateProtocol(&efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, nullptr, &protocol))) {
    FlashProtocol = static_cast<efi::SPI_FLASH_ACCESS_PROTOCOL*>(protocol);
  }

  efi::EFI_EVENT event = nullptr;
  const efi::EFI_STATUS status = bootServices->CreateEventEx(efi::EVT_NOTIFY_SIGNAL, efi::TPL_NOTIFY,
                                                             OnExitBootServices, nullptr,
                                                             &efi::EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &event);
  // A failed creation leaves no handle that the destructor could close.
  ExitBootServicesEvent = efi::EFI_ERROR(status) ? nullptr : event;
  return status;
}

efi::VOID EFIAPI OnExitBootServices(efi::EFI_EVENT, efi::VOID*) { BootServicesEnded = 1; }

efi::EFI_STATUS SpiLayerExit() {
  if (ExitBootServicesEvent != nullptr) {
    bootServices->CloseEvent(ExitBootServicesEvent);
    ExitBootServicesEvent = nullptr;
  }
  for (efi::VOID** pointer : kRuntimePointers) UnregisterRuntimePointer(pointer);
  return efi::EFI_SUCCESS;
}

}  // namespace board_dxe
