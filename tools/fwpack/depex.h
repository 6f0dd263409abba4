// Dependency expressions: when a core may start a module.
#pragma once

#include <span>

#include "tools/fwpack/bytes.h"

namespace fwpack {

enum class DepexOpcode : uint8_t {
  Push = 0x02,
  And = 0x03,
  True = 0x06,
  End = 0x08,
};

// TRUE END when `protocols` is empty; otherwise every protocol pushed, the
// pushes joined by AND, then END.
Bytes DepexAllOf(std::span<const efi::EFI_GUID> protocols);

}  // namespace fwpack
