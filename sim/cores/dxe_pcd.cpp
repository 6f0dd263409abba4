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

// The real driver has no answer for a token it does not hold: the firmware asked for something the platform lacks.
void UnknownToken(DxeCore::Impl& c, const char* service, UINTN token) {
  c.defect(DxeDefect::UnknownPcdToken, fmt::format("{} of token {}", service, token));
  c.record(service, fmt::format("token {}: no such token", token), efi::EFI_NOT_FOUND);
}

uint32_t EFIAPI TokenGet32(UINTN token) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "TokenPcd.Get32";
  if (c.refusedAfterExit(kService)) return 0;
  const std::optional<uint32_t> value = c.pcdDatabase->value32(token);
  if (!value) {
    UnknownToken(c, kService, token);
    return 0;
  }
  c.record(kService, fmt::format("token {} -> {}", token, Hex(*value)), efi::EFI_SUCCESS);
  return *value;
}

EFI_STATUS EFIAPI TokenSet32(UINTN token, uint32_t value) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "TokenPcd.Set32";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (!c.pcdDatabase->value32(token)) {
    UnknownToken(c, kService, token);
    return efi::EFI_NOT_FOUND;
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
  if (entry == nullptr) {
    c.record(kService, what + " -> 0, no entry", efi::EFI_NOT_FOUND);
    return 0;
  }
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
    c.record(kService, what + " -> NULL, no entry", efi::EFI_NOT_FOUND);
    return nullptr;
  }
  c.record(kService, fmt::format("{} -> {} bytes", what, entry->size()), efi::EFI_SUCCESS);
  // The driver reads the entry through this pointer; the database never writes through it.
  return const_cast<uint8_t*>(entry->data());
}

EFI_STATUS EFIAPI GetNextToken(const efi::EFI_GUID* space, UINTN* token) {
  DxeCore::Impl& c = ServedDxeCore();
  constexpr const char* kService = "Pcd.GetNextToken";
  if (c.refusedAfterExit(kService)) return efi::EFI_UNSUPPORTED;
  if (space == nullptr || token == nullptr) {
    c.record(kService, space == nullptr ? "NULL GUID" : "NULL token", efi::EFI_INVALID_PARAMETER);
    return efi::EFI_INVALID_PARAMETER;
  }
  const std::string name = PcdSpaceName(*space);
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
