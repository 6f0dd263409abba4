/*
 * Fakes the PCD and SPI flash protocols for the flash tests, along with a simulated board and
 * builders for the bytes those protocols serve. The protocol members are plain functions, so they
 * reach the live fake through two file-level pointers that its constructor sets and its destructor
 * clears. Each fake call logs itself before it answers, which lets a test check both the reply and
 * the order of questions. FlashBoard points the module's globals at a fresh simulated core and
 * resets them when it goes away.
 */
#include "tests/dxe/flash_test_support.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "diag/post_code.h"
#include "dxe/board_dxe.h"
#include "flash/flash_identification.h"
#include "flash/spi_layer.h"
#include "platform/efi/efi_guids.h"

namespace flash_testing {

namespace {

FakePartDatabase* gDatabase = nullptr;
FakeSpiFlash* gSpiFlash = nullptr;

// Turns a call made outside a fake's lifetime into an exception that names the mistake, instead of
// a null dereference.
FakePartDatabase& Database() {
  if (gDatabase == nullptr) throw std::logic_error("a PCD member was called with no fake database");
  return *gDatabase;
}

FakeSpiFlash& SpiFlash() {
  if (gSpiFlash == nullptr) throw std::logic_error("an SPI flash member was called with no fake part");
  return *gSpiFlash;
}

PartSpace SpaceOf(const efi::EFI_GUID* guid) {
  if (guid == nullptr) return PartSpace::Other;
  if (efi::SameGuid(*guid, efi::FLASH_PART_HEADER_SPACE_GUID)) return PartSpace::Header;
  if (efi::SameGuid(*guid, efi::FLASH_PART_PARAMETER_SPACE_GUID)) return PartSpace::Parameters;
  if (efi::SameGuid(*guid, efi::FLASH_PART_AUX1_SPACE_GUID)) return PartSpace::Aux1;
  if (efi::SameGuid(*guid, efi::FLASH_PART_AUX2_SPACE_GUID)) return PartSpace::Aux2;
  return PartSpace::Other;
}

const std::vector<uint8_t>* EntryOf(FakePartDatabase& d, PartSpace space, uint64_t token) {
  // Other is the fifth enumerator, so as an index it would run past the four maps in `entries`.
  if (space == PartSpace::Other) return nullptr;
  const auto& entries = d.entries[static_cast<size_t>(space)];
  const auto it = entries.find(token);
  return it == entries.end() ? nullptr : &it->second;
}

// The tokens a space lists, in the order GetNextToken gives them.
std::vector<uint64_t> Listed(const FakePartDatabase& d, PartSpace space) {
  // The header space is walked in insertion order, while the other spaces come from a map and so
  // list their tokens ascending.
  if (space == PartSpace::Header) return d.order;
  std::vector<uint64_t> tokens;
  if (space == PartSpace::Other) return tokens;
  for (const auto& [token, bytes] : d.entries[static_cast<size_t>(space)]) tokens.push_back(token);
  return tokens;
}

// Consults the listing, not the stored bytes. A header token put in `order` without an entry
// counts as held, yet GetPtr answers null for it.
bool Lists(const FakePartDatabase& d, PartSpace space, uint64_t token) {
  const auto tokens = Listed(d, space);
  return std::find(tokens.begin(), tokens.end(), token) != tokens.end();
}

uint32_t EFIAPI FakeGet32(efi::UINTN token) {
  FakePartDatabase& d = Database();
  const bool held = token == board_dxe::REMEMBERED_PART_TOKEN;
  d.calls.push_back({PcdCall::Get32, PartSpace::Other, token, 0, held});
  return held ? d.remembered : 0;
}

efi::EFI_STATUS EFIAPI FakeSet32(efi::UINTN token, uint32_t value) {
  FakePartDatabase& d = Database();
  const bool held = token == board_dxe::REMEMBERED_PART_TOKEN;
  // The value is logged even for a token that is not held. Such a store is dropped but still
  // answers success, so only the record shows it.
  d.calls.push_back({PcdCall::Set32, PartSpace::Other, token, value, held});
  if (held) d.remembered = value;
  return efi::EFI_SUCCESS;
}

efi::UINTN EFIAPI FakeGetSize(const efi::EFI_GUID* guid, efi::UINTN token) {
  FakePartDatabase& d = Database();
  const PartSpace space = SpaceOf(guid);
  d.calls.push_back({PcdCall::GetSize, space, token, 0, Lists(d, space, token)});
  const auto* entry = EntryOf(d, space, token);
  return entry == nullptr ? 0 : entry->size();
}

efi::VOID* EFIAPI FakeGetPtr(const efi::EFI_GUID* guid, efi::UINTN token) {
  FakePartDatabase& d = Database();
  const PartSpace space = SpaceOf(guid);
  d.calls.push_back({PcdCall::GetPtr, space, token, 0, Lists(d, space, token)});
  // The caller gets the database's own bytes, not a copy, so replacing or removing the entry can
  // leave the pointer dangling. The cast is legal because the vector itself is not const.
  auto* entry = const_cast<std::vector<uint8_t>*>(EntryOf(d, space, token));
  return entry == nullptr ? nullptr : entry->data();
}

// A walk starts by handing in 0 and ends when 0 comes back: with `order` {5, 3}, 0 gives 5, 5
// gives 3 and 3 gives 0. A token listed twice makes the walk circle, because the search stops at
// its first position.
efi::EFI_STATUS EFIAPI FakeGetNextToken(const efi::EFI_GUID* guid, efi::UINTN* token) {
  FakePartDatabase& d = Database();
  const PartSpace space = SpaceOf(guid);
  const uint64_t given = *token;
  const std::vector<uint64_t> tokens = Listed(d, space);
  efi::EFI_STATUS status = efi::EFI_SUCCESS;
  uint64_t next = 0;
  const bool header = space == PartSpace::Header;
  // The quirks are tested before the plain walk, so they can also apply to the starting token 0.
  // When both name the same token, `stuckAt` wins. An unset `stuckAt` equals no token.
  if (space == PartSpace::Other || d.unknownSpaces.count(space) != 0) {
    status = efi::EFI_NOT_FOUND;
  } else if (header && d.stuckAt == given) {
    next = given;
  } else if (const auto o = d.nextOverride.find(given); header && o != d.nextOverride.end()) {
    next = o->second;
  } else if (given == 0) {
    // A known but empty space answers 0 with success, unlike an unknown one, which fails.
    next = tokens.empty() ? 0 : tokens.front();
  } else {
    const auto it = std::find(tokens.begin(), tokens.end(), given);
    if (it == tokens.end()) {
      status = efi::EFI_NOT_FOUND;
    } else {
      next = std::next(it) == tokens.end() ? 0 : *std::next(it);
    }
  }
  // A failed step is logged with all ones as its answer. `held` keeps its default of true, so walk
  // steps stay out of undefinedQuestions().
  d.calls.push_back({PcdCall::GetNextToken, space, given, status == efi::EFI_SUCCESS ? next : ~uint64_t{0}});
  if (status == efi::EFI_SUCCESS) *token = next;
  return status;
}

size_t PostCodesSoFar(const FakeSpiFlash& f) { return f.board != nullptr ? f.board->postCodes().codes().size() : 0; }

efi::EFI_STATUS EFIAPI FakeReadSfdp(efi::SPI_FLASH_ACCESS_PROTOCOL* self, uint8_t component, uint32_t address,
                                    uint32_t count, uint8_t* buffer) {
  FakeSpiFlash& f = SpiFlash();
  // Must be worked out before the push below, or this call would find itself in the record and
  // never count as the first.
  const bool first = std::none_of(f.calls.begin(), f.calls.end(), [](const SpiFlashCall& c) { return c.sfdp; });
  f.calls.push_back({true, self == &f.protocol, component, address, count, PostCodesSoFar(f)});
  const efi::EFI_STATUS status = first ? f.firstSfdpStatus : f.laterSfdpStatus;
  if (efi::EFI_ERROR(status)) return status;
  for (uint32_t i = 0; i < count; ++i) {
    // The sum is 64 bits wide so that an address near 0xFFFFFFFF runs off the end and reads 0xFF,
    // rather than wrapping round to the first SFDP bytes.
    const uint64_t at = uint64_t{address} + i;
    buffer[i] = at < f.sfdp.size() ? f.sfdp[at] : 0xFF;
  }
  return status;
}

efi::EFI_STATUS EFIAPI FakeReadJedecId(efi::SPI_FLASH_ACCESS_PROTOCOL* self, uint8_t component, uint32_t count,
                                       uint8_t* buffer) {
  FakeSpiFlash& f = SpiFlash();
  f.calls.push_back({false, self == &f.protocol, component, 0, count, PostCodesSoFar(f)});
  if (efi::EFI_ERROR(f.jedecStatus)) return f.jedecStatus;
  // Asking for more than the part sends is allowed: with two bytes in `jedecId` and a count of 3,
  // the third reads 0xFF.
  for (uint32_t i = 0; i < count; ++i) buffer[i] = i < f.jedecId.size() ? f.jedecId[i] : 0xFF;
  return efi::EFI_SUCCESS;
}

// Stores the low `width` bytes, least significant first: 0x1234 with width 2 becomes 34 12. The
// range must already exist in `bytes`, and `width` must not exceed 8, or the shift is undefined.
void PutLe(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

void ResetFlashModule() {
  using namespace board_dxe;
  FlashWindowBase = 0;
  FlashWindowSize = 0;
  SpiBar = 0;
  FlashComponentCount = 0;
  FlashWindowOffset = 0;
  FlashProtocol = nullptr;
  std::memset(FlashRegionList, 0, sizeof(FlashRegionList));
  ExitBootServicesEvent = nullptr;
  BootServicesEnded = 0;
  tokenPcd = nullptr;
  partPcd = nullptr;
  FlashPartCandidate = {};
  FlashDeviceRecord = {};
  ParallelParameters = {};
  SpiParameters = {};
  CurrentFlashDevice = nullptr;
  IdentifiedFlashPart = nullptr;
  // The one global here whose starting value is an enabled option instead of zero or null.
  POST_CODE_OPTIONS = POST_CODE_OPTION_ENABLED;
}

sim::DxeConfig BareCore() {
  sim::DxeConfig config;
  config.tokenPcdAtStart = false;
  config.efiPcdAtStart = false;
  config.spiFlashPart = nullptr;
  config.tscFrequencyTable = 2'000'000'000;
  return config;
}

FlashBoard::FlashBoard(sim::DxeConfig dxe, const sim::BoardConfig& board) : DxeBoard(board) {
  // The core comes first because the globals below are taken from it.
  core_ = std::make_unique<sim::DxeCore>(**this, std::move(dxe));
  ResetFlashModule();
  board_dxe::imageHandle = core_->imageHandle();
  board_dxe::systemTable = core_->systemTable();
  board_dxe::bootServices = core_->systemTable()->BootServices;
  board_dxe::dxeServices = core_->dxeServices();
}

// This body runs before `core_` is destroyed, so the globals are reset while the core they were
// pointed at still exists.
FlashBoard::~FlashBoard() {
  dxe_testing::ResetBoardDxe();
  ResetFlashModule();
}

std::vector<sim::DxeServiceCall> FlashBoard::callsOf(const std::string& service) const {
  std::vector<sim::DxeServiceCall> found;
  for (const sim::DxeServiceCall& c : core_->calls()) {
    if (c.service == service) found.push_back(c);
  }
  return found;
}

// The index counts calls of all services, so two results can be compared to tell which call came
// first.
int FlashBoard::indexOf(const std::string& service, const std::string& detail) const {
  const auto& calls = core_->calls();
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].service == service && calls[i].detail.find(detail) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

FakePartDatabase::FakePartDatabase() {
  // Throwing before the pointer is set leaves the first database in place, since the destructor
  // does not run for an object whose constructor threw.
  if (gDatabase != nullptr) throw std::logic_error("one fake part database at a time");
  gDatabase = this;
  tokenProtocol.Get32 = &FakeGet32;
  tokenProtocol.Set32 = &FakeSet32;
  pcdProtocol.GetSize = &FakeGetSize;
  pcdProtocol.GetPtr = &FakeGetPtr;
  pcdProtocol.GetNextToken = &FakeGetNextToken;
}

FakePartDatabase::~FakePartDatabase() { gDatabase = nullptr; }

// An entry left out is also unlisted in its space, so asking for its size gives 0 and is logged as
// not held. Adding a token twice replaces its header but lists it twice in `order`.
void FakePartDatabase::addPart(uint64_t token, std::vector<uint8_t> header,
                               std::optional<std::vector<uint8_t>> parameters, std::optional<std::vector<uint8_t>> aux1,
                               std::optional<std::vector<uint8_t>> aux2) {
  order.push_back(token);
  entries[static_cast<size_t>(PartSpace::Header)][token] = std::move(header);
  if (parameters) entries[static_cast<size_t>(PartSpace::Parameters)][token] = std::move(*parameters);
  if (aux1) entries[static_cast<size_t>(PartSpace::Aux1)][token] = std::move(*aux1);
  if (aux2) entries[static_cast<size_t>(PartSpace::Aux2)][token] = std::move(*aux2);
}

std::vector<uint64_t> FakePartDatabase::tried() const {
  std::vector<uint64_t> tokens;
  for (const PcdCall& c : calls) {
    // Fetches that answered null count too, and a token fetched twice appears twice.
    if (c.kind == PcdCall::GetPtr && c.space == PartSpace::Header) tokens.push_back(c.token);
  }
  return tokens;
}

std::vector<PcdCall> FakePartDatabase::callsOf(PcdCall::Kind kind) const {
  std::vector<PcdCall> found;
  for (const PcdCall& c : calls) {
    if (c.kind == kind) found.push_back(c);
  }
  return found;
}

std::vector<PcdCall> FakePartDatabase::undefinedQuestions() const {
  std::vector<PcdCall> found;
  for (const PcdCall& c : calls) {
    if (!c.held) found.push_back(c);
  }
  return found;
}

// Walk steps are left out, so asking for an entry's size and then its pointer counts as 2.
size_t FakePartDatabase::callsFor(PartSpace space, uint64_t token) const {
  return static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [&](const PcdCall& c) {
    return (c.kind == PcdCall::GetSize || c.kind == PcdCall::GetPtr) && c.space == space && c.token == token;
  }));
}

// The board is not owned and is read at each flash call, so it must outlive those calls. With none
// given, the recorded post-code counts stay 0.
FakeSpiFlash::FakeSpiFlash(sim::Board* board) : board(board) {
  if (gSpiFlash != nullptr) throw std::logic_error("one fake SPI flash at a time");
  gSpiFlash = this;
  protocol.ReadSfdp = &FakeReadSfdp;
  protocol.ReadJedecId = &FakeReadJedecId;
}

FakeSpiFlash::~FakeSpiFlash() { gSpiFlash = nullptr; }

// Bytes 1 to 3 stay zero, which puts `partId` at offset 4.
std::vector<uint8_t> HeaderEntry(uint8_t kind, uint32_t partId, uint32_t partWord, uint16_t blockSize256,
                                 uint16_t blockCount) {
  std::vector<uint8_t> bytes(16, 0);
  bytes[0] = kind;
  PutLe(bytes, 4, partId, 4);
  PutLe(bytes, 8, partWord, 4);
  PutLe(bytes, 12, blockSize256, 2);
  PutLe(bytes, 14, blockCount, 2);
  return bytes;
}

// The addresses sit at offsets 4, 12 and 20, packed with no padding to align them to 8 bytes.
std::vector<uint8_t> ParallelEntry(uint64_t idAddress, uint64_t commandAddress1, uint64_t commandAddress2) {
  std::vector<uint8_t> bytes(28, 0);
  PutLe(bytes, 4, idAddress, 8);
  PutLe(bytes, 12, commandAddress1, 8);
  PutLe(bytes, 20, commandAddress2, 8);
  return bytes;
}

// `flagBytes` fills offsets 16 to 22, so byte 23 stays zero, as do bytes 0 to 3 and 28 to 31.
std::vector<uint8_t> SpiEntry(const SpiEntryFields& fields) {
  std::vector<uint8_t> bytes(40, 0);
  std::copy(fields.commands.begin(), fields.commands.end(), bytes.begin() + 4);
  std::copy(fields.flagBytes.begin(), fields.flagBytes.end(), bytes.begin() + 16);
  std::copy(fields.extraBytes.begin(), fields.extraBytes.end(), bytes.begin() + 24);
  PutLe(bytes, 32, fields.eraseBlockSize, 4);
  PutLe(bytes, 36, fields.extraWord, 4);
  return bytes;
}

std::vector<uint8_t> SpiEntryWithIdLength(uint8_t idLength, uint32_t eraseBlockSize) {
  SpiEntryFields fields;
  // Lands at offset 20 of the finished entry, 16 + 4.
  fields.flagBytes[4] = idLength;
  fields.eraseBlockSize = eraseBlockSize;
  return SpiEntry(fields);
}

std::vector<uint8_t> SfdpSpace(const SfdpFields& f) {
  // The space ends with the table: the defaults give 0x30 + 4 * 9 = 84 bytes. The headers below
  // write up to byte 15, so the pointer and table together must reach at least 16 bytes.
  std::vector<uint8_t> bytes(f.tablePointer + 4u * f.tableWords, 0xFF);
  std::memcpy(bytes.data(), f.signature, 4);
  bytes[4] = 0x06;  // revision 1.6
  bytes[5] = 0x01;
  // The count is stored less one, so 0 stands for a single header.
  bytes[6] = 0x00;  // one parameter header
  bytes[7] = 0xFF;
  // The basic table's parameter header: id LSB, revision, length, pointer, id MSB.
  bytes[8] = 0x00;
  bytes[9] = 0x06;
  bytes[10] = 0x01;
  bytes[11] = f.tableWords;
  PutLe(bytes, 12, f.tablePointer, 3);
  bytes[15] = 0xFF;
  // Each filler word carries its own index, so a read from the wrong offset shows: word 3 is
  // 0xA5A50003. The real fields overwrite the filler afterwards, so this has to come first.
  for (uint32_t w = 0; w < f.tableWords; ++w) PutLe(bytes, f.tablePointer + 4 * w, 0xA5A50000u + w, 4);
  // Only the two low bytes of word 0 are replaced, and the upper two keep the filler. The length
  // checks here and below keep a short table from being written past its end.
  if (f.tableWords >= 1) {
    bytes[f.tablePointer] = f.eraseInfo;
    bytes[f.tablePointer + 1] = f.eraseOpcode;
  }
  // The density word holds the size in bits less one: 0x00FFFFFF means 0x1000000 bits, or 2 MiB.
  if (f.tableWords >= 2) PutLe(bytes, f.tablePointer + 4, f.density, 4);
  return bytes;
}

}  // namespace flash_testing
