// Host backend of the hardware primitives: the same functions as the target
// backend, each routed to the simulated board through the attached port.
#pragma once

#include <stdint.h>

namespace hw {

struct IdtRegister {
  uint16_t limit;
  uint64_t base;
};

uint8_t In8(uint16_t port);
void Out8(uint16_t port, uint8_t value);
void Out16(uint16_t port, uint16_t value);

uint8_t Load8(uint64_t address);
uint16_t Load16(uint64_t address);
uint32_t Load32(uint64_t address);
uint64_t Load64(uint64_t address);
void Store8(uint64_t address, uint8_t value);
void Store16(uint64_t address, uint16_t value);
void Store32(uint64_t address, uint32_t value);
void Store64(uint64_t address, uint64_t value);

uint64_t ReadFlags();
void DisableInterrupts();
void EnableInterrupts();
uint64_t ReadTsc();
void CpuPause();
IdtRegister ReadIdtr();

inline void CompilerBarrier() { asm volatile("" : : : "memory"); }

}  // namespace hw
