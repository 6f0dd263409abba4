// The platform configuration database the simulated DXE core serves through
// its two PCD protocols:
//  - 32-bit values reached by token number alone (the token-number protocol's
//    Get32/Set32);
//  - token spaces, each a GUID with entries of bytes, which the PCD protocol
//    sizes, points at and walks (GetSize, GetPtr, GetNextToken). A space lists
//    its tokens in the order they were added, not sorted.
// A life keeps one database from boot to boot and hands it to each boot's
// core, so that a value set in one boot is read in the next.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/efi_types.h"

namespace sim {

class PcdDatabase {
 public:
  // ---- Token-number values ----
  // Adds the token or overwrites its value.
  void setValue32(uint64_t token, uint32_t value) { values32_[token] = value; }
  std::optional<uint32_t> value32(uint64_t token) const;

  // ---- Token spaces ----
  // A space with no entries (adding an entry creates its space, too).
  void addSpace(const efi::EFI_GUID& space);
  // Appends the token to its space, or replaces the bytes of a token already
  // there (keeping its place). The bytes of an entry stay where they are
  // until the entry is replaced, so pointers handed out stay valid.
  void setEntry(const efi::EFI_GUID& space, uint64_t token, std::vector<uint8_t> bytes);
  // The entry's bytes, or nullptr when the space has no such token.
  const std::vector<uint8_t>* entry(const efi::EFI_GUID& space, uint64_t token) const;
  bool hasSpace(const efi::EFI_GUID& space) const { return findSpace(space) != nullptr; }
  // The space's tokens in database order; empty for an unknown space.
  std::vector<uint64_t> tokens(const efi::EFI_GUID& space) const;

 private:
  struct Entry {
    uint64_t token;
    std::vector<uint8_t> bytes;
  };
  struct Space {
    efi::EFI_GUID guid;
    std::vector<Entry> entries;  // moving an Entry keeps its bytes where they are
  };
  const Space* findSpace(const efi::EFI_GUID& guid) const;
  Space& spaceFor(const efi::EFI_GUID& guid);

  std::map<uint64_t, uint32_t> values32_;
  std::vector<Space> spaces_;
};

// How the core's records name a token space: "part header", "part
// parameters", "part aux1", "part aux2" for the flash part table, else the GUID.
std::string PcdSpaceName(const efi::EFI_GUID& space);

}  // namespace sim
