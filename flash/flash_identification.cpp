#include "flash/flash_identification.h"
#include "platform/module_state.h"

#include "diag/post_code.h"
#include "dxe/execution_context.h"
#include "dxe/module_services.h"
#include "flash/spi_layer.h"
#include "platform/efi/efi_guids.h"
#include "platform/hw/hw_access.h"

namespace board_dxe {

efi::TOKEN_PCD_PROTOCOL* tokenPcd = nullptr;
efi::EFI_PCD_PROTOCOL* partPcd = nullptr;
FlashPartDescriptor FlashPartCandidate = {};
FlashDevice FlashDeviceRecord = {};
ParallelFlashParameters ParallelParameters = {};
SpiFlashParameters SpiParameters = {};
MODULE_STATE FlashDevice* CurrentFlashDevice = nullptr;
MODULE_STATE FlashPartDescriptor* IdentifiedFlashPart = nullptr;

namespace {

// One object, so that the areas' order is fixed: a copy that ran past the
// parallel area would land in the SPI area, where it can be seen.
struct {
  uint8_t parallel[PARALLEL_PARAMETER_AREA_SIZE];
  uint8_t spi[SPI_PARAMETER_AREA_SIZE];
} parameterAreas;

constexpr uint32_t kSfdpSignature = 0x50444653;  // "SFDP"
constexpr uint32_t kSfdpHeaderBytes = 16;        // SFDP header and the first parameter header
constexpr uint32_t kSfdpBasicTableWords = 9;
constexpr uint32_t kSfdpDensityInPowers = 1u << 31;
constexpr uint32_t kSfdp4kEraseSupported = 1;  // bits 1:0 of the table's first byte

efi::VOID** CurrentFlashDeviceVariable() { return reinterpret_cast<efi::VOID**>(&CurrentFlashDevice); }

uint32_t Min(uint64_t a, uint32_t b) { return a < b ? static_cast<uint32_t>(a) : b; }

uint32_t ReadLe32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

void LocateProtocolOnce(const efi::EFI_GUID* guid, efi::VOID** interface) {
  if (*interface != nullptr) return;
  efi::VOID* found = nullptr;
  bootServices->LocateProtocol(guid, nullptr, &found);
  *interface = found;
}

bool DatabaseReady() {
  LocateProtocolOnce(&efi::TOKEN_PCD_PROTOCOL_GUID, reinterpret_cast<efi::VOID**>(&tokenPcd));
  LocateProtocolOnce(&efi::EFI_PCD_PROTOCOL_GUID, reinterpret_cast<efi::VOID**>(&partPcd));
  return tokenPcd != nullptr && partPcd != nullptr;
}

// How many token questions one identification may ask the database in all,
// so that a database that never reaches the end of a space cannot hold the
// boot. Each identification (or direct load of a candidate) starts afresh.
uint32_t tokenQuestionsLeft = 0;

// Moves `token` to the next token of the space (0 in asks for the first).
// False at the end of the space, when the database reports an error or does
// not move on, and once the questions are spent: the walk always ends.
bool NextToken(const efi::EFI_GUID* space, efi::UINTN& token) {
  if (tokenQuestionsLeft == 0) return false;
  --tokenQuestionsLeft;
  efi::UINTN next = token;
  if (efi::EFI_ERROR(partPcd->GetNextToken(space, &next)) || next == token || next == 0) return false;
  token = next;
  return true;
}

// Whether the space lists the token. The database defines no answer for a
// token it does not hold (a real one may return anything, or never return),
// so no entry is asked for before its space has listed it.
bool SpaceLists(const efi::EFI_GUID* space, efi::UINTN token) {
  efi::UINTN listed = 0;
  while (NextToken(space, listed)) {
    if (listed == token) return true;
  }
  return false;
}

// The next token of the walk: the generic entry is only the last resort, so
// the walk steps over it. 0 at the end.
efi::UINTN NextWalkToken(efi::UINTN token) {
  if (!NextToken(&efi::FLASH_PART_HEADER_SPACE_GUID, token)) return 0;
  if (token == GENERIC_PART_TOKEN && !NextToken(&efi::FLASH_PART_HEADER_SPACE_GUID, token)) return 0;
  return token;
}

// Copies the token's entry of a space into the zeroed area, cut to the
// area's size, so that nothing of an earlier candidate survives a short
// entry. The caller knows that the space lists the token. Without an entry
// the area is left alone and the result is false.
bool CopyEntry(const efi::EFI_GUID* space, efi::UINTN token, uint8_t* area, uint32_t areaSize,
               efi::UINTN* size = nullptr) {
  const efi::UINTN n = partPcd->GetSize(space, token);
  if (size != nullptr) *size = n;
  const auto* entry = static_cast<const uint8_t*>(partPcd->GetPtr(space, token));
  if (entry == nullptr) return false;
  __builtin_memset(area, 0, areaSize);
  __builtin_memcpy(area, entry, Min(n, areaSize));
  return true;
}

// An auxiliary entry: zeroed, then filled when its space lists the token.
void CopyAuxEntry(const efi::EFI_GUID* space, efi::UINTN token, uint8_t* field) {
  __builtin_memset(field, 0, PART_AUX_SIZE);
  if (SpaceLists(space, token)) CopyEntry(space, token, field, PART_AUX_SIZE);
}

uint8_t SizeCode(uint32_t size, uint8_t largestCode) {
  for (uint8_t code = 1; code <= largestCode; ++code) {
    if (size == uint32_t{0x10000} << code) return code;
  }
  return FLASH_SIZE_CODE_UNKNOWN;
}

// Parallel probes only ever touch the flash window, whatever the table says.
bool InFlashWindow(uint64_t address, uint64_t bytes) {
  const uint64_t last = FLASH_WINDOW_BASE + FLASH_WINDOW_SIZE - 1;
  return address >= FLASH_WINDOW_BASE && address <= last && bytes - 1 <= last - address;
}

efi::EFI_STATUS CompareIdentifier(uint16_t word, uint32_t partId) {
  return word == static_cast<uint16_t>(partId) ? efi::EFI_SUCCESS : efi::EFI_UNSUPPORTED;
}

efi::EFI_STATUS ProbeThreeCycle(const ParallelFlashParameters& p, uint32_t partId) {
  if (!InFlashWindow(p.idAddress, 2) || !InFlashWindow(p.commandAddress1, 1) ||
      !InFlashWindow(p.commandAddress2, 1)) {
    return efi::EFI_UNSUPPORTED;
  }
  // Each store is followed by an access barrier, so the cycles reach the part in order.
  MmioStore8(p.commandAddress1, 0xAA);
  MmioStore8(p.commandAddress2, 0x55);
  MmioStore8(p.commandAddress1, 0x90);
  const uint16_t word = MmioLoad16(p.idAddress);
  MmioStore8(p.commandAddress1, 0xF0);
  return CompareIdentifier(word, partId);
}

efi::EFI_STATUS ProbeOneCycle(const ParallelFlashParameters& p, uint32_t partId) {
  if (!InFlashWindow(p.idAddress, 2)) return efi::EFI_UNSUPPORTED;
  MmioStore8(p.idAddress, 0x90);
  const uint16_t word = MmioLoad16(p.idAddress);
  MmioStore8(p.idAddress, 0xFF);
  return CompareIdentifier(word, partId);
}

// Loads, converts and probes the part of this token. `headerListed` says
// that the header space lists the token; no entry of a token its space does
// not list is asked for.
FlashPartDescriptor* LoadCandidate(efi::UINTN token, bool headerListed) {
  FlashPartDescriptor& candidate = FlashPartCandidate;

  efi::UINTN headerSize = 0;
  const bool hasHeader =
      headerListed && CopyEntry(&efi::FLASH_PART_HEADER_SPACE_GUID, token,
                                reinterpret_cast<uint8_t*>(&candidate.header), PART_HEADER_SIZE, &headerSize);
  candidate.length = Min(headerSize, PART_HEADER_SIZE) + 12;
  if (!hasHeader) return nullptr;

  const uint8_t kind = candidate.header.kind;
  if (kind > FLASH_KIND_SPI) return nullptr;
  const bool spi = kind == FLASH_KIND_SPI;
  candidate.parameterArea = spi ? parameterAreas.spi : parameterAreas.parallel;
  if (!SpaceLists(&efi::FLASH_PART_PARAMETER_SPACE_GUID, token) ||
      !CopyEntry(&efi::FLASH_PART_PARAMETER_SPACE_GUID, token, candidate.parameterArea,
                 spi ? SPI_PARAMETER_AREA_SIZE : PARALLEL_PARAMETER_AREA_SIZE)) {
    return nullptr;
  }
  // An auxiliary entry its space does not list leaves its field zero.
  CopyAuxEntry(&efi::FLASH_PART_AUX1_SPACE_GUID, token, candidate.auxData1);
  CopyAuxEntry(&efi::FLASH_PART_AUX2_SPACE_GUID, token, candidate.auxData2);

  ConvertFlashPart(&candidate, &FlashDeviceRecord);
  CurrentFlashDevice = &FlashDeviceRecord;
  return efi::EFI_ERROR(ProbeFlashDevice()) ? nullptr : &candidate;
}

}  // namespace

efi::EFI_STATUS FlashIdentificationInit() {
  RegisterRuntimePointer(CurrentFlashDeviceVariable());
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS FlashIdentificationExit() {
  UnregisterRuntimePointer(CurrentFlashDeviceVariable());
  return efi::EFI_SUCCESS;
}

FlashPartDescriptor* IdentifyFlashPart() {
  if (!DatabaseReady()) return nullptr;
  tokenQuestionsLeft = FLASH_TOKEN_WALK_LIMIT - 1;
  // A platform without a part table does not know the header space at all.
  // There the remembered token's number is somebody else's data: it is
  // neither read nor written.
  efi::UINTN first = 0;
  if (efi::EFI_ERROR(partPcd->GetNextToken(&efi::FLASH_PART_HEADER_SPACE_GUID, &first))) return nullptr;

  efi::UINTN token = tokenPcd->Get32(REMEMBERED_PART_TOKEN);
  bool listed = true;
  if (token == 0) {
    token = first == GENERIC_PART_TOKEN ? NextWalkToken(first) : first;
  } else {
    // A remembered part the table no longer lists has no place to go on from.
    listed = SpaceLists(&efi::FLASH_PART_HEADER_SPACE_GUID, token);
  }

  FlashPartDescriptor* found = nullptr;
  while (token != 0) {
    found = LoadCandidate(token, listed);
    if (found != nullptr || !listed) break;
    token = NextWalkToken(token);
  }
  if (found == nullptr) {
    token = GENERIC_PART_TOKEN;
    found = LoadCandidate(token, SpaceLists(&efi::FLASH_PART_HEADER_SPACE_GUID, token));
  }

  tokenPcd->Set32(REMEMBERED_PART_TOKEN, static_cast<uint32_t>(token));
  IdentifiedFlashPart = found;
  return found;
}

FlashPartDescriptor* LoadFlashPartCandidate(efi::UINTN* TokenNumber) {
  if (TokenNumber == nullptr || partPcd == nullptr) return nullptr;  // the database is located by IdentifyFlashPart
  tokenQuestionsLeft = FLASH_TOKEN_WALK_LIMIT;
  return LoadCandidate(*TokenNumber, SpaceLists(&efi::FLASH_PART_HEADER_SPACE_GUID, *TokenNumber));
}

efi::EFI_STATUS ConvertFlashPart(const FlashPartDescriptor* Descriptor, FlashDevice* Device) {
  if (Descriptor == nullptr || Device == nullptr) return efi::EFI_INVALID_PARAMETER;

  const FlashPartHeader header = Descriptor->header;
  Device->kind = header.kind;
  Device->partId = header.partId;
  Device->partWord = header.partWord;
  Device->blockSize256 = header.blockSize256;
  Device->blockCount = header.blockCount;
  Device->fillWord = FLASH_FILL_WORD;
  __builtin_memcpy(Device->auxData1, Descriptor->auxData1, PART_AUX_SIZE);
  __builtin_memcpy(Device->auxData2, Descriptor->auxData2, PART_AUX_SIZE);

  const uint32_t size = (uint32_t{header.blockSize256} * header.blockCount) << 8;
  Device->sizeCode = SizeCode(size, 9);

  const uint8_t* entry = Descriptor->parameterArea;
  if (header.kind <= FLASH_KIND_PARALLEL_UNPROBED) {
    __builtin_memcpy(&ParallelParameters, entry + PARALLEL_ENTRY_ADDRESSES, sizeof(ParallelParameters));
    Device->parameters = &ParallelParameters;
    return efi::EFI_SUCCESS;
  }
  if (header.kind != FLASH_KIND_SPI) return efi::EFI_DEVICE_ERROR;

  SpiFlashParameters& spi = SpiParameters;
  __builtin_memcpy(spi.commandBytes, entry + SPI_ENTRY_COMMANDS, sizeof(spi.commandBytes));
  const uint8_t* flagBytes = entry + SPI_ENTRY_FLAG_BYTES;
  uint32_t flags = spi.flags & ~uint32_t{0x7FF};
  for (uint32_t bit = 0; bit < 4; ++bit) flags |= uint32_t{flagBytes[bit] & 1u} << bit;
  flags |= uint32_t{flagBytes[4] & 7u} << SPI_FLAG_ID_LENGTH_SHIFT;
  flags |= uint32_t{flagBytes[5] & 7u} << 7;
  flags |= uint32_t{flagBytes[6] & 1u} << 10;
  spi.flags = flags;
  __builtin_memcpy(spi.extraBytes, entry + SPI_ENTRY_EXTRA_BYTES, sizeof(spi.extraBytes));
  spi.deviceSize = size;
  spi.eraseBlockSize = ReadLe32(entry + SPI_ENTRY_ERASE_BLOCK_SIZE);
  spi.extraWord = ReadLe32(entry + SPI_ENTRY_EXTRA_WORD);
  Device->parameters = &spi;
  return efi::EFI_SUCCESS;
}

efi::EFI_STATUS ProbeFlashDevice() {
  FlashDevice* device = CurrentFlashDevice;
  if (device == nullptr) return efi::EFI_UNSUPPORTED;
  switch (device->kind) {
    case FLASH_KIND_PARALLEL_THREE_CYCLE:
      return ProbeThreeCycle(*static_cast<const ParallelFlashParameters*>(device->parameters), device->partId);
    case FLASH_KIND_PARALLEL_ONE_CYCLE:
      return ProbeOneCycle(*static_cast<const ParallelFlashParameters*>(device->parameters), device->partId);
    case FLASH_KIND_SPI:
      return IdentifySpiPart(device);
    default:
      return efi::EFI_UNSUPPORTED;  // kind 2 is never probed
  }
}

efi::EFI_STATUS IdentifySpiPart(FlashDevice* Device) {
  if (PostCodesEnabled()) SendPostCode(FLASH_IDENTIFY_POST_CODE);
  if (Device == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (FlashProtocol == nullptr) return efi::EFI_NOT_READY;
  auto* parameters = static_cast<SpiFlashParameters*>(Device->parameters);

  if (Device->partId != GENERIC_PART_ID) {
    const uint32_t idLength = (parameters->flags >> SPI_FLAG_ID_LENGTH_SHIFT) & SPI_FLAG_ID_LENGTH_MASK;
    uint8_t identifier[4] = {};
    if (idLength > sizeof(identifier)) return efi::EFI_UNSUPPORTED;
    // A read that failed says nothing about the part, not even that its identifier is 0.
    if (efi::EFI_ERROR(FlashProtocol->ReadJedecId(FlashProtocol, 0, idLength, identifier))) {
      return efi::EFI_UNSUPPORTED;
    }
    return ReadLe32(identifier) == Device->partId ? efi::EFI_SUCCESS : efi::EFI_UNSUPPORTED;
  }

  const efi::EFI_STATUS status = ReadSfdpParameters(parameters);
  if (efi::EFI_ERROR(status)) return status;
  // A record that cannot describe the part is no identification.
  if (parameters->eraseBlockSize == 0) return efi::EFI_UNSUPPORTED;
  // Nor one whose erase block its 16-bit count of 256-byte units cannot hold.
  if ((parameters->eraseBlockSize & 0xFF) != 0 || (parameters->eraseBlockSize >> 8) > 0xFFFF) {
    return efi::EFI_UNSUPPORTED;
  }
  const uint32_t blockCount = parameters->deviceSize / parameters->eraseBlockSize;
  // No block at all: the device is smaller than its erase block.
  if (blockCount == 0 || blockCount > 0xFFFF) return efi::EFI_UNSUPPORTED;
  Device->sizeCode = SizeCode(parameters->deviceSize, 8);
  Device->blockSize256 = static_cast<uint16_t>(parameters->eraseBlockSize >> 8);
  Device->blockCount = static_cast<uint16_t>(blockCount);
  return status;
}

efi::EFI_STATUS ReadSfdpParameters(SpiFlashParameters* Parameters) {
  if (Parameters == nullptr) return efi::EFI_INVALID_PARAMETER;
  if (FlashProtocol == nullptr) return efi::EFI_NOT_READY;
  uint8_t buffer[kSfdpHeaderBytes + 4 * kSfdpBasicTableWords] = {};
  efi::EFI_STATUS status = FlashProtocol->ReadSfdp(FlashProtocol, 0, 0, kSfdpHeaderBytes, buffer);
  if (efi::EFI_ERROR(status)) return status;
  // Without the signature or a usable basic table the entry's own values stand.
  if (ReadLe32(buffer) != kSfdpSignature) return status;
  const uint32_t tableWords = buffer[11];
  if (tableWords < 2) return status;

  const uint32_t tablePointer = uint32_t{buffer[12]} | uint32_t{buffer[13]} << 8 | uint32_t{buffer[14]} << 16;
  uint8_t* table = buffer + kSfdpHeaderBytes;
  status = FlashProtocol->ReadSfdp(FlashProtocol, 0, tablePointer, Min(tableWords, kSfdpBasicTableWords) * 4, table);
  if (efi::EFI_ERROR(status)) return status;

  Parameters->flags &= ~uint32_t{3};
  const uint8_t eraseInfo = table[0];
  if ((eraseInfo & 3) != kSfdp4kEraseSupported) return efi::EFI_UNSUPPORTED;
  const uint8_t eraseOpcode = table[1];
  if (eraseOpcode == 0xFF) return efi::EFI_UNSUPPORTED;
  Parameters->eraseBlockSize = 0x1000;
  Parameters->commandBytes[SPI_COMMAND_ERASE_4K] = eraseOpcode;

  uint32_t flags = Parameters->flags & ~(SPI_FLAG_PROGRAMS_64_OR_MORE | SPI_FLAG_NON_VOLATILE_PROTECTION);
  if (eraseInfo & 0x04) flags |= SPI_FLAG_PROGRAMS_64_OR_MORE;
  if (!(eraseInfo & 0x08)) flags |= SPI_FLAG_NON_VOLATILE_PROTECTION;
  Parameters->flags = flags;

  const uint32_t density = ReadLe32(table + 4);
  // 2^N bits: above 4 Gbit, more than the record can describe.
  if (density & kSfdpDensityInPowers) return efi::EFI_UNSUPPORTED;
  Parameters->deviceSize = (density + 1) >> 3;
  return efi::EFI_SUCCESS;
}

}  // namespace board_dxe
