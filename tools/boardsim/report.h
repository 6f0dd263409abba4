// The two ways boardsim tells what the firmware did: a readable account, and
// one JSON object per line for every event and access.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <vector>

#include "sim/life/life.h"

namespace boardsim {

struct LifeHeader {
  const sim::BoardSetup& board;
  const sim::Scenario& scenario;
  std::string boardFile = {};  // the file the board came from; empty: the built-in board
  bool boardOverridden = false;  // --board replaced the board the scenario names
};

// Kinds of account lines --hide can leave out, with what each covers.
struct HideableKind {
  const char* name;
  const char* covers;
};
const std::vector<HideableKind>& HideableKinds();
// Parses "services,pcd"; throws InputError naming the valid kinds.
std::set<std::string> ParseHiddenKinds(const std::string& list);
// For --help: the kinds and what each covers.
std::string HideHelp();

// What a life changed, for the summary at its end: the phases with their
// durations, and each CMOS and EC RAM byte the firmware wrote, first value
// and last.
class LifeSummary {
 public:
  void onEvent(const sim::Event& event);
  struct Phase {
    std::string name;
    std::string detail;
    std::string module;
    uint64_t start;
    uint64_t ticks;
    uint64_t settleTicks;
  };
  struct Change {
    uint8_t first;
    uint8_t last;
  };
  const std::vector<Phase>& phases() const { return phases_; }
  const std::map<uint8_t, Change>& cmos() const { return cmos_; }
  const std::map<uint16_t, Change>& ecRam() const { return ecRam_; }
  uint64_t lastTime() const { return lastTime_; }

 private:
  std::vector<Phase> phases_;
  std::optional<Phase> open_;
  std::map<uint8_t, Change> cmos_;
  std::map<uint16_t, Change> ecRam_;
  uint64_t lastTime_ = 0;
};

class ReadableReport : public sim::LifeObserver {
 public:
  // Names the register at a port (io) or address, for busy waits.
  using RegisterNamer = std::function<std::string(bool io, uint64_t address)>;
  ReadableReport(std::ostream& out, uint64_t tscHz, std::set<std::string> hidden = {}, RegisterNamer namer = {})
      : out_(out), tscHz_(tscHz), hidden_(std::move(hidden)), namer_(std::move(namer)) {}
  void header(const LifeHeader& header);
  void onEvent(const sim::Event& event) override;
  // Of the accesses, only busy waits (Repeat entries) of at least
  // kShownWaitMicros are told.
  void onAccess(const sim::Access& access, const std::string& module) override;
  // The summary: phase durations, the CMOS and EC RAM bytes the life changed.
  void finish();
  static constexpr double kShownWaitMicros = 100.0;

 private:
  // A device-register poll told once its end is known: whether the polled
  // value changed, or the module went on to something else (gave up).
  struct PendingWait {
    std::string module;
    uint64_t time;
    uint64_t end;
    std::vector<sim::Access> cycle;
    uint64_t polls;
    unsigned position = 0;  // into the cycle, of the accesses after the wait
  };
  bool hidden(const char* kind) const { return hidden_.count(kind) != 0; }
  double micros(uint64_t ticks) const;
  void flushWait(const char* outcome);
  void waitAccess(const sim::Access& access, const std::string& module);
  std::string pollLine(const PendingWait& wait, const char* outcome) const;
  void noteEcTraffic(const sim::Access& access);

  std::ostream& out_;
  uint64_t tscHz_;
  std::set<std::string> hidden_;
  RegisterNamer namer_;
  LifeSummary summary_;
  std::deque<std::pair<std::string, sim::Access>> recent_;  // the last accesses, for the cycle of a wait
  std::optional<PendingWait> wait_;
  std::vector<uint8_t> ecBytes_;  // the EC transaction under way: command byte, then data bytes
  bool smiInPhase_ = false;
};

class JsonLinesReport : public sim::LifeObserver {
 public:
  explicit JsonLinesReport(std::ostream& out) : out_(out) {}
  void header(const LifeHeader& header);
  void onEvent(const sim::Event& event) override;
  void onAccess(const sim::Access& access, const std::string& module) override;
  // A last line of type "summary".
  void finish();

 private:
  std::ostream& out_;
  LifeSummary summary_;
};

}  // namespace boardsim
