/*
 * Builds a simulated board, connects to it under the module name and attaches that port as the
 * platform code's host port. The destructor body detaches it before port_ and then board_ are
 * destroyed, so the platform code is not left attached to a dead port.
 */
#include "tests/support/board_fixture.h"

#include "platform/backend/host/host_bus_port.h"

namespace testing_support {

AttachedBoard::AttachedBoard(const sim::BoardConfig& config, std::string_view module)
    : board_(std::make_unique<sim::Board>(config)), port_(board_->connect(module)) {
  BoardHostAttach(port_->hostPort());
}

AttachedBoard::~AttachedBoard() { BoardHostAttach(nullptr); }

std::vector<sim::Access> AttachedBoard::all(size_t since) const {
  const auto& entries = board_->log().entries();
  return {entries.begin() + static_cast<std::ptrdiff_t>(since), entries.end()};
}

std::vector<sim::Access> AttachedBoard::bus(size_t since) const {
  std::vector<sim::Access> result;
  sim::ForEachAccess(all(since), [&](const sim::Access& access, bool) {
    if (access.isBus()) result.push_back(access);
  });
  return result;
}

}  // namespace testing_support
