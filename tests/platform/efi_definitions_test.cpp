// The firmware tables: GUID byte order and the status values of each phase.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/efi/efi_guids.h"
#include "platform/efi/pei_services.h"

namespace {

// The three leading integer fields are stored low byte first, so the bytes 3D 64 94 F8 are the
// field 0xF894643D, while the last eight bytes stand in written order.
TEST(EfiGuid, IsStoredInMemoryOrder) {
  const uint8_t expected[16] = {0x3D, 0x64, 0x94, 0xF8, 0x49, 0xC4, 0xD1, 0x42,
                                0x8E, 0xA8, 0x85, 0xBD, 0xD8, 0xC6, 0x5B, 0xDE};
  EXPECT_EQ(std::memcmp(&efi::EFI_PEI_PERMANENT_MEMORY_INSTALLED_PPI_GUID, expected, 16), 0);
  EXPECT_TRUE(efi::SameGuid(efi::EFI_SMM_BASE2_PROTOCOL_GUID, efi::EFI_SMM_BASE2_PROTOCOL_GUID));
  EXPECT_FALSE(efi::SameGuid(efi::EFI_SMM_BASE2_PROTOCOL_GUID, efi::EFI_SMM_ACCESS2_PROTOCOL_GUID));
}

// The error flag is the top bit of the type: bit 63 in the 64-bit status, bit 31 in the 32-bit PEI
// one. The code below it stays the same, as EFI_INVALID_PARAMETER shows with 2.
TEST(EfiStatus, WidthFollowsThePhase) {
  EXPECT_EQ(efi::EFI_INVALID_PARAMETER, 0x8000000000000002ULL);
  EXPECT_EQ(efi::EFI_OUT_OF_RESOURCES, 0x8000000000000009ULL);
  EXPECT_EQ(efi::EFI_NOT_FOUND, 0x800000000000000EULL);
  EXPECT_EQ(efi::EFI_ABORTED, 0x8000000000000015ULL);
  EXPECT_EQ(efi::pei::EFI_INVALID_PARAMETER, 0x80000002U);
  static_assert(sizeof(efi::pei::EFI_STATUS) == 4 && sizeof(efi::EFI_STATUS) == 8);
  EXPECT_TRUE(efi::EFI_ERROR(efi::EFI_TIMEOUT));
  EXPECT_FALSE(efi::EFI_ERROR(efi::EFI_SUCCESS));
  EXPECT_TRUE(efi::pei::EFI_ERROR(efi::pei::EFI_NOT_FOUND));
}

}  // namespace
