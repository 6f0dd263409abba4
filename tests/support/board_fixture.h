// A simulated board with the platform code of this test binary attached to
// it under one module name, plus views of the log for assertions.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "sim/board.h"
#include "tests/support/access_expect.h"

namespace testing_support {

class AttachedBoard {
 public:
  explicit AttachedBoard(const sim::BoardConfig& config = {}, std::string_view module = "test");
  ~AttachedBoard();

  sim::Board& operator*() { return *board_; }
  sim::Board* operator->() { return board_.get(); }

  // A mark in the log; the views below return what came after it.
  size_t mark() const { return board_->log().size(); }
  std::vector<sim::Access> all(size_t since = 0) const;
  // Without processor-state entries; fast-forwarded waits unrolled into their bus accesses.
  std::vector<sim::Access> bus(size_t since = 0) const;

 private:
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::ModulePort> port_;
};

}  // namespace testing_support
