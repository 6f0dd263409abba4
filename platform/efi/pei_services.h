// PEI services table and PPI descriptors (PI specification, volume 1).
// The status is 32 bits here, as in the IA-32 PEI phase.
#pragma once

#include "platform/efi/efi_status.h"

namespace efi::pei {

using EFI_BOOT_MODE = UINT32;
// Boot modes are whole values to compare for equality, not bits to test: S4 resume (0x05) and S3
// resume (0x11) share bit 0.
inline constexpr EFI_BOOT_MODE BOOT_WITH_FULL_CONFIGURATION = 0x00;
inline constexpr EFI_BOOT_MODE BOOT_ON_S4_RESUME = 0x05;
inline constexpr EFI_BOOT_MODE BOOT_ON_S5_RESUME = 0x06;
inline constexpr EFI_BOOT_MODE BOOT_ON_S3_RESUME = 0x11;

// Descriptor flags are bits and are combined with OR, unlike the boot modes above. They tell the
// PEI core whether an entry publishes a PPI or asks for a callback.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_PPI = 0x00000010;
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK = 0x00000020;
// Marks the last entry of a descriptor list. The install and notify services take no count, so a
// list without this bit is read past its end. A list of one PPI carries 0x80000010 in Flags.
inline constexpr UINTN EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST = 0x80000000;

// Declared ahead of its members because the function types below take a pointer to a pointer to
// this table, and the table in turn holds such functions.
struct EFI_PEI_SERVICES;
struct EFI_PEI_NOTIFY_DESCRIPTOR;

using EFI_PEIM_NOTIFY_ENTRY_POINT = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                        EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, VOID* Ppi);

// Entry point of a PEI module.
using EFI_PEI_FILE_HANDLE = VOID*;
using EFI_PEIM_ENTRY_POINT2 = EFI_STATUS(EFIAPI*)(EFI_PEI_FILE_HANDLE FileHandle, const EFI_PEI_SERVICES** PeiServices);

// One element of the array given to InstallPpi. The PEI core keeps pointers to descriptors, so
// they must outlive the call that installs them.
struct EFI_PEI_PPI_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  VOID* Ppi;
};

// Matches the PPI descriptor in its first two members; the third is a function to call instead of
// an interface to publish.
struct EFI_PEI_NOTIFY_DESCRIPTOR {
  UINTN Flags;
  const EFI_GUID* Guid;
  EFI_PEIM_NOTIFY_ENTRY_POINT Notify;
};

using EFI_PEI_INSTALL_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                                const EFI_PEI_PPI_DESCRIPTOR* PpiList);
using EFI_PEI_NOTIFY_PPI = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices,
                                               const EFI_PEI_NOTIFY_DESCRIPTOR* NotifyList);
using EFI_PEI_GET_BOOT_MODE = EFI_STATUS(EFIAPI*)(const EFI_PEI_SERVICES** PeiServices, EFI_BOOT_MODE* BootMode);

// Members this system does not call are kept as untyped slots so that the
// positions of the ones it calls are those of the PI specification.
using EFI_PEI_UNUSED_SERVICE = VOID*;

// The order of the members is the binary interface: firmware fills the table and callers reach a
// service by its offset, so a slot may be retyped but not moved, added in the middle or removed.
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  EFI_PEI_UNUSED_SERVICE ReInstallPpi;
  EFI_PEI_UNUSED_SERVICE LocatePpi;
  EFI_PEI_NOTIFY_PPI NotifyPpi;
  EFI_PEI_GET_BOOT_MODE GetBootMode;
  EFI_PEI_UNUSED_SERVICE SetBootMode;
  EFI_PEI_UNUSED_SERVICE GetHobList;
  EFI_PEI_UNUSED_SERVICE CreateHob;
  EFI_PEI_UNUSED_SERVICE FfsFindNextVolume;
  EFI_PEI_UNUSED_SERVICE FfsFindNextFile;
  EFI_PEI_UNUSED_SERVICE FfsFindSectionData;
  EFI_PEI_UNUSED_SERVICE InstallPeiMemory;
  EFI_PEI_UNUSED_SERVICE AllocatePages;
  EFI_PEI_UNUSED_SERVICE AllocatePool;
  EFI_PEI_UNUSED_SERVICE CopyMem;
  EFI_PEI_UNUSED_SERVICE SetMem;
  EFI_PEI_UNUSED_SERVICE ReportStatusCode;
  EFI_PEI_UNUSED_SERVICE ResetSystem;
  EFI_PEI_UNUSED_SERVICE CpuIo;
  EFI_PEI_UNUSED_SERVICE PciCfg;
  EFI_PEI_UNUSED_SERVICE FfsFindFileByName;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo;
  EFI_PEI_UNUSED_SERVICE FfsGetVolumeInfo;
  EFI_PEI_UNUSED_SERVICE RegisterForShadow;
  EFI_PEI_UNUSED_SERVICE FindSectionData3;
  EFI_PEI_UNUSED_SERVICE FfsGetFileInfo2;
  EFI_PEI_UNUSED_SERVICE ResetSystem2;
};

// Counts slots from zero after the header. With 4-byte pointers and a 24-byte header, slot 4 lies
// at 24 + 4 * 4 = 40.
constexpr size_t PeiServiceOffset(size_t index) { return sizeof(EFI_TABLE_HEADER) + index * sizeof(VOID*); }
static_assert(offsetof(EFI_PEI_SERVICES, InstallPpi) == PeiServiceOffset(0));
static_assert(offsetof(EFI_PEI_SERVICES, NotifyPpi) == PeiServiceOffset(3));
static_assert(offsetof(EFI_PEI_SERVICES, GetBootMode) == PeiServiceOffset(4));
// The last slot is checked too, so a slot lost or added after GetBootMode also stops the build.
static_assert(offsetof(EFI_PEI_SERVICES, ResetSystem2) == PeiServiceOffset(26));
// Holds because UINTN is as wide as a pointer, which leaves no padding between Flags and Guid.
static_assert(offsetof(EFI_PEI_NOTIFY_DESCRIPTOR, Notify) == 2 * sizeof(VOID*));

}  // namespace efi::pei
