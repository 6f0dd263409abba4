// Base types of the UEFI and PI specifications, shared by the firmware modules
// and the simulated firmware cores. Only freestanding headers are used.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Service and protocol functions use the Microsoft x64 convention on x86-64
// (also on the Linux host, so a simulated core and a module share one set of
// tables) and cdecl on IA-32.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI __attribute__((cdecl))
#endif

namespace efi {

using UINT8 = uint8_t;
using UINT16 = uint16_t;
using UINT32 = uint32_t;
using UINT64 = uint64_t;
using INT32 = int32_t;
using INT64 = int64_t;
using UINTN = uintptr_t;
using BOOLEAN = uint8_t;
using CHAR16 = char16_t;
using VOID = void;

using EFI_HANDLE = void*;
using EFI_EVENT = void*;
using EFI_TPL = UINTN;
using EFI_PHYSICAL_ADDRESS = UINT64;

inline constexpr BOOLEAN TRUE = 1;
inline constexpr BOOLEAN FALSE = 0;

// 16 bytes in memory order: Data1..Data3 little endian, then Data4 as bytes.
struct EFI_GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);

constexpr bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

struct EFI_TABLE_HEADER {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 CRC32;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// Memory types used by the system.
enum EFI_MEMORY_TYPE : UINT32 {
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  EfiUnacceptedMemoryType = 15,
  EfiMaxMemoryType = 16,
};

// Memory attributes: cacheability, protection, and the bit that keeps a range
// mapped for runtime use.
inline constexpr UINT64 EFI_MEMORY_UC = 0x0000000000000001ULL;
inline constexpr UINT64 EFI_MEMORY_WC = 0x0000000000000002ULL;
inline constexpr UINT64 EFI_MEMORY_WT = 0x0000000000000004ULL;
inline constexpr UINT64 EFI_MEMORY_WB = 0x0000000000000008ULL;
inline constexpr UINT64 EFI_MEMORY_UCE = 0x0000000000000010ULL;
inline constexpr UINT64 EFI_MEMORY_WP = 0x0000000000001000ULL;
inline constexpr UINT64 EFI_MEMORY_RP = 0x0000000000002000ULL;
inline constexpr UINT64 EFI_MEMORY_XP = 0x0000000000004000ULL;
inline constexpr UINT64 EFI_MEMORY_RO = 0x0000000000020000ULL;
inline constexpr UINT64 EFI_MEMORY_RUNTIME = 0x8000000000000000ULL;

}  // namespace efi
