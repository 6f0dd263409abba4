// The two ways boardsim tells what the firmware did: a readable account, and
// one JSON object per line for every event and access.
#pragma once

#include <ostream>

#include "sim/life/life.h"

namespace boardsim {

struct LifeHeader {
  const sim::BoardSetup& board;
  const sim::Scenario& scenario;
  std::string boardFile = {};  // the file the board came from; empty: the built-in board
  bool boardOverridden = false;  // --board replaced the board the scenario names
};

class ReadableReport : public sim::LifeObserver {
 public:
  ReadableReport(std::ostream& out, uint64_t tscHz) : out_(out), tscHz_(tscHz) {}
  void header(const LifeHeader& header);
  void onEvent(const sim::Event& event) override;
  // Of the accesses, only busy waits (Repeat entries) of at least
  // kShownWaitMicros are told.
  void onAccess(const sim::Access& access, const std::string& module) override;
  static constexpr double kShownWaitMicros = 100.0;

 private:
  std::ostream& out_;
  uint64_t tscHz_;
};

class JsonLinesReport : public sim::LifeObserver {
 public:
  explicit JsonLinesReport(std::ostream& out) : out_(out) {}
  void header(const LifeHeader& header);
  void onEvent(const sim::Event& event) override;
  void onAccess(const sim::Access& access, const std::string& module) override;

 private:
  std::ostream& out_;
};

}  // namespace boardsim
