/*
 * Runs callables on a sim::ModuleStack and checks the three ways out of a run: finishing,
 * abandoning and throwing, together with the stack use it reports. A last test covers
 * sim::LowMemoryArena, whose room must read zero when handed out and after clearing.
 */
#include <gtest/gtest.h>

#include "sim/low_memory.h"
#include "sim/module_stack.h"

namespace {

// Uses at least 512 bytes of stack a level and returns the sum of the depths, so Recurse(2) gives
// 2 + 1 + 0 = 3. The volatile frame is read after the inner call, which keeps each level's frame
// alive until the deeper ones have returned.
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
  // Recurse(40) has 41 frames live at its deepest, so more than 40 * 512 = 20480 bytes must show.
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
    // Control goes straight back to the caller of run, so the assignment below is never reached.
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

TEST(ModuleStack, AnUnmeasuredStackRunsTheSameAndReportsNoFigure) {
  sim::ModuleStack stack(sim::ModuleStack::kDefaultSize, false);
  int result = 0;
  const sim::StackRun run = stack.run([&] { result = Recurse(40); });
  EXPECT_TRUE(run.completed);
  // The second call runs on the test's own stack and gives the figure to compare with.
  EXPECT_EQ(result, Recurse(40));
  EXPECT_EQ(run.bytesUsed, 0u);
}

TEST(LowMemoryArena, HandsOutZeroedRoomEvenWhereTheBusWroteBefore) {
  sim::LowMemoryArena arena(64 * 1024);
  const uint64_t first = reinterpret_cast<uintptr_t>(arena.allocateBytes(16, 8));
  // The bus writes past everything handed out so far, then that room is handed out.
  arena.write(first + 64, 4, 0xDEADBEEF);
  arena.write(first + 4096, 8, ~uint64_t{0});
  // Offsets 64 and 4096 from the first block both lie within the 8192 bytes requested here, so
  // either earlier write would show up as a nonzero byte.
  auto* room = static_cast<const uint8_t*>(arena.allocateBytes(8192, 8));
  for (size_t i = 0; i < 8192; ++i) ASSERT_EQ(room[i], 0) << "byte " << i;
  // Cleared arenas read zero too.
  arena.write(first, 4, 0x12345678);
  arena.clear();
  EXPECT_EQ(arena.read(first, 4), 0u);
}

}  // namespace
