// Expected-access tables: a test lists the accesses it expects, in order, and
// gets a side-by-side listing of expected and actual on a mismatch.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sim/access_log.h"

namespace expect {

struct Step {
  sim::AccessKind kind;
  uint8_t width;
  uint64_t address;
  std::optional<uint64_t> value;  // unchecked when empty
};

inline Step IoRead8(uint16_t port, std::optional<uint8_t> value = std::nullopt) {
  return {sim::AccessKind::IoRead, 1, port, value};
}
inline Step IoWrite8(uint16_t port, uint8_t value) { return {sim::AccessKind::IoWrite, 1, port, value}; }
inline Step IoWrite16(uint16_t port, uint16_t value) { return {sim::AccessKind::IoWrite, 2, port, value}; }
inline Step MemRead(uint8_t width, uint64_t address, std::optional<uint64_t> value = std::nullopt) {
  return {sim::AccessKind::MemRead, width, address, value};
}
inline Step MemWrite(uint8_t width, uint64_t address, uint64_t value) {
  return {sim::AccessKind::MemWrite, width, address, value};
}
inline Step MemRead32(uint64_t address, std::optional<uint64_t> value = std::nullopt) {
  return MemRead(4, address, value);
}
inline Step MemWrite32(uint64_t address, uint32_t value) { return MemWrite(4, address, value); }
inline Step Cpu(sim::CpuOp op, std::optional<uint64_t> value = std::nullopt) {
  return {sim::AccessKind::Cpu, 0, static_cast<uint64_t>(op), value};
}

// Appends the steps of several tables into one.
std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts);

// Repeat entries in the log (fast-forwarded waits) are compared as the
// accesses they stand for; a TSC read among those matches any value.
::testing::AssertionResult Matches(const std::vector<sim::Access>& logged, const std::vector<Step>& expected);

// The log with its Repeat entries unrolled into the accesses they stand for.
std::vector<sim::Access> Unrolled(const std::vector<sim::Access>& logged);

}  // namespace expect
