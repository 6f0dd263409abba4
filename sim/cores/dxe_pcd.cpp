#include "sim/cores/dxe_pcd.h"

#include <algorithm>

#include "platform/efi/efi_guids.h"
#include "sim/cores/dxe_core_impl.h"
#include "sim/cores/pei_core.h"

namespace sim {

// ---- The database ----

std::optional<uint32_t> PcdDatabase::value32(uint64_t token) const {
  const auto it = values32_.find(token);
  if (it == values32_.end()) return std::nullopt;
  return it->second;
}

void PcdDatabase::addSpace(const efi::EFI_GUID& space) { spaceFor(space); }

void PcdDatabase::setEntry(const efi::EFI_GUID& space, uint64_t token, std::vector<uint8_t> bytes) {
  bytes.reserve(1);  // an empty entry still has an address to hand out
  auto& entries = spaceFor(space).entries;
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.token == token; });
  if (it != entries.end()) {
    it->bytes = std::move(bytes);
  } else {
    entries.push_back({token, std::move(bytes)});
  }
}

const std::vector<uint8_t>* PcdDatabase::entry(const efi::EFI_GUID& space, uint64_t token) const {
  const Space* found = findSpace(space);
  if (found == nullptr) return nullptr;
  for (const Entry& e : found->entries) {
    if (e.token == token) return &e.bytes;
  }
  return nullptr;
}

std::vector<uint64_t> PcdDatabase::tokens(const efi::EFI_GUID& space) const {
  std::vector<uint64_t> result;
  if (const Space* found = findSpace(space)) {
    for (const Entry& e : found->entries) result.push_back(e.token);
  }
  return result;
}

const PcdDatabase::Space* PcdDatabase::findSpace(const efi::EFI_GUID& guid) const {
  for (const Space& space : spaces_) {
    if (efi::SameGuid(space.guid, guid)) return &space;
  }
  return nullptr;
}

PcdDatabase::Space& PcdDatabase::spaceFor(const efi::EFI_GUID& guid) {
  for (Space& space : spaces_) {
    if (efi::SameGuid(space.guid, guid)) return space;
  }
  spaces_.push_back({guid, {}});
  return spaces_.back();
}

std::string PcdSpaceName(const efi::EFI_GUID& space) {
  static const std::pair<const efi::EFI_GUID*, const char*> kNames[] = {
      {&efi::FLASH_PART_HEADER_SPACE_GUID, "part header"},
      {&efi::FLASH_PART_PARAMETER_SPACE_GUID, "part parameters"},
      {&efi::FLASH_PART_AUX1_SPACE_GUID, "part aux1"},
      {&efi::FLASH_PART_AUX2_SPACE_GUID, "part aux2"},
  };
  for (const auto& [known, name] : kNames) {
    if (efi::SameGuid(*known, space)) return name;
  }
  return FormatGuid(space);
}

// ---- The protocols ----

namespace {

using efi::EFI_STATUS;
using efi::UINTN;

// clang-format off
// The members in order; nullptr marks one the core provides.
constexpr std::array<const char*, 18> kTokenPcdMembers = {
    "TokenPcd.SetSku", "TokenPcd.Get8", "TokenPcd.Get16", nullptr, "TokenPcd.Get64", "TokenPcd.GetPtr",
    "TokenPcd.GetBool", "TokenPcd.GetSize", "TokenPcd.Get8Ex", "TokenPcd.Get16Ex", "TokenPcd.Get32Ex",
    "TokenPcd.Get64Ex", "TokenPcd.GetPtrEx", "TokenPcd.GetBoolEx", "TokenPcd.GetSizeEx", "TokenPcd.Set8",
    "TokenPcd.Set16", nullptr};
constexpr std::array<const char*, 17> kPcdMembers = {
    "Pcd.SetSku", "Pcd.Get8", "Pcd.Get16", "Pcd.Get32", "Pcd.Get64", nullptr, "Pcd.GetBool", nullptr, "Pcd.Set8",
    "Pcd.Set16", "Pcd.Set32", "Pcd.Set64", "Pcd.SetPtr", "Pcd.SetBool", "Pcd.CallbackOnSet", "Pcd.CancelCallback",
    nullptr};
// clang-format on

static_assert(sizeof(efi::TOKEN_PCD_PROTOCOL) == kTokenPcdMembers.size() * sizeof(void*));
static_assert(sizeof(efi::EFI_PCD_PROTOCOL) == kPcdMembers.size() * sizeof(void*));

std::string Hex(uint64_t value) { return fmt::format("0x{:X}", value); }

// A value of no meaning, the same in every run.
constexpr uint32_t kGarbage32 = 0xA5C3E1F7;
constexpr size_t kGarbageSize = 0x5A5A;

// Bytes of no meaning, more than any entry holds, for GetPtr to point at.
const uint8_t* GarbageBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kGarbageSize);
    uint32_t x = kGarbage32;
    for (uint8_t& byte : b) {
      x = x * 1103515245u + 12345u;
      byte = static_cast<uint8_t>(x >> 24);
    }
    return b;
  }();
  return bytes.data();
}

// A getter or setter asked about a token the database does not hold: the
// standard defines no answer, so the driver asked for something the platform
// may lack. Recorded as a defect; hangs when the board says so, else the
// caller gets `Zero` or `Garbage` of what the mode chooses.
template <typename Answer>
Answer Undefined(DxeCore::Impl& c, const char* service, const std::string& what, Answer zero, Answer garbage) {
  c.defect(DxeDefect::UnknownPcdToken, fmt::format("{} of {}", service, what));
  switch (c.config().pcdUndefinedAnswer) {
    case PcdUndefinedAnswer::Hang:
      c.hang(service, what + ": not held by the database");
    case PcdUndefinedAnswer::Garbage:
      c.record(service, what + ": not held, answered garbage", efi::EFI_NOT_FOUND);
      return garbage;
    case PcdUndefinedAnswer::Zero:
      break;
  }
  c.record(service, what + ": not held, answered 0", efi::EFI_NOT_FOUND);
  return zero;
}

uint32_t EFIAPI TokenGet32(UINTN token) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "TokenPcd.Get32";
  if (c.refusedAfterExit(kService)) return 0;
  const std::optional<uint32_t> value = c.pcdDatabase->value32(token);
  if (!value) return Undefined<uint32_t>(c, kService, fmt::format("token {}", token), 0, kGarbage32);
  c.record(kService, fmt::format("token {} -> {}", token, Hex(*value)), efi::EFI_SUCCESS);
  return *value;
}

EFI_STATUS EFIAPI TokenSet32(UINTN token, uint32_t value) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "TokenPcd.Set32";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (!c.pcdDatabase->value32(token)) {
    // Garbage: success claimed, nothing stored.
    return Undefined<EFI_STATUS>(c, kService, fmt::format("token {}", token), efi::EFI_NOT_FOUND, efi::EFI_SUCCESS);
  }
  c.pcdDatabase->setValue32(token, value);
  c.record(kService, fmt::format("token {} <- {}", token, Hex(value)), efi::EFI_SUCCESS);
  return efi::EFI_SUCCESS;
}

UINTN EFIAPI GetSize(const efi::EFI_GUID* space, UINTN token) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "Pcd.GetSize";
  if (c.refusedAfterExit(kService)) return 0;
  if (space == nullptr) {
    c.record(kService, "NULL GUID", efi::EFI_INVALID_PARAMETER);
    return 0;
  }
  const std::string what = fmt::format("{} {}", PcdSpaceName(*space), Hex(token));
  const std::vector<uint8_t>* entry = c.pcdDatabase->entry(*space, token);
  if (entry == nullptr) return Undefined<UINTN>(c, kService, what, 0, kGarbageSize);
  c.record(kService, fmt::format("{} -> {}", what, entry->size()), efi::EFI_SUCCESS);
  return entry->size();
}

void* EFIAPI GetPtr(const efi::EFI_GUID* space, UINTN token) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "Pcd.GetPtr";
  if (c.refusedAfterExit(kService)) return nullptr;
  if (space == nullptr) {
    c.record(kService, "NULL GUID", efi::EFI_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string what = fmt::format("{} {}", PcdSpaceName(*space), Hex(token));
  const std::vector<uint8_t>* entry = c.pcdDatabase->entry(*space, token);
  if (entry == nullptr) {
    return Undefined<void*>(c, kService, what, nullptr, const_cast<uint8_t*>(GarbageBytes()));
  }
  c.record(kService, fmt::format("{} -> {} bytes", what, entry->size()), efi::EFI_SUCCESS);
  // The driver reads the entry through this pointer; the database never writes through it.
  return const_cast<uint8_t*>(entry->data());
}

// A space the database does not know, or a token it does not list, is an
// error with a defined answer: EFI_NOT_FOUND, the token left as it was.
EFI_STATUS EFIAPI GetNextToken(const efi::EFI_GUID* space, UINTN* token) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "Pcd.GetNextToken";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (space == nullptr || token == nullptr) {
    c.record(kService, space == nullptr ? "NULL GUID" : "NULL token", efi::EFI_INVALID_PARAMETER);
    return efi::EFI_INVALID_PARAMETER;
  }
  const std::string name = PcdSpaceName(*space);
  if (!c.pcdDatabase->hasSpace(*space)) {
    c.record(kService, fmt::format("{} {}: no such token space", name, Hex(*token)), efi::EFI_NOT_FOUND);
    return efi::EFI_NOT_FOUND;
  }
  const std::vector<uint64_t> tokens = c.pcdDatabase->tokens(*space);
  // 0 starts the walk, and the last token ends it with 0.
  UINTN next = 0;
  if (*token == 0) {
    next = tokens.empty() ? 0 : tokens.front();
  } else {
    const auto it = std::find(tokens.begin(), tokens.end(), *token);
    if (it == tokens.end()) {
      c.record(kService, fmt::format("{} {}: not in the space", name, Hex(*token)), efi::EFI_NOT_FOUND);
      return efi::EFI_NOT_FOUND;
    }
    next = std::next(it) == tokens.end() ? 0 : *std::next(it);
  }
  c.record(kService, fmt::format("{} {} -> {}", name, Hex(*token), Hex(next)), efi::EFI_SUCCESS);
  *token = next;
  return efi::EFI_SUCCESS;
}

}  // namespace

void WirePcdProtocols(DxeCore::Impl& c) {
  c.tokenPcd.Get32 = &TokenGet32;
  c.tokenPcd.Set32 = &TokenSet32;
  FillUnprovidedMembers<kTokenPcdMembers>(c.tokenPcd);
  c.pcd.GetPtr = &GetPtr;
  c.pcd.GetSize = &GetSize;
  c.pcd.GetNextToken = &GetNextToken;
  FillUnprovidedMembers<kPcdMembers>(c.pcd);
}

}  // namespace sim
