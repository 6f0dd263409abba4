// Runs module code on a stack of its own. The stack is filled with a pattern
// first, so its high-water mark tells how much the module used; and code
// running on it can be abandoned (a module that halted the processor in an
// endless loop), returning control to the simulator without unwinding the
// module's frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace sim {

struct StackRun {
  bool completed;    // false when the run was abandoned
  size_t bytesUsed;  // high-water mark of the stack
};

class ModuleStack {
 public:
  static constexpr size_t kDefaultSize = 256 * 1024;

  // `measured`: filled before each run, so that the run reports its
  // high-water mark; otherwise bytesUsed is 0 and no page is touched ahead.
  explicit ModuleStack(size_t size = kDefaultSize, bool measured = true);
  ~ModuleStack();
  ModuleStack(const ModuleStack&) = delete;
  ModuleStack& operator=(const ModuleStack&) = delete;

  // Runs body on this stack until it returns or abandons the run.
  StackRun run(const std::function<void()>& body);

  // The stack whose run is in progress, if code is running on one.
  static ModuleStack* current();
  // Called from code running on this stack: leaves the run for good; run()
  // returns with completed = false.
  [[noreturn]] void abandon();

 private:
  struct Context;
  size_t size_;
  bool measured_;
  uint8_t* memory_;
  Context* context_;
};

}  // namespace sim
