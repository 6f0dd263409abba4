// One life of a fault matrix: a scenario on a board with one fault in it,
// judged by what a board that survives the fault must show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/life/life.h"
#include "tools/campaign/faults.h"
#include "tools/campaign/life_outcome.h"

namespace campaign {

// A register range stores may reach where nothing answers: the board's own
// registers that the modules write on purpose, whether or not this board has
// the device there.
struct StoreRange {
  bool port = false;
  uint64_t first = 0;
  uint64_t last = 0;
};

struct LifeChecks {
  // No phase may take longer than this of virtual time.
  double phaseVirtualSeconds = 10;
  std::vector<StoreRange> strayStoresAllowed;
};

struct ScenarioLife {
  std::string scenarioPath;
  std::string scenarioText;  // with the fault in it
  std::optional<std::string> boardPath;  // instead of the scenario's own board
  const Fault* fault = nullptr;
};

// The exit status the fault implies for the scenario, and the halt codes that go with it.
struct ImpliedStatus {
  int status = 0;
  std::vector<unsigned> haltCodes;
};
ImpliedStatus Implied(const sim::Scenario& scenario, const Fault& fault);

LifeOutcome RunScenarioLife(const ScenarioLife& life, const sim::ModulePaths& modules, const LifeChecks& checks);

}  // namespace campaign
