// The board's three modules as firmware files: names, file GUIDs, types and
// what each needs before its core may start it.
#pragma once

#include <string_view>
#include <vector>

#include "tools/fwpack/ffs_file.h"

namespace fwpack {

struct ModuleEntry {
  std::string_view name;
  efi::EFI_GUID fileGuid;
  FileType fileType;
  SectionType depexSection;
  // Protocols that must all be installed first; none means it may start at once.
  std::vector<efi::EFI_GUID> requiredProtocols;
  // Runs from flash where it lies: rebased there, the file pinned.
  bool executesInPlace;
};

// BoardPei, BoardSmm, BoardDxe, in the order they lie in the volume.
const std::vector<ModuleEntry>& BoardModules();

}  // namespace fwpack
