// 64-bit division by shift and subtract, for processors whose compiler calls
// a helper for it (IA-32). Uses only shifts, compares and subtractions, so it
// never calls the helpers it implements.
#pragma once

#include <stdint.h>

constexpr uint64_t DivideU64(uint64_t dividend, uint64_t divisor, uint64_t* remainder) {
  if (divisor == 0) __builtin_trap();  // as the processor's divide error
  uint64_t quotient = 0;
  uint64_t rest = 0;
  for (int bit = 63; bit >= 0; --bit) {
    rest = (rest << 1) | ((dividend >> bit) & 1);
    if (rest >= divisor) {
      rest -= divisor;
      quotient |= uint64_t(1) << bit;
    }
  }
  if (remainder != nullptr) *remainder = rest;
  return quotient;
}

constexpr uint64_t Magnitude(int64_t value) {
  return value < 0 ? uint64_t(0) - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
}

// Truncating signed division; the remainder takes the dividend's sign.
constexpr int64_t DivideS64(int64_t dividend, int64_t divisor, int64_t* remainder) {
  uint64_t rest = 0;
  const uint64_t quotient = DivideU64(Magnitude(dividend), Magnitude(divisor), &rest);
  if (remainder != nullptr) *remainder = static_cast<int64_t>(dividend < 0 ? uint64_t(0) - rest : rest);
  return static_cast<int64_t>((dividend < 0) != (divisor < 0) ? uint64_t(0) - quotient : quotient);
}
