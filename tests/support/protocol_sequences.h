// The access sequences of the board's two port protocols, as expected-access
// steps: upper-bank CMOS byte accesses and EC mailbox commands.
#pragma once

#include <optional>

#include "tests/support/access_expect.h"

namespace expect {

// One five-access CMOS byte read or write.
std::vector<Step> CmosRead(uint8_t index, std::optional<uint8_t> value = std::nullopt);
std::vector<Step> CmosWrite(uint8_t index, uint8_t value);

// One EC status poll (delay write, status read) that finds the given status.
std::vector<Step> EcPoll(std::optional<uint8_t> status = 0);
// A command and its data bytes, each after one poll that finds the EC ready
// (an EC without latency).
std::vector<Step> EcSend(uint8_t command, std::initializer_list<uint8_t> data);

// Counts the accesses that Repeat entries stand for, too.
size_t CountAccesses(const std::vector<sim::Access>& log, sim::AccessKind kind, uint64_t address);

}  // namespace expect
