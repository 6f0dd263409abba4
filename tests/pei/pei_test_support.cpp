/*
 * Builds the expected services-lookup accesses from the board's IDT base at call time and the
 * simulated core's services address.
 */
#include "tests/pei/pei_test_support.h"

namespace pei_testing {

using namespace expect;

std::vector<Step> ServicesLookup(sim::Board& board, const sim::PeiCore& core) {
  const uint64_t idtBase = board.cpu().idtBase;
  return {Cpu(sim::CpuOp::ReadIdtr, idtBase), MemRead32(idtBase - 4, core.servicesAddress())};
}

}  // namespace pei_testing
