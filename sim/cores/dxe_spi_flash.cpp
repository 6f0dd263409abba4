/*
 * Answers two flash reads through an interface that lives in the core's own state.
 * WireSpiFlashProtocol points two members at ReadSfdp and ReadJedecId and has the others filled
 * with stubs. A read finds its core through ServedDxeCore, passes the shared checks in CheckRead,
 * lets the flash part write into the caller's buffer and then records the bytes that came back.
 */
#include "sim/cores/dxe_spi_flash.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "sim/cores/dxe_core_impl.h"
#include "sim/devices/spi_flash_part.h"

namespace sim {

namespace {

using efi::EFI_STATUS;

// clang-format off
// The members in order; nullptr marks one the core provides.
constexpr std::array<const char*, 9> kSpiFlashMembers = {
    "SpiFlash.Member1", "SpiFlash.Member2", "SpiFlash.Member3", "SpiFlash.Member4", nullptr, nullptr,
    "SpiFlash.Member7", "SpiFlash.Member8", "SpiFlash.Member9"};
// clang-format on

static_assert(sizeof(SpiFlashAccessInterface) == kSpiFlashMembers.size() * sizeof(void*));
// With the protocol at offset 0 and the size checked above, the whole interface is one row of nine
// pointers, and a name's position in the list is its member's position.
static_assert(offsetof(SpiFlashAccessInterface, protocol) == 0);

// The part holds one flash component; a second one is not fitted.
constexpr uint8_t kFittedComponent = 0;

// Checks what both reads share; records and answers the refusal, or EFI_SUCCESS to go on.
EFI_STATUS CheckRead(DxeCore::Impl& c, const char* service, const efi::SPI_FLASH_ACCESS_PROTOCOL* self,
                     uint8_t component, const uint8_t* buffer) {
  // Tested before the arguments, so a call refused here gets EFI_UNSUPPORTED even if its arguments
  // are wrong too.
  if (c.refusedAfterExit(service)) return efi::EFI_UNSUPPORTED;
  // Identity goes by address: a copy of the interface with the same members is refused as well.
  // NULL fails the same comparison and differs only in the message.
  if (self != &c.spiFlash.protocol) {
    c.defect(DxeDefect::WrongInstance,
             fmt::format("{} with {}", service, self == nullptr ? "NULL" : "another interface"));
    c.record(service, "not this interface", efi::EFI_INVALID_PARAMETER);
    return efi::EFI_INVALID_PARAMETER;
  }
  if (component != kFittedComponent) {
    c.record(service, fmt::format("component {}: not fitted", component), efi::EFI_INVALID_PARAMETER);
    return efi::EFI_INVALID_PARAMETER;
  }
  // Refused whatever the count, so even a read of 0 bytes needs a buffer.
  if (buffer == nullptr) {
    c.record(service, "NULL buffer", efi::EFI_INVALID_PARAMETER);
    return efi::EFI_INVALID_PARAMETER;
  }
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadSfdp(efi::SPI_FLASH_ACCESS_PROTOCOL* self, uint8_t component, uint32_t address, uint32_t count,
                           uint8_t* buffer) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "SpiFlash.ReadSfdp";
  if (const EFI_STATUS refused = CheckRead(c, kService, self, component, buffer); refused != efi::EFI_SUCCESS) {
    return refused;
  }
  // The buffer must hold count bytes: the part fills it and the lines below read as many back.
  c.spiFlashPart->readSfdp(address, count, buffer);
  std::string detail = fmt::format("{} bytes at 0x{:X}", count, address);
  if (count > 0) detail += fmt::format(": {:02X}", fmt::join(buffer, buffer + count, " "));
  // The record takes its own copy, because the buffer belongs to the caller and may change after
  // the return.
  c.record(kService, detail, efi::EFI_SUCCESS, false, std::vector<uint8_t>(buffer, buffer + count));
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI ReadJedecId(efi::SPI_FLASH_ACCESS_PROTOCOL* self, uint8_t component, uint32_t count,
                              uint8_t* buffer) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "SpiFlash.ReadJedecId";
  if (const EFI_STATUS refused = CheckRead(c, kService, self, component, buffer); refused != efi::EFI_SUCCESS) {
    return refused;
  }
  c.spiFlashPart->readJedecId(count, buffer);
  std::string detail = fmt::format("{} bytes", count);
  if (count > 0) detail += fmt::format(": {:02X}", fmt::join(buffer, buffer + count, " "));
  c.record(kService, detail, efi::EFI_SUCCESS, false, std::vector<uint8_t>(buffer, buffer + count));
  return efi::EFI_SUCCESS;
}

}  // namespace

void WireSpiFlashProtocol(DxeCore::Impl& c) {
  c.spiFlash.protocol.ReadSfdp = &ReadSfdp;
  c.spiFlash.protocol.ReadJedecId = &ReadJedecId;
  FillUnprovidedMembers<kSpiFlashMembers>(c.spiFlash);
}

}  // namespace sim
