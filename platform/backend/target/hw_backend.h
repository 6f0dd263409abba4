// Target backend of the hardware primitives: the processor instructions
// themselves. Every function is forced inline so that code running in place
// from flash carries no call to a separate primitive.
#pragma once

#include <stdint.h>

// Performs port I/O, memory access and processor-state operations with inline assembly and
// volatile dereferences, under the same signatures as the host backend, so callers compile against
// either. The sized loads and stores all pass through two templates that turn a 64-bit address
// into a volatile pointer. No state is kept here: a caller that disables interrupts must itself
// save the flags first and decide whether to enable them again.
#define HW_INLINE inline __attribute__((always_inline))

namespace hw {

struct IdtRegister {
  uint16_t limit;
  uint64_t base;
};

HW_INLINE uint8_t In8(uint16_t port) {
  uint8_t value;
  // "Nd" lets a constant port up to 255 be encoded in the instruction; other ports go through DX.
  asm volatile("inb %w1, %b0" : "=a"(value) : "Nd"(port));
  return value;
}
HW_INLINE void Out8(uint16_t port, uint8_t value) { asm volatile("outb %b0, %w1" : : "a"(value), "Nd"(port)); }
HW_INLINE void Out16(uint16_t port, uint16_t value) { asm volatile("outw %w0, %w1" : : "a"(value), "Nd"(port)); }

template <typename T>
HW_INLINE T LoadVolatile(uint64_t address) {
  // Volatile keeps the compiler from dropping or merging the access, which matters for device
  // registers whose value changes by itself.
  return *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(address));
}
template <typename T>
HW_INLINE void StoreVolatile(uint64_t address, T value) {
  *reinterpret_cast<volatile T*>(static_cast<uintptr_t>(address)) = value;
}
HW_INLINE uint8_t Load8(uint64_t address) { return LoadVolatile<uint8_t>(address); }
HW_INLINE uint16_t Load16(uint64_t address) { return LoadVolatile<uint16_t>(address); }
HW_INLINE uint32_t Load32(uint64_t address) { return LoadVolatile<uint32_t>(address); }
HW_INLINE uint64_t Load64(uint64_t address) { return LoadVolatile<uint64_t>(address); }
HW_INLINE void Store8(uint64_t address, uint8_t value) { StoreVolatile(address, value); }
HW_INLINE void Store16(uint64_t address, uint16_t value) { StoreVolatile(address, value); }
HW_INLINE void Store32(uint64_t address, uint32_t value) { StoreVolatile(address, value); }
HW_INLINE void Store64(uint64_t address, uint64_t value) { StoreVolatile(address, value); }

HW_INLINE uint64_t ReadFlags() {
  uintptr_t flags;
  // The flags cannot be moved to a general register directly, so they travel over the stack.
  asm volatile("pushf\n\tpop %0" : "=r"(flags) : : "memory");
  return flags;
}
// The memory clobber keeps the compiler from moving memory accesses out of the interrupts-off
// region.
HW_INLINE void DisableInterrupts() { asm volatile("cli" : : : "memory"); }
HW_INLINE void EnableInterrupts() { asm volatile("sti" : : : "memory"); }

HW_INLINE uint64_t ReadTsc() {
  uint32_t low, high;
  asm volatile("rdtsc" : "=a"(low), "=d"(high));
  // EDX carries the upper half: high 1 and low 5 give 0x100000005.
  return (static_cast<uint64_t>(high) << 32) | low;
}
HW_INLINE void CpuPause() { asm volatile("pause" : : : "memory"); }

HW_INLINE IdtRegister ReadIdtr() {
  // Packed because SIDT stores the base directly after the 2-byte limit; padding would shift the
  // base.
  struct __attribute__((packed)) {
    uint16_t limit;
    uintptr_t base;
  } idtr;
  asm volatile("sidt %0" : "=m"(idtr));
  return {idtr.limit, idtr.base};
}

// Keeps the compiler from moving, merging or dropping memory accesses across it.
HW_INLINE void CompilerBarrier() { asm volatile("" : : : "memory"); }

}  // namespace hw
