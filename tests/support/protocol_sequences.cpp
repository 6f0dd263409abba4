/*
 * Spells out the CMOS and EC port protocols as expected steps and counts logged accesses.
 */
#include "tests/support/protocol_sequences.h"

namespace expect {

std::vector<Step> CmosRead(uint8_t index, std::optional<uint8_t> value) {
  // Bit 7 is set on the index whether or not the caller did: 0x76 and 0xF6 both write 0xF6. The
  // last step puts index 0 back.
  return {IoWrite8(0x72, index | 0x80), IoWrite8(0xED, 0), IoRead8(0x73, value), IoWrite8(0xED, 0), IoWrite8(0x72, 0)};
}

std::vector<Step> CmosWrite(uint8_t index, uint8_t value) {
  return {IoWrite8(0x72, index | 0x80), IoWrite8(0xED, 0), IoWrite8(0x73, value), IoWrite8(0xED, 0), IoWrite8(0x72, 0)};
}

std::vector<Step> EcPoll(std::optional<uint8_t> status) { return {IoWrite8(0xED, 0), IoRead8(0x25D, status)}; }

std::vector<Step> EcSend(uint8_t command, std::initializer_list<uint8_t> data) {
  // Each byte sent, the command included, gets a poll of its own: two data bytes make nine steps.
  std::vector<Step> steps = Concat({EcPoll(), {IoWrite8(0x25D, command)}});
  for (uint8_t byte : data) steps = Concat({steps, EcPoll(), {IoWrite8(0x25C, byte)}});
  return steps;
}

size_t CountAccesses(const std::vector<sim::Access>& log, sim::AccessKind kind, uint64_t address) {
  size_t n = 0;
  sim::ForEachAccess(log, [&](const sim::Access& a, bool) { n += (a.kind == kind && a.address == address) ? 1 : 0; });
  return n;
}

}  // namespace expect
