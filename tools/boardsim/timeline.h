// The life as a timeline for a trace viewer (ui.perfetto.dev, chrome://tracing):
// the Trace Event Format's JSON object, with virtual time as the clock.
//
// One process for the board; one track each for the scenario's steps, the
// simulated devices and every module or core the events name. Phases,
// SMIs, DXE notify functions, steps and busy waits are slices; everything
// else is an instant event whose args carry its fields.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/life/life.h"
#include "tools/boardsim/report.h"

namespace boardsim {

class TimelineReport : public sim::LifeObserver {
 public:
  explicit TimelineReport(uint64_t tscHz) : tscHz_(tscHz) {}
  void header(const LifeHeader& header);
  void onEvent(const sim::Event& event) override;
  // Of the accesses, busy waits become slices; the SMM module's accesses
  // tell how long an SMI lasted.
  void onAccess(const sim::Access& access, const std::string& module) override;
  // Closes every slice still open (the last step, a phase a halt abandoned)
  // and writes the whole trace as one JSON object:
  // {"traceEvents": [...], "displayTimeUnit": "ns", ...}.
  void finish(std::ostream& out);

  static constexpr const char* kScenarioTrack = "scenario";
  static constexpr const char* kDevicesTrack = "devices";

 private:
  struct Track {
    int tid;
    double last = 0;                 // latest timestamp written on it, in µs
    std::vector<std::string> open;   // names of the slices begun and not ended, innermost last
  };

  double micros(uint64_t ticks) const { return static_cast<double>(ticks) * 1e6 / static_cast<double>(tscHz_); }
  Track& track(const std::string& name);
  void begin(const std::string& track, uint64_t time, const std::string& name, const char* category,
             nlohmann::json args = nlohmann::json::object());
  // Ends the innermost open slice of the track, if any.
  void end(const std::string& track, uint64_t time, nlohmann::json args = nlohmann::json::object());
  void instant(const std::string& track, uint64_t time, const std::string& name, const char* category,
               nlohmann::json args);
  void complete(const std::string& track, uint64_t start, uint64_t stop, const std::string& name,
                const char* category, nlohmann::json args);
  void write(Track& track, nlohmann::json event, double ts);
  void closeSmi();
  void closeNotify(uint64_t time);
  void seen(uint64_t time);

  uint64_t tscHz_;
  nlohmann::json events_ = nlohmann::json::array();
  std::map<std::string, Track> tracks_;
  uint64_t latest_ = 0;
  std::optional<uint64_t> stepStart_;
  // The SMI being handled: on which track, and the end of the last access
  // of its handlers so far.
  std::optional<std::string> smiTrack_;
  uint64_t smiEnd_ = 0;
  // The DXE notify function running: the core does not say when it returns,
  // so it lasts until the core's next record or the phase's end.
  std::optional<std::string> notifyTrack_;
};

}  // namespace boardsim
