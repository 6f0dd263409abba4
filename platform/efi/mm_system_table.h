// The MM (SMM) system table (PI specification, volume 4).
#pragma once

#include "platform/efi/system_table.h"

namespace efi {

// Describes the MM system table so that code can allocate pool memory and install, locate and
// watch for protocols through typed pointers. The notify and handler types are signatures of
// callbacks that a module supplies and the MM core calls. Services declared as placeholders keep
// the later slots at their offsets, which compile-time checks pin on x86-64.
struct EFI_MM_SYSTEM_TABLE;

using EFI_MM_NOTIFY_FN = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Interface, EFI_HANDLE Handle);

using EFI_MM_ALLOCATE_POOL = EFI_STATUS(EFIAPI*)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
using EFI_MM_REGISTER_PROTOCOL_NOTIFY = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, EFI_MM_NOTIFY_FN Function,
                                                            VOID** Registration);
using EFI_MM_LOCATE_PROTOCOL = EFI_STATUS(EFIAPI*)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
using EFI_MM_INSTALL_PROTOCOL_INTERFACE = EFI_STATUS(EFIAPI*)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                              UINT32 InterfaceType, VOID* Interface);

// Handler entry point of every MM dispatch protocol.
using EFI_MM_HANDLER_ENTRY_POINT = EFI_STATUS(EFIAPI*)(EFI_HANDLE DispatchHandle, const VOID* Context, VOID* CommBuffer,
                                                       UINTN* CommBufferSize);

// Embedded by value in the system table, not pointed to, so its four pointers occupy 32 bytes
// there.
struct EFI_MM_CPU_IO_PROTOCOL {
  EFI_UNUSED_SERVICE MemRead;
  EFI_UNUSED_SERVICE MemWrite;
  EFI_UNUSED_SERVICE IoRead;
  EFI_UNUSED_SERVICE IoWrite;
};

// A service is found by its offset alone, so members must keep their order and width.
struct EFI_MM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16* MmFirmwareVendor;
  // On x86-64, 4 bytes of padding follow, so the next slot starts at 40.
  UINT32 MmFirmwareRevision;
  EFI_UNUSED_SERVICE MmInstallConfigurationTable;
  EFI_MM_CPU_IO_PROTOCOL MmIo;
  EFI_MM_ALLOCATE_POOL MmAllocatePool;
  EFI_UNUSED_SERVICE MmFreePool;
  EFI_UNUSED_SERVICE MmAllocatePages;
  EFI_UNUSED_SERVICE MmFreePages;
  EFI_UNUSED_SERVICE MmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  // This and CpuSaveState point to arrays indexed by processor number, with NumberOfCpus entries.
  UINTN* CpuSaveStateSize;
  VOID** CpuSaveState;
  UINTN NumberOfTableEntries;
  VOID* MmConfigurationTable;
  EFI_MM_INSTALL_PROTOCOL_INTERFACE MmInstallProtocolInterface;
  EFI_UNUSED_SERVICE MmUninstallProtocolInterface;
  EFI_UNUSED_SERVICE MmHandleProtocol;
  EFI_MM_REGISTER_PROTOCOL_NOTIFY MmRegisterProtocolNotify;
  EFI_UNUSED_SERVICE MmLocateHandle;
  EFI_MM_LOCATE_PROTOCOL MmLocateProtocol;
  EFI_UNUSED_SERVICE MmiManage;
  EFI_UNUSED_SERVICE MmiHandlerRegister;
  EFI_UNUSED_SERVICE MmiHandlerUnRegister;
};

#if defined(__x86_64__)
// The first service slot starts at 40 and the embedded MmIo follows it: 40 + 8 + 32 = 80.
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmAllocatePool) == 80);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, NumberOfCpus) == 128);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmInstallProtocolInterface) == 168);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmRegisterProtocolNotify) == 192);
static_assert(offsetof(EFI_MM_SYSTEM_TABLE, MmLocateProtocol) == 208);
// MmLocateProtocol and the three slots after it end the table: 208 + 4 * 8 = 240.
static_assert(sizeof(EFI_MM_SYSTEM_TABLE) == 240);
#endif

}  // namespace efi
