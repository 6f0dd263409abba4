// The IA-32 helpers the compiler calls for 64-bit division and remainder
// (stdcall: the callee pops both 64-bit operands).
#include "platform/runtime/divide64.h"

extern "C" {
__attribute__((stdcall, used)) uint64_t UnsignedDivide64(uint64_t a, uint64_t b) asm("__aulldiv");
__attribute__((stdcall, used)) uint64_t UnsignedRemainder64(uint64_t a, uint64_t b) asm("__aullrem");
__attribute__((stdcall, used)) int64_t SignedDivide64(int64_t a, int64_t b) asm("__alldiv");
__attribute__((stdcall, used)) int64_t SignedRemainder64(int64_t a, int64_t b) asm("__allrem");
}

uint64_t UnsignedDivide64(uint64_t a, uint64_t b) { return DivideU64(a, b, nullptr); }

uint64_t UnsignedRemainder64(uint64_t a, uint64_t b) {
  uint64_t rest = 0;
  DivideU64(a, b, &rest);
  return rest;
}

int64_t SignedDivide64(int64_t a, int64_t b) { return DivideS64(a, b, nullptr); }

int64_t SignedRemainder64(int64_t a, int64_t b) {
  int64_t rest = 0;
  DivideS64(a, b, &rest);
  return rest;
}
