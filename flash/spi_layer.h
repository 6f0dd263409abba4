// The SPI controller layer: finds the PCH's SPI flash controller, reads the
// flash size and regions from the flash descriptor through it, marks the
// memory-mapped flash window as runtime memory, locates the firmware's SPI
// flash access protocol and registers its pointers for the switch to
// virtual addressing.
#pragma once

#include "platform/efi/protocols/platform_protocols.h"

namespace board_dxe {

inline constexpr uint64_t FLASH_WINDOW_BASE = 0xFFA00000;
inline constexpr uint64_t FLASH_WINDOW_SIZE = 0x600000;  // ends at 4 GiB

inline constexpr uint32_t SPI_PCI_DEVICE = 31;
inline constexpr uint32_t SPI_PCI_FUNCTION = 5;
inline constexpr uint32_t SPI_BAR_REGISTER = 0x10;
inline constexpr uint64_t SPI_BAR_MASK = 0xFFFFF000;
inline constexpr uint32_t SPI_HOST_ACCESS = 0x50;       // bit i read, bit 8+i write access to region i
inline constexpr uint32_t SPI_REGION_BASE = 0x54;       // + 4 * region: bits 12:0 first, 28:16 last 4 KiB block
inline constexpr uint32_t SPI_DESCRIPTOR_SELECT = 0xB4;  // bits 14:12 section, 11:2 word
inline constexpr uint32_t SPI_DESCRIPTOR_DATA = 0xB8;
inline constexpr uint32_t SPI_DESCRIPTOR_SELECT_KEEP = 0xFFFF8003;
inline constexpr uint32_t SPI_SELECT_FLASH_MAP = 0x4;         // section 0, word 1: component count in bits 9:8
inline constexpr uint32_t SPI_SELECT_COMPONENTS = 0x1000;     // section 1, word 0: density codes in bits 3:0, 7:4
inline constexpr uint32_t SPI_COMPONENT_UNIT = 0x80000;       // density code d: 512 KiB << d

inline constexpr uint32_t FLASH_REGION_COUNT = 5;
inline constexpr uint32_t FLASH_REGION_LIST_SIZE = 70;
inline constexpr uint8_t FLASH_REGION_LIST_END = 0xFF;

// One flash region in the region list, byte by byte.
struct __attribute__((packed)) FlashRegionRecord {
  uint8_t regionIndex;
  uint32_t baseAddress;  // flash linear address
  uint32_t length;
  uint8_t hostAccess;  // 1: the host may read and write the region
};
static_assert(sizeof(FlashRegionRecord) == 10);
static_assert(offsetof(FlashRegionRecord, baseAddress) == 1);
static_assert(offsetof(FlashRegionRecord, length) == 5);
static_assert(offsetof(FlashRegionRecord, hostAccess) == 9);

// Layer state, zero at load and set by SpiLayerInit. FlashWindowBase, SpiBar
// and FlashProtocol are registered for conversion at the switch to virtual
// addressing, so they are pointer-sized.
extern uint64_t FlashWindowBase;
extern uint64_t FlashWindowSize;
extern uint64_t SpiBar;  // 0 when there is no usable controller
extern uint8_t FlashComponentCount;  // 1: two components; any other value: one
extern uint64_t FlashWindowOffset;  // flash linear address of the window's first byte
extern efi::SPI_FLASH_ACCESS_PROTOCOL* FlashProtocol;
extern uint8_t FlashRegionList[FLASH_REGION_LIST_SIZE];
extern efi::EFI_EVENT ExitBootServicesEvent;
extern uint8_t BootServicesEnded;

// Always EFI_SUCCESS: no step stops the set-up.
efi::EFI_STATUS SpiLayerInit();
efi::EFI_STATUS SpiLayerExit();
// Fills the zeroed buffer with one record per region in use, then the end byte.
efi::EFI_STATUS BuildFlashRegionList(uint8_t* Buffer);
// EFI_NOT_READY inside SMM; otherwise the status of creating the
// exit-boot-services event.
efi::EFI_STATUS PrepareRuntimeFlashAccess();
efi::VOID EFIAPI OnExitBootServices(efi::EFI_EVENT Event, efi::VOID* Context);

}  // namespace board_dxe
