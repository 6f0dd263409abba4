// The SFDP parse of flash identification: the part's SFDP space, the answer
// of the flash protocol's reads and the record the entry brought all come
// from the fuzz input. The protocol copies exactly the bytes asked for into
// the caller's buffer (past the space the part reads 0xFF), so a read larger
// than the buffer is an ASan report. No module touches the bus here: the
// backend traps if one does.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diag/post_code.h"
#include "flash/flash_identification.h"
#include "flash/spi_layer.h"

namespace {

using namespace board_dxe;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "sfdp property failed: %s\n", what);
  abort();
}

struct Part {
  std::vector<uint8_t> sfdp;
  std::vector<uint8_t> jedecId;
  uint8_t failingRead = 0;  // 1-based number of the SFDP read that fails, 0: none
  bool jedecFails = false;
  unsigned reads = 0;
};
Part part;

efi::EFI_STATUS EFIAPI ReadSfdp(efi::SPI_FLASH_ACCESS_PROTOCOL*, efi::UINT8, efi::UINT32 address,
                                efi::UINT32 count, efi::UINT8* buffer) {
  if (++part.reads == part.failingRead) return efi::EFI_DEVICE_ERROR;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = uint64_t{address} + i;
    buffer[i] = at < part.sfdp.size() ? part.sfdp[at] : 0xFF;
  }
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS EFIAPI ReadJedecId(efi::SPI_FLASH_ACCESS_PROTOCOL*, efi::UINT8, efi::UINT32 count, efi::UINT8* buffer) {
  if (part.jedecFails) return efi::EFI_DEVICE_ERROR;
  for (uint32_t i = 0; i < count; ++i) buffer[i] = i < part.jedecId.size() ? part.jedecId[i] : 0xFF;
  return efi::EFI_SUCCESS;
}

efi::SPI_FLASH_ACCESS_PROTOCOL protocol = {nullptr, nullptr, nullptr, nullptr, ReadSfdp, ReadJedecId};

uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{at + i < bytes.size() ? bytes[at + i] : uint8_t{0xFF}} << (8 * i);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider data(input, size);
  POST_CODE_OPTIONS = 0;
  FlashProtocol = &protocol;

  part = Part{};
  const uint8_t mode = data.ConsumeIntegral<uint8_t>();
  part.failingRead = mode & 3;
  part.jedecFails = (mode & 4) != 0;
  SpiFlashParameters entry{};
  const std::vector<uint8_t> entryBytes = data.ConsumeBytes<uint8_t>(sizeof(entry));
  if (!entryBytes.empty()) memcpy(&entry, entryBytes.data(), entryBytes.size());
  const uint32_t partId = data.ConsumeBool() ? GENERIC_PART_ID : data.ConsumeIntegral<uint32_t>();
  part.jedecId = data.ConsumeBytes<uint8_t>(4);
  part.sfdp = data.ConsumeRemainingBytes<uint8_t>();

  // The parse alone.
  SpiFlashParameters parameters = entry;
  const efi::EFI_STATUS status = ReadSfdpParameters(&parameters);
  const bool signature = Le32(part.sfdp, 0) == 0x50444653 && part.failingRead != 1;
  const bool basicTable = signature && (Le32(part.sfdp, 8) >> 24) >= 2;
  if (!basicTable) {
    // Without the signature or a basic table the entry's values stand.
    if (memcmp(&parameters, &entry, sizeof(entry)) != 0) Fail("a space without a basic table changed the record");
    if (part.failingRead == 1 ? status != efi::EFI_DEVICE_ERROR : status != efi::EFI_SUCCESS) {
      Fail("a space without a basic table gave the wrong status");
    }
  }
  if (status == efi::EFI_SUCCESS && basicTable) {
    if (parameters.eraseBlockSize != 0x1000) Fail("an accepted table did not give the 4 KiB erase");
    if (parameters.commandBytes[SPI_COMMAND_ERASE_4K] == 0xFF) Fail("an accepted table gave erase opcode 0xFF");
    if ((parameters.flags & 3) != 0) Fail("an accepted table kept the low flag bits");
  }

  // Identification as a whole, with the same part answering.
  part.reads = 0;
  SpiFlashParameters record = entry;
  FlashDevice device{};
  device.kind = FLASH_KIND_SPI;
  device.partId = partId;
  device.parameters = &record;
  const efi::EFI_STATUS identified = IdentifySpiPart(&device);
  if (identified == efi::EFI_SUCCESS && partId == GENERIC_PART_ID) {
    if (device.blockCount == 0) Fail("an identified part has no block");
    if (uint64_t{device.blockCount} * record.eraseBlockSize > record.deviceSize) Fail("the blocks exceed the part");
    if (uint32_t{device.blockSize256} << 8 != record.eraseBlockSize) Fail("the block size is not the erase size");
  }
  if (identified == efi::EFI_SUCCESS && partId != GENERIC_PART_ID) {
    const uint32_t idLength = (entry.flags >> SPI_FLAG_ID_LENGTH_SHIFT) & SPI_FLAG_ID_LENGTH_MASK;
    if (part.jedecFails || idLength > 4) Fail("a part was identified without reading its identifier");
  }
  return 0;
}
