#include "sim/module_stack.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define BOARD_ASAN 1
#else
#define BOARD_ASAN 0
#endif

namespace sim {

namespace {

constexpr uint8_t kFill = 0xCD;
ModuleStack* gCurrent = nullptr;

}  // namespace

struct ModuleStack::Context {
  ucontext_t simulator{};
  ucontext_t module{};
  const std::function<void()>* body = nullptr;
  bool completed = false;
  std::exception_ptr error;   // thrown by the simulator's own code while on this stack
  void* fakeStack = nullptr;  // the sanitizer's record of the simulator's stack while away
  const void* simulatorStackBottom = nullptr;
  size_t simulatorStackSize = 0;
};

namespace {

// Where the sanitizer must be told that execution moves between stacks.
void StartSwitch([[maybe_unused]] void** fakeStack, [[maybe_unused]] const void* bottom, [[maybe_unused]] size_t size) {
#if BOARD_ASAN
  __sanitizer_start_switch_fiber(fakeStack, bottom, size);
#endif
}

void FinishSwitch([[maybe_unused]] void* fakeStack, [[maybe_unused]] const void** bottom,
                  [[maybe_unused]] size_t* size) {
#if BOARD_ASAN
  __sanitizer_finish_switch_fiber(fakeStack, bottom, size);
#endif
}

}  // namespace

ModuleStack::ModuleStack(size_t size, bool measured) : size_(size), measured_(measured), context_(new Context) {
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  memory_ = static_cast<uint8_t*>(memory);
}

ModuleStack::~ModuleStack() {
#if BOARD_ASAN
  // An abandoned run leaves its frames' poisoning behind.
  __asan_unpoison_memory_region(memory_, size_);
#endif
  munmap(memory_, size_);
  delete context_;
}

ModuleStack* ModuleStack::current() { return gCurrent; }

StackRun ModuleStack::run(const std::function<void()>& body) {
  if (gCurrent != nullptr) throw std::logic_error("module stacks do not nest");
  if (measured_) std::memset(memory_, kFill, size_);
  Context& c = *context_;
  c.body = &body;
  c.completed = false;
  c.error = nullptr;
  getcontext(&c.module);
  c.module.uc_stack.ss_sp = memory_;
  c.module.uc_stack.ss_size = size_;
  c.module.uc_link = nullptr;
  makecontext(&c.module, reinterpret_cast<void (*)()>(+[] {
    ModuleStack* self = gCurrent;
    Context& ctx = *self->context_;
    FinishSwitch(nullptr, &ctx.simulatorStackBottom, &ctx.simulatorStackSize);
    try {
      (*ctx.body)();
      ctx.completed = true;
    } catch (...) {
      ctx.error = std::current_exception();
    }
    StartSwitch(nullptr, ctx.simulatorStackBottom, ctx.simulatorStackSize);
    setcontext(&ctx.simulator);
  }),
              0);
  gCurrent = this;
  StartSwitch(&c.fakeStack, memory_, size_);
  swapcontext(&c.simulator, &c.module);
  FinishSwitch(c.fakeStack, nullptr, nullptr);
  gCurrent = nullptr;
  if (c.error) std::rethrow_exception(c.error);

  if (!measured_) return {c.completed, 0};
  // The stack grows down: the lowest byte that lost its fill marks the deepest use.
  size_t untouched = 0;
  while (untouched < size_ && memory_[untouched] == kFill) ++untouched;
  return {c.completed, size_ - untouched};
}

void ModuleStack::abandon() {
  Context& c = *context_;
  c.completed = false;
  // No fake stack to keep: this stack is never resumed.
  StartSwitch(nullptr, c.simulatorStackBottom, c.simulatorStackSize);
  setcontext(&c.simulator);
  __builtin_unreachable();
}

}  // namespace sim
