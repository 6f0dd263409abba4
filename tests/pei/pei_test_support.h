// What the BoardPei tests share: the services lookup through the simulated PEI
// core's IDT, and the access sequences of the CMOS and EC protocols.
#pragma once

#include <optional>
#include <vector>

#include "sim/board.h"
#include "sim/cores/pei_core.h"
#include "tests/support/access_expect.h"

namespace pei_testing {

// The two accesses of GetPeiServicesPointer: the IDTR, then the word below the IDT.
std::vector<expect::Step> ServicesLookup(sim::Board& board, const sim::PeiCore& core);

// One upper-bank CMOS byte access.
std::vector<expect::Step> CmosRead(uint8_t index, std::optional<uint8_t> value = std::nullopt);
std::vector<expect::Step> CmosWrite(uint8_t index, uint8_t value);

// An EC command that finds the EC ready at every poll (an EC without latency).
std::vector<expect::Step> EcSend(uint8_t command, std::initializer_list<uint8_t> data);

size_t CountAccesses(const std::vector<sim::Access>& log, sim::AccessKind kind, uint64_t address);

}  // namespace pei_testing
