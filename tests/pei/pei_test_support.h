// What the BoardPei tests share: the services lookup through the simulated PEI
// core's IDT, and the access sequences of the CMOS and EC protocols.
#pragma once

#include <optional>
#include <vector>

#include "sim/board.h"
#include "sim/cores/pei_core.h"
#include "tests/support/access_expect.h"
#include "tests/support/protocol_sequences.h"

namespace pei_testing {

// The two accesses of GetPeiServicesPointer: the IDTR, then the word below the IDT.
std::vector<expect::Step> ServicesLookup(sim::Board& board, const sim::PeiCore& core);

using expect::CmosRead;
using expect::CmosWrite;
using expect::CountAccesses;
using expect::EcSend;

}  // namespace pei_testing
