// What an expect step of a scenario compares: the board's state at that
// point of the life.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/efi/system_table.h"
#include "sim/life/scenario.h"

namespace sim {

// The TSC frequency a configuration table publishes, if one does.
std::optional<uint64_t> PublishedTscFrequency(const efi::EFI_SYSTEM_TABLE& table);

bool Compare(uint64_t found, Comparison comparison, uint64_t expected);
const char* ComparisonText(Comparison comparison);

}  // namespace sim
