#include "sim/low_memory.h"

#include <sys/mman.h>

#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/devices/register_bytes.h"

namespace sim {

LowMemoryArena::LowMemoryArena(size_t size) : size_(size) {
  // MAP_32BIT places the mapping in the first 2 GiB of the address space.
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  memory_ = static_cast<uint8_t*>(memory);
  if (base() + size > 0x100000000ULL) {
    munmap(memory_, size_);
    throw std::runtime_error("no host memory below 4 GiB for 32-bit firmware tables");
  }
}

LowMemoryArena::~LowMemoryArena() { munmap(memory_, size_); }

void* LowMemoryArena::allocateBytes(size_t bytes, size_t alignment) {
  const size_t start = (used_ + alignment - 1) / alignment * alignment;
  if (start + bytes > size_) throw std::bad_alloc();
  used_ = start + bytes;
  std::memset(memory_ + start, 0, bytes);
  return memory_ + start;
}

uint64_t LowMemoryArena::read(uint64_t address, unsigned width) {
  const uint64_t offset = address - base();
  if (offset + width > size_) return AllOnes(width);
  return LoadLittleEndian(memory_ + offset, width);
}

void LowMemoryArena::write(uint64_t address, unsigned width, uint64_t value) {
  const uint64_t offset = address - base();
  if (offset + width <= size_) StoreLittleEndian(memory_ + offset, width, value);
}

void LowMemoryArena::mapOn(Bus& bus) { bus.map(Space::Memory, base(), base() + size_ - 1, *this, "low-memory"); }

}  // namespace sim
