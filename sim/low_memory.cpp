#include "sim/low_memory.h"

#include <sys/mman.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {
// Arenas go to the first free slot from here, so that the same run puts its
// tables at the same addresses every time and the output stays reproducible.
constexpr uint64_t kSlotSize = 0x01000000;
constexpr uint64_t kLastSlot = 0xF0000000;
}  // namespace

LowMemoryArena::LowMemoryArena(size_t size, uint64_t firstSlot) : size_(size) {
  if (size > kSlotSize) throw std::invalid_argument("low-memory arena larger than a slot");
  for (uint64_t slot = firstSlot; slot < kLastSlot; slot += kSlotSize) {
    void* memory = mmap(reinterpret_cast<void*>(slot), size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (memory == MAP_FAILED) continue;
    if (memory != reinterpret_cast<void*>(slot)) {  // a kernel that ignores the flag treats it as a hint
      munmap(memory, size);
      continue;
    }
    memory_ = static_cast<uint8_t*>(memory);
    return;
  }
  throw std::runtime_error("no host memory below 4 GiB for 32-bit firmware tables");
}

LowMemoryArena::LowMemoryArena(AtAddress at, size_t size) : size_(size) {
  const uint64_t address = at.address;
  void* memory = mmap(reinterpret_cast<void*>(address), size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (memory == MAP_FAILED || memory != reinterpret_cast<void*>(address)) {
    if (memory != MAP_FAILED) munmap(memory, size);
    throw std::runtime_error(fmt::format("no host memory at 0x{:X} for 0x{:X} bytes", address, size));
  }
  memory_ = static_cast<uint8_t*>(memory);
}

LowMemoryArena::~LowMemoryArena() { munmap(memory_, size_); }

void* LowMemoryArena::allocateBytes(size_t bytes, size_t alignment) {
  const size_t start = (used_ + alignment - 1) / alignment * alignment;
  if (start + bytes > size_) throw std::bad_alloc();
  used_ = start + bytes;
  // Only what the bus wrote beyond earlier allocations needs clearing; the
  // rest was never touched (touching it here would fault every page in).
  if (dirtyEnd_ > start) std::memset(memory_ + start, 0, std::min(bytes, dirtyEnd_ - start));
  dirtyEnd_ = std::max(dirtyEnd_, used_);
  return memory_ + start;
}

void LowMemoryArena::clear() {
  if (madvise(memory_, size_, MADV_DONTNEED) != 0) std::memset(memory_, 0, size_);
  dirtyEnd_ = 0;
}

uint64_t LowMemoryArena::read(uint64_t address, unsigned width) {
  const uint64_t offset = address - base();
  if (offset + width > size_) return AllOnes(width);
  return LoadLittleEndian(memory_ + offset, width);
}

void LowMemoryArena::write(uint64_t address, unsigned width, uint64_t value) {
  const uint64_t offset = address - base();
  if (offset + width > size_) return;
  StoreLittleEndian(memory_ + offset, width, value);
  dirtyEnd_ = std::max<size_t>(dirtyEnd_, offset + width);
}

void LowMemoryArena::mapOn(Bus& bus, const std::string& name) {
  bus.map(Space::Memory, base(), base() + size_ - 1, *this, name);
}

}  // namespace sim
