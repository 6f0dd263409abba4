// The 64-bit division that IA-32 images carry, checked against the host's.
#include <gtest/gtest.h>

#include <random>

#include "platform/runtime/divide64.h"

namespace {

TEST(Divide64, UnsignedMatchesTheProcessor) {
  // Includes quotients that need all 64 bits, and a divisor above 32 bits that exceeds the
  // dividend, where the quotient is 0 and the rest is 12345.
  const uint64_t cases[][2] = {{0, 1},
                               {1, 1},
                               {7, 2},
                               {~0ULL, 1},
                               {~0ULL, ~0ULL},
                               {~0ULL, 3},
                               {1ULL << 63, 2},
                               {12345, 1ULL << 40},
                               {0x123456789ABCDEF0, 0x1000}};
  for (const auto& c : cases) {
    uint64_t rest = 0;
    EXPECT_EQ(DivideU64(c[0], c[1], &rest), c[0] / c[1]) << c[0] << "/" << c[1];
    EXPECT_EQ(rest, c[0] % c[1]);
  }
  // A fixed seed repeats the same pairs on each run. Shifting by 0 to 63 varies the divisor's
  // width and can leave zero, which has no quotient and is skipped.
  std::mt19937_64 random(42);
  for (int i = 0; i < 2000; ++i) {
    const uint64_t a = random(), b = random() >> (random() % 64);
    if (b == 0) continue;
    uint64_t rest = 0;
    ASSERT_EQ(DivideU64(a, b, &rest), a / b);
    ASSERT_EQ(rest, a % b);
  }
}

// The rest takes the dividend's sign: -7 / 2 is -3 rest -1, while 7 / -2 is -3 rest 1. Keep
// INT64_MIN / -1 out of the list, since the host's own division overflows there.
TEST(Divide64, SignedTruncatesTowardZero) {
  const int64_t cases[][2] = {{7, 2},         {-7, 2},        {7, -2},         {-7, -2},
                              {INT64_MIN, 1}, {INT64_MIN, 2}, {INT64_MAX, -1}, {0, -5}};
  for (const auto& c : cases) {
    int64_t rest = 0;
    EXPECT_EQ(DivideS64(c[0], c[1], &rest), c[0] / c[1]) << c[0] << "/" << c[1];
    EXPECT_EQ(rest, c[0] % c[1]);
  }
}

}  // namespace
