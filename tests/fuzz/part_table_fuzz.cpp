// Part-table entries of the configuration database, converted into device
// records: a database of a few parts (headers, parameter and auxiliary
// entries of any length, tokens listed or not in each space) built from the
// fuzz input and walked by IdentifyFlashPart, plus ConvertFlashPart on an
// entry alone. Every entry is its own heap block of its exact size, so a
// copy that reads past one is an ASan report. Checked: no entry is asked for
// before its space lists its token, no probe touches anything but the flash
// window, and the record of the part found says what its entries say.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "diag/post_code.h"
#include "flash/flash_identification.h"
#include "flash/spi_layer.h"
#include "platform/backend/host/host_bus_port.h"
#include "platform/efi/efi_guids.h"

namespace {

using namespace board_dxe;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "part_table property failed: %s\n", what);
  abort();
}

// The order of this table is relied on elsewhere: index 0 is the header space, 1 the parameter
// space, and 2 and 3 the auxiliary spaces, which the final checks address as 2 + aux.
constexpr int kSpaces = 4;
const efi::EFI_GUID* const kSpaceGuids[kSpaces] = {
    &efi::FLASH_PART_HEADER_SPACE_GUID, &efi::FLASH_PART_PARAMETER_SPACE_GUID, &efi::FLASH_PART_AUX1_SPACE_GUID,
    &efi::FLASH_PART_AUX2_SPACE_GUID};

struct Entry {
  std::unique_ptr<uint8_t[]> bytes;  // exactly `size` bytes (one more when empty, never read)
  size_t size = 0;
};

// Holds everything the protocol callbacks answer from and record into. It is replaced as a whole
// at the start of each input, which also frees the previous entries, so pointers handed out by
// GetPtr must not be used after that.
struct Database {
  bool hasHeaderSpace = true;
  bool stuck = false;  // GetNextToken answers a token with itself
  // Kept in step with the entries map of the same space: a token is pushed here exactly when its
  // entry is stored, and no token appears twice.
  std::vector<efi::UINTN> tokens[kSpaces];  // listing order
  std::map<efi::UINTN, Entry> entries[kSpaces];
  uint32_t remembered = 0;
  bool rememberedRead = false;
  bool rememberedWritten = false;
  // The last value given to Set32. The harness takes it as the token of the part found, since the
  // descriptor is not asked for one.
  uint32_t rememberedAfter = 0;
  uint64_t nextTokenCalls = 0;
};
Database db;

// Compares GUIDs by content, so a caller may pass its own copy. The -1 for an unknown space must
// be checked before it is used as an array index, as both callers do.
int SpaceIndex(const efi::EFI_GUID* guid) {
  for (int i = 0; i < kSpaces; ++i) {
    if (memcmp(guid, kSpaceGuids[i], sizeof(efi::EFI_GUID)) == 0) return i;
  }
  return -1;
}

bool Lists(int space, efi::UINTN token) {
  const auto& t = db.tokens[space];
  return std::find(t.begin(), t.end(), token) != t.end();
}

// Whether a walk of the space reaches the token: a database that does not
// move on shows only its first token.
bool Reaches(int space, efi::UINTN token) {
  // With tokens 3 and 5 in a stuck database, the walk gets 3 for 0 and then 3 for 3 again, so 5 is
  // listed but never reached.
  return Lists(space, token) && (!db.stuck || db.tokens[space].front() == token);
}

// The module promised to ask for no entry of a token its space has not listed.
const Entry& EntryOf(const efi::EFI_GUID* guid, efi::UINTN token) {
  const int space = SpaceIndex(guid);
  if (space < 0) Fail("an entry of an unknown space was asked for");
  if (space == 0 && !db.hasHeaderSpace) Fail("an entry of a missing header space was asked for");
  if (!Lists(space, token)) Fail("an entry of a token its space does not list was asked for");
  // The Lists check above guarantees that the map holds the token, so at() does not throw here.
  return db.entries[space].at(token);
}

efi::VOID* EFIAPI GetPtr(const efi::EFI_GUID* guid, efi::UINTN token) { return EntryOf(guid, token).bytes.get(); }
efi::UINTN EFIAPI GetSize(const efi::EFI_GUID* guid, efi::UINTN token) { return EntryOf(guid, token).size; }

// Zero both starts and ends a walk: with tokens 3 and 5 the answers run 0 to 3, 3 to 5, 5 to 0. An
// empty space answers 0 at once. Calls are counted before any early return, so failed questions
// count towards the limit too.
efi::EFI_STATUS EFIAPI GetNextToken(const efi::EFI_GUID* guid, efi::UINTN* token) {
  ++db.nextTokenCalls;
  const int space = SpaceIndex(guid);
  if (space < 0) Fail("an unknown space was walked");
  if (space == 0 && !db.hasHeaderSpace) return efi::EFI_NOT_FOUND;
  const auto& t = db.tokens[space];
  if (*token == 0) {
    *token = t.empty() ? 0 : t.front();
    return efi::EFI_SUCCESS;
  }
  const auto it = std::find(t.begin(), t.end(), *token);
  if (it == t.end()) return efi::EFI_NOT_FOUND;
  // The token is left unchanged yet success is reported, so a walk that waits for 0 would not end
  // by itself; the limit on nextTokenCalls is what catches that.
  if (db.stuck) return efi::EFI_SUCCESS;
  *token = std::next(it) == t.end() ? 0 : *std::next(it);
  return efi::EFI_SUCCESS;
}

efi::UINT32 EFIAPI Get32(efi::UINTN token) {
  if (token != REMEMBERED_PART_TOKEN) Fail("a token-number entry other than the remembered part was read");
  if (!db.hasHeaderSpace) Fail("the remembered part was read on a platform without a part table");
  db.rememberedRead = true;
  return db.remembered;
}

efi::EFI_STATUS EFIAPI Set32(efi::UINTN token, efi::UINT32 value) {
  if (token != REMEMBERED_PART_TOKEN) Fail("a token-number entry other than the remembered part was written");
  if (!db.hasHeaderSpace) Fail("the remembered part was written on a platform without a part table");
  db.rememberedWritten = true;
  db.rememberedAfter = value;
  return efi::EFI_SUCCESS;
}

efi::TOKEN_PCD_PROTOCOL tokenProtocol;
efi::EFI_PCD_PROTOCOL partProtocol;

// The SPI part's answers and the parallel parts' identifier word.
std::vector<uint8_t> sfdp;
uint8_t jedec[8];
uint16_t parallelWord;

efi::EFI_STATUS EFIAPI ReadSfdp(efi::SPI_FLASH_ACCESS_PROTOCOL*, efi::UINT8, efi::UINT32 address, efi::UINT32 count,
                                efi::UINT8* buffer) {
  // The 64-bit index makes address + i a 64-bit sum, so an address near the top of the 32-bit
  // range reads 0xFF instead of wrapping round to the start of the space.
  for (uint64_t i = 0; i < count; ++i) buffer[i] = address + i < sfdp.size() ? sfdp[address + i] : 0xFF;
  return efi::EFI_SUCCESS;
}
efi::EFI_STATUS EFIAPI ReadJedecId(efi::SPI_FLASH_ACCESS_PROTOCOL*, efi::UINT8, efi::UINT32 count, efi::UINT8* buffer) {
  for (uint32_t i = 0; i < count; ++i) buffer[i] = i < sizeof(jedec) ? jedec[i] : 0xFF;
  return efi::EFI_SUCCESS;
}
efi::SPI_FLASH_ACCESS_PROTOCOL flashProtocol = {nullptr, nullptr, nullptr, nullptr, ReadSfdp, ReadJedecId};

// Parallel probes: memory accesses inside the flash window and nothing else.
uint64_t BusAccess(void*, HostAccessKind kind, uint32_t width, uint64_t address, uint64_t) {
  if (kind == kHostIoRead || kind == kHostIoWrite) Fail("identification touched an I/O port");
  // The last condition catches wrap-around: an address of 0xFFFFFFFFFFFFFFFF with width 2 sums to
  // 1, which would pass the upper bound.
  if (address < FLASH_WINDOW_BASE || address + width > FLASH_WINDOW_BASE + FLASH_WINDOW_SIZE ||
      address + width < address) {
    Fail("a probe touched memory outside the flash window");
  }
  // Each read in the window gives the same word, whatever its address and whatever was written
  // before; writes are accepted and forgotten.
  return kind == kHostMemRead ? parallelWord : 0;
}
uint64_t BusCpu(void*, HostCpuOp, uint64_t*) { return 0; }
const HostBusPort bus = {nullptr, BusAccess, BusCpu};

Entry MakeEntry(FuzzedDataProvider& data, size_t typical) {
  Entry entry;
  // Mostly the length the module expects, sometimes shorter or longer.
  const uint8_t choice = data.ConsumeIntegral<uint8_t>();
  entry.size = choice < 160 ? typical : data.ConsumeIntegralInRange<size_t>(0, typical + 24);
  // The block starts zeroed, and ConsumeBytes returns fewer bytes than asked once the input runs
  // out. A 28-byte entry with 10 bytes of input left therefore holds those 10 and then 18 zeros.
  entry.bytes = std::make_unique<uint8_t[]>(entry.size == 0 ? 1 : entry.size);
  const std::vector<uint8_t> bytes = data.ConsumeBytes<uint8_t>(entry.size);
  if (!bytes.empty()) memcpy(entry.bytes.get(), bytes.data(), bytes.size());
  return entry;
}

// The bytes a record area holds for an entry: cut to the area, zero after.
std::vector<uint8_t> Area(const Entry& entry, size_t areaSize) {
  // The vector starts zeroed and the copy takes the smaller length: a 20-byte entry in a 32-byte
  // area leaves 12 zeros, and a 40-byte one loses its last 8 bytes.
  std::vector<uint8_t> area(areaSize);
  memcpy(area.data(), entry.bytes.get(), std::min(entry.size, areaSize));
  return area;
}

// Feeds ConvertFlashPart a raw header, so the kind can be any byte, including ones a database walk
// would not bring to conversion. The parameter area is sized by that kind, and an unknown kind
// gets a single byte, so reading a full area for it would be reported.
void CheckConversionAlone(FuzzedDataProvider& data) {
  FlashPartDescriptor descriptor{};
  const std::vector<uint8_t> header = data.ConsumeBytes<uint8_t>(PART_HEADER_SIZE);
  if (!header.empty()) memcpy(&descriptor.header, header.data(), header.size());
  const uint8_t kind = descriptor.header.kind;
  const size_t areaSize = kind <= FLASH_KIND_PARALLEL_UNPROBED ? PARALLEL_PARAMETER_AREA_SIZE
                          : kind == FLASH_KIND_SPI             ? SPI_PARAMETER_AREA_SIZE
                                                               : 1;
  auto area = std::make_unique<uint8_t[]>(areaSize);
  const std::vector<uint8_t> areaBytes = data.ConsumeBytes<uint8_t>(areaSize);
  if (!areaBytes.empty()) memcpy(area.get(), areaBytes.data(), areaBytes.size());
  descriptor.parameterArea = area.get();
  FlashDevice device{};
  const efi::EFI_STATUS status = ConvertFlashPart(&descriptor, &device);
  if (kind > FLASH_KIND_SPI) {
    if (status != efi::EFI_DEVICE_ERROR) Fail("an unknown kind converted");
    return;
  }
  if (status != efi::EFI_SUCCESS) Fail("a known kind did not convert");
  if (device.kind != kind || device.partId != descriptor.header.partId ||
      device.blockSize256 != descriptor.header.blockSize256 || device.blockCount != descriptor.header.blockCount) {
    Fail("the record does not carry the header");
  }
  if (kind == FLASH_KIND_SPI) {
    // A converted record does not own its parameters: it points at one of two shared globals,
    // chosen by kind, and the next conversion of the same kind overwrites them.
    if (device.parameters != &SpiParameters) Fail("an SPI record points elsewhere");
    if (memcmp(SpiParameters.commandBytes, area.get() + SPI_ENTRY_COMMANDS, 12) != 0) Fail("SPI commands differ");
  } else {
    if (device.parameters != &ParallelParameters) Fail("a parallel record points elsewhere");
    if (memcmp(&ParallelParameters, area.get() + PARALLEL_ENTRY_ADDRESSES, sizeof(ParallelFlashParameters)) != 0) {
      Fail("parallel addresses differ");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider data(input, size);
  POST_CODE_OPTIONS = 0;
  BoardHostAttach(&bus);
  tokenProtocol = {};
  tokenProtocol.Get32 = Get32;
  tokenProtocol.Set32 = Set32;
  partProtocol = {};
  partProtocol.GetPtr = GetPtr;
  partProtocol.GetSize = GetSize;
  partProtocol.GetNextToken = GetNextToken;
  tokenPcd = &tokenProtocol;
  partPcd = &partProtocol;
  // Module globals outlive an input, so this is cleared to keep a pointer from an earlier run from
  // satisfying the check on the record found.
  CurrentFlashDevice = nullptr;

  db = Database{};
  const uint8_t mode = data.ConsumeIntegral<uint8_t>();
  // The mode byte splits into independent choices: a zero low nibble removes the header space,
  // bits 4 and 5 both set make the walk stick, and bit 6 removes the flash protocol. For example,
  // 0x31 gives a stuck database with headers and protocol, and 0x70 has neither.
  db.hasHeaderSpace = (mode & 0x0F) != 0;
  db.stuck = (mode & 0x30) == 0x30;
  FlashProtocol = (mode & 0x40) ? nullptr : &flashProtocol;
  parallelWord = data.ConsumeIntegral<uint16_t>();
  const std::vector<uint8_t> id = data.ConsumeBytes<uint8_t>(sizeof(jedec));
  // The array is a global and the input may supply fewer than 8 bytes, so stale bytes of the
  // previous input have to go first.
  memset(jedec, 0, sizeof(jedec));
  if (!id.empty()) memcpy(jedec, id.data(), id.size());

  const size_t parts = data.ConsumeIntegralInRange<size_t>(0, 5);
  for (size_t p = 0; p < parts; ++p) {
    const uint8_t which = data.ConsumeIntegral<uint8_t>();
    // Values from 224 up give the generic token, the rest 1 to 8. Both 2 and 10 give 3, so parts
    // can collide on a token.
    const efi::UINTN token = which >= 224 ? GENERIC_PART_TOKEN : 1 + which % 8;
    // Bits 0 and 1 leave out the header and parameters when set, while bits 2 and 3 add the
    // auxiliary entries when set; bit 7 picks the usual parameter length. So 0x84 gives header,
    // SPI-sized parameters and the first auxiliary entry.
    const uint8_t listed = data.ConsumeIntegral<uint8_t>();
    const size_t typical[kSpaces] = {PART_HEADER_SIZE, (listed & 0x80) ? SPI_PARAMETER_AREA_SIZE : 28,
                                     PART_AUX_SIZE, PART_AUX_SIZE};
    for (int space = 0; space < kSpaces; ++space) {
      // Header and parameters are mostly there; auxiliary entries less often.
      const bool there = space < 2 ? (listed >> space & 1) == 0 : (listed >> space & 1) != 0;
      // On a repeated token the first entry stays, and a later part only fills spaces still
      // lacking one. A duplicate in the listing would make GetNextToken circle, because it looks
      // up the first match.
      if (!there || db.entries[space].count(token) != 0) continue;
      db.tokens[space].push_back(token);
      db.entries[space][token] = MakeEntry(data, typical[space]);
    }
  }
  // The remembered value need not name a listed part, so identification also meets a stale one.
  db.remembered = data.ConsumeBool() ? 0 : data.ConsumeIntegralInRange<uint32_t>(0, 9);
  const size_t sfdpSize = data.ConsumeIntegralInRange<size_t>(0, 128);
  sfdp = data.ConsumeBytes<uint8_t>(sfdpSize);

  // The callbacks above run inside this call and abort on a forbidden request, so the checks below
  // only cover what is left afterwards.
  FlashPartDescriptor* found = IdentifyFlashPart();

  if (db.nextTokenCalls > FLASH_TOKEN_WALK_LIMIT) Fail("the walk asked more questions than its limit");
  if (!db.hasHeaderSpace) {
    if (found != nullptr) Fail("a part was found without a part table");
  } else {
    if (!db.rememberedRead || !db.rememberedWritten) Fail("the remembered part was not read and stored");
  }
  if (found != nullptr) {
    if (found != &FlashPartCandidate || CurrentFlashDevice != &FlashDeviceRecord) Fail("found the wrong record");
    const efi::UINTN token = db.rememberedAfter;
    // This also guards the at() calls below, which would throw on a token without an entry.
    if (!Lists(0, token) || !Lists(1, token)) Fail("the part found is not listed");
    const std::vector<uint8_t> header = Area(db.entries[0].at(token), PART_HEADER_SIZE);
    if (memcmp(&found->header, header.data(), PART_HEADER_SIZE) != 0) Fail("the header is not the entry's");
    const uint8_t kind = found->header.kind;
    if (kind > FLASH_KIND_SPI || kind == FLASH_KIND_PARALLEL_UNPROBED) Fail("a kind that is never probed was found");
    const FlashDevice& device = FlashDeviceRecord;
    if (device.kind != kind || device.partId != found->header.partId) Fail("the record is not the header's");
    for (int aux = 0; aux < 2; ++aux) {
      // Reaches is used rather than Lists because an auxiliary entry hidden behind a stuck first
      // token cannot be found; the field must then be all zeros, as when there is no entry.
      const std::vector<uint8_t> expected = Reaches(2 + aux, token) ? Area(db.entries[2 + aux].at(token), PART_AUX_SIZE)
                                                                  : std::vector<uint8_t>(PART_AUX_SIZE);
      if (memcmp(aux == 0 ? device.auxData1 : device.auxData2, expected.data(), PART_AUX_SIZE) != 0) {
        Fail("an auxiliary field is not its entry");
      }
    }
    if (kind != FLASH_KIND_SPI) {
      const std::vector<uint8_t> area = Area(db.entries[1].at(token), PARALLEL_PARAMETER_AREA_SIZE);
      if (memcmp(&ParallelParameters, area.data() + PARALLEL_ENTRY_ADDRESSES, sizeof(ParallelFlashParameters)) != 0) {
        Fail("the parallel addresses are not the entry's");
      }
    } else if (FlashProtocol == nullptr) {
      Fail("an SPI part was identified without the flash protocol");
    }
  }

  // This has to stay after the checks above: a parallel conversion overwrites ParallelParameters,
  // which they compare with the entry of the part found. It works on whatever input is left, and
  // on zeros once that is used up.
  CheckConversionAlone(data);
  BoardHostAttach(nullptr);
  return 0;
}
