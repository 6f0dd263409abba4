/*
 * Compares a logged access sequence with an expected table and renders the outcome for a test. The
 * log first passes through sim::ForEachAccess, so a repeat entry takes part as the single accesses
 * it stands for, and a parallel flag records which of them are such copies. StepMatches then
 * decides each pair by position. At the first difference the comparison stops, and Describe and
 * sim::FormatAccess supply the two columns of the failure listing.
 */
#include "tests/support/access_expect.h"

#include <fmt/format.h>

#include <algorithm>

namespace expect {

namespace {

// A TSC read that a Repeat entry stands for has no value of its own.
bool StepMatches(const Step& step, const sim::Access& access, bool standIn) {
  const bool valueKnown =
      !(standIn && access.kind == sim::AccessKind::Cpu && access.address == static_cast<uint64_t>(sim::CpuOp::ReadTsc));
  return step.kind == access.kind && step.width == access.width && step.address == access.address &&
         (!step.value || !valueKnown || *step.value == access.value);
}

std::string Describe(const Step& step) {
  sim::Access shown{0, step.address, step.value.value_or(0), 0, step.kind, step.width};
  std::string text = sim::FormatAccess(shown);
  if (!step.value) {
    // A step without a value was formatted with a placeholder 0, so the text is cut at its last
    // value marker: a processor entry loses the part from "->" on, and another kind ends in "= *".
    const size_t equals = text.rfind(step.kind == sim::AccessKind::Cpu ? "->" : "=");
    if (equals != std::string::npos) text = text.substr(0, equals) + (step.kind == sim::AccessKind::Cpu ? "" : "= *");
  }
  return text;
}

}  // namespace

std::vector<Step> Concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::vector<sim::Access> Unrolled(const std::vector<sim::Access>& logged) {
  std::vector<sim::Access> all;
  sim::ForEachAccess(logged, [&](const sim::Access& access, bool) { all.push_back(access); });
  return all;
}

::testing::AssertionResult Matches(const std::vector<sim::Access>& logged, const std::vector<Step>& expected) {
  // A fast-forwarded wait is compared as the accesses it stands for.
  std::vector<sim::Access> actual;
  std::vector<bool> standIn;
  sim::ForEachAccess(logged, [&](const sim::Access& access, bool copy) {
    actual.push_back(access);
    standIn.push_back(copy);
  });
  // Starting at the shorter length covers a sequence that is a prefix of the other: 3 accesses
  // made against 5 expected, with the first 3 equal, differ at #3.
  size_t firstDifference = std::min(actual.size(), expected.size());
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    if (!StepMatches(expected[i], actual[i], standIn[i])) {
      firstDifference = i;
      break;
    }
  }
  if (firstDifference == expected.size() && actual.size() == expected.size()) {
    return ::testing::AssertionSuccess();
  }
  // Show the neighbourhood of the first difference.
  const size_t from = firstDifference > 8 ? firstDifference - 8 : 0;
  // Bounded by the longer sequence, so surplus entries are listed too, with "-" in the other
  // column.
  const size_t to = std::min(std::max(actual.size(), expected.size()), firstDifference + 12);
  std::string listing = fmt::format("{} accesses expected, {} made; first difference at #{}\n", expected.size(),
                                    actual.size(), firstDifference);
  listing += fmt::format("  {:>5}  {:<40} {}\n", "#", "expected", "actual");
  for (size_t i = from; i < to; ++i) {
    const std::string want = i < expected.size() ? Describe(expected[i]) : "-";
    const std::string got = i >= actual.size() ? "-"
                            : standIn[i]       ? sim::FormatAccess(actual[i]) + "  (repeat)"
                                               : sim::FormatAccess(actual[i]);
    listing += fmt::format("{} {:>5}  {:<40} {}\n", i == firstDifference ? ">" : " ", i, want, got);
  }
  return ::testing::AssertionFailure() << listing;
}

}  // namespace expect
