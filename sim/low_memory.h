// Host memory at a reproducible address (below 4 GiB unless a fixed address
// says otherwise) that can also be visible on the simulated bus at the same
// physical address. Firmware tables that a 32-bit module reaches through a
// 32-bit pointer (the PEI services, the IDT) live here: the module can
// dereference the pointer directly, and its bus reads of the same bytes (the
// word below the IDT) see what the host wrote. With the shipped images, SMRAM,
// the flash copy of the volume and BoardDxe's memory are such memory too, at
// their own addresses, so that what an image points at is what the host reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/bus.h"

namespace sim {

class LowMemoryArena : public Device {
 public:
  static constexpr uint64_t kFirstSlot = 0x40000000;
  // The first free slot from `firstSlot` on.
  explicit LowMemoryArena(size_t size = 64 * 1024, uint64_t firstSlot = kFirstSlot);
  // At exactly `address` (page-aligned), e.g. a physical range the board
  // gives firmware; throws when the host has something there already.
  struct AtAddress {
    uint64_t address;
  };
  LowMemoryArena(AtAddress at, size_t size);
  ~LowMemoryArena() override;
  LowMemoryArena(const LowMemoryArena&) = delete;
  LowMemoryArena& operator=(const LowMemoryArena&) = delete;

  uint64_t base() const { return reinterpret_cast<uintptr_t>(memory_); }
  size_t size() const { return size_; }

  // Zeroed, suitably aligned room for a T; lives as long as the arena.
  template <typename T>
  T* allocate(size_t count = 1) {
    return static_cast<T*>(allocateBytes(sizeof(T) * count, alignof(T)));
  }
  void* allocateBytes(size_t bytes, size_t alignment);
  // Every byte back to zero, without touching the pages (the kernel hands
  // fresh zero pages on the next access).
  void clear();

  // Reads and writes at absolute addresses inside the arena.
  uint64_t read(uint64_t address, unsigned width) override;
  void write(uint64_t address, unsigned width, uint64_t value) override;

  // Maps the arena on the bus at its own host address.
  void mapOn(Bus& bus, const std::string& name = "low-memory");

 private:
  uint8_t* memory_;
  size_t size_;
  size_t used_ = 0;
  // Past this offset nothing has been written yet: the pages are still the
  // zero pages the mapping came with.
  size_t dirtyEnd_ = 0;
};

}  // namespace sim
