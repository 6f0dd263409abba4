// Calls a module function the simulator holds a pointer to (an entry point,
// a handler, a notify function): natively for a module built for the host,
// on its emulated processor for a shipped image.
#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

#include "sim/cpu/emulated_processor.h"

namespace sim {

template <typename T>
uint64_t FirmwareWord(T value) {
  if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uintptr_t>(value);
  } else {
    return static_cast<uint64_t>(value);
  }
}

template <typename Function, typename... Arguments>
auto CallFirmware(Function function, Arguments... arguments) -> decltype(function(arguments...)) {
  using Result = decltype(function(arguments...));
  const auto address = reinterpret_cast<uintptr_t>(function);
  if (EmulatedProcessor* processor = EmulatedProcessor::Owning(address)) {
    const std::array<uint64_t, sizeof...(Arguments)> words{FirmwareWord(arguments)...};
    const uint64_t result = processor->call(address, words);
    if constexpr (std::is_void_v<Result>) {
      return;
    } else if constexpr (std::is_pointer_v<Result>) {
      return reinterpret_cast<Result>(static_cast<uintptr_t>(result));
    } else {
      return static_cast<Result>(result);
    }
  }
  return function(arguments...);
}

}  // namespace sim
