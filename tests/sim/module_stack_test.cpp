#include <gtest/gtest.h>

#include "sim/module_stack.h"

namespace {

__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth == 0 ? frame[0] : Recurse(depth - 1) + frame[0];
}

TEST(ModuleStack, RunsToCompletionAndMeasuresItsDeepestUse) {
  sim::ModuleStack stack;
  int result = 0;
  const sim::StackRun shallow = stack.run([&] { result = Recurse(2); });
  EXPECT_TRUE(shallow.completed);
  EXPECT_EQ(result, 3);
  const sim::StackRun deep = stack.run([&] { result = Recurse(40); });
  EXPECT_TRUE(deep.completed);
  EXPECT_GT(deep.bytesUsed, 40u * 512);
  EXPECT_GT(deep.bytesUsed, shallow.bytesUsed);
  EXPECT_LT(deep.bytesUsed, sim::ModuleStack::kDefaultSize);
}

TEST(ModuleStack, AnAbandonedRunReturnsControlWithoutFinishing) {
  sim::ModuleStack stack;
  bool after = false;
  const sim::StackRun run = stack.run([&] {
    EXPECT_EQ(sim::ModuleStack::current(), &stack);
    Recurse(3);
    sim::ModuleStack::current()->abandon();
    after = true;
  });
  EXPECT_FALSE(run.completed);
  EXPECT_FALSE(after);
  EXPECT_EQ(sim::ModuleStack::current(), nullptr);
  // The stack is usable again.
  EXPECT_TRUE(stack.run([] {}).completed);
}

TEST(ModuleStack, AnExceptionOfTheSimulatorReachesTheCaller) {
  sim::ModuleStack stack;
  EXPECT_THROW(stack.run([] { throw std::runtime_error("device model failure"); }), std::runtime_error);
  EXPECT_EQ(sim::ModuleStack::current(), nullptr);
}

TEST(ModuleStack, RunsDoNotNest) {
  sim::ModuleStack outer, inner;
  bool threw = false;
  outer.run([&] {
    try {
      inner.run([] {});
    } catch (const std::logic_error&) {
      threw = true;
    }
  });
  EXPECT_TRUE(threw);
}

}  // namespace
