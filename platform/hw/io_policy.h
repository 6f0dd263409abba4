// Two ways of reaching the hardware with identical access sequences. The
// platform algorithms (sideband, CMOS, EC mailbox) are templates over one of
// them:
//  - CalledIo calls the module's out-of-line operations of hw_access.h;
//  - InlineIo writes the accesses out inline, for code that executes in place
//    and carries no separate primitives.
#pragma once

#include "hw_backend.h"
#include "platform/hw/hw_access.h"

// Forwards to the out-of-line functions under the names the algorithms expect. Stores drop the
// returned value so that both policies have the same signatures; a member used by a shared
// template must exist in both structs.
struct CalledIo {
  static uint8_t In8(uint16_t port) { return PortRead8(port); }
  static void Out8(uint16_t port, uint8_t value) { PortWrite8(port, value); }
  static uint8_t Load8(uint64_t address) { return MmioLoad8(address); }
  static uint16_t Load16(uint64_t address) { return MmioLoad16(address); }
  static uint32_t Load32(uint64_t address) { return MmioLoad32(address); }
  static void Store8(uint64_t address, uint8_t value) { MmioStore8(address, value); }
  static void Store16(uint64_t address, uint16_t value) { MmioStore16(address, value); }
  static void Store32(uint64_t address, uint32_t value) { MmioStore32(address, value); }
  static uint64_t ReadFlags() { return ReadCpuFlags(); }
  static void DisableInterrupts() { InterruptsOff(); }
  static void EnableInterrupts() { InterruptsOn(); }
};

// Plain inline is only a hint. The attribute forces expansion even in unoptimised builds, so no
// separate function is left for in-place code to call.
#define INLINE_IO_FN static inline __attribute__((always_inline))

// Keeps no data, so it needs no writable memory. The public members use the private templates
// declared further down, which works because member bodies are compiled once the class is
// complete.
struct InlineIo {
  // Port accesses go straight to the primitive; the barriers are added only around memory-mapped
  // ones, as in the out-of-line versions.
  INLINE_IO_FN uint8_t In8(uint16_t port) { return hw::In8(port); }
  INLINE_IO_FN void Out8(uint16_t port, uint8_t value) { hw::Out8(port, value); }
  INLINE_IO_FN uint8_t Load8(uint64_t address) { return FencedLoad<uint8_t, hw::Load8>(address); }
  INLINE_IO_FN uint16_t Load16(uint64_t address) { return FencedLoad<uint16_t, hw::Load16>(address); }
  INLINE_IO_FN uint32_t Load32(uint64_t address) { return FencedLoad<uint32_t, hw::Load32>(address); }
  INLINE_IO_FN void Store8(uint64_t address, uint8_t value) { FencedStore<uint8_t, hw::Store8>(address, value); }
  INLINE_IO_FN void Store16(uint64_t address, uint16_t value) { FencedStore<uint16_t, hw::Store16>(address, value); }
  INLINE_IO_FN void Store32(uint64_t address, uint32_t value) { FencedStore<uint32_t, hw::Store32>(address, value); }
  INLINE_IO_FN uint64_t ReadFlags() { return hw::ReadFlags(); }
  INLINE_IO_FN void DisableInterrupts() { hw::DisableInterrupts(); }
  INLINE_IO_FN void EnableInterrupts() { hw::EnableInterrupts(); }
  // Has no counterpart in CalledIo, so a template that uses it can be instantiated with InlineIo
  // only.
  INLINE_IO_FN hw::IdtRegister ReadIdtr() { return hw::ReadIdtr(); }

 private:
  // The barrier before the load keeps earlier memory accesses from being moved after it by the
  // compiler, and the one behind keeps later ones from moving ahead. They order the compiler's
  // output, not the processor.
  template <typename T, T (*Load)(uint64_t)>
  INLINE_IO_FN T FencedLoad(uint64_t address) {
    hw::CompilerBarrier();
    const T value = Load(address);
    hw::CompilerBarrier();
    return value;
  }
  // Returns nothing, unlike the out-of-line store, since no caller of the policy uses the value.
  template <typename T, void (*Store)(uint64_t, T)>
  INLINE_IO_FN void FencedStore(uint64_t address, T value) {
    hw::CompilerBarrier();
    Store(address, value);
    hw::CompilerBarrier();
  }
};
