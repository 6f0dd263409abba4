/*
 * Loads a small counter module, and a path that does not exist, to check that globals start afresh
 * with each load, that internal symbols stay hidden and that a failed load throws.
 */
#include <gtest/gtest.h>

#include "sim/module_loader.h"

namespace {

using Bump = uint32_t (*)();
const char* const kCounterModule = BOARD_MODULE_DIR "/CounterModule.so";

TEST(LoadedModule, EveryLoadStartsWithFreshGlobals) {
  sim::Board board;
  {
    sim::LoadedModule module(kCounterModule, "counter", board);
    const Bump bump = module.entry<Bump>("CounterModuleBump");
    EXPECT_EQ(bump(), 1u);
    EXPECT_EQ(bump(), 2u);
  }
  // The first module was unloaded at the end of the block. Globals that survived it would make
  // this bump return 3.
  sim::LoadedModule again(kCounterModule, "counter", board);
  EXPECT_EQ(again.entry<Bump>("CounterModuleBump")(), 1u);
}

TEST(LoadedModule, OnlyTheEntryPointsAreExported) {
  sim::Board board;
  sim::LoadedModule module(kCounterModule, "counter", board);
  EXPECT_THROW(module.symbol("bumps"), std::runtime_error);
  EXPECT_NO_THROW(module.symbol("BoardHostAttach"));
}

TEST(LoadedModule, AMissingModuleIsReported) {
  sim::Board board;
  EXPECT_THROW(sim::LoadedModule("/nonexistent/Module.so", "missing", board), std::runtime_error);
}

}  // namespace
