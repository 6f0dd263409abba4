// What one life of a campaign did: the part every kind of life reports the
// same way, whatever it varied (a fault, an SMI's instant, a flash part).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace campaign {

struct PhaseTime {
  std::string name;  // "pei", "dxe", "smm-start", "smi", ...
  uint64_t virtualNs = 0;
};

struct LifeOutcome {
  // boardsim's exit status for the life (0 ran to its end, 3 halted, 4 hung,
  // 5 an expectation failed, 6 an image stopped).
  int status = 0;
  // Why the life fails its campaign's checks; empty when it passes.
  std::vector<std::string> problems;
  uint64_t virtualNs = 0;
  std::vector<PhaseTime> phases;
  // Figures of the kind of life (identified part, differing bytes, ...).
  nlohmann::json detail = nlohmann::json::object();

  bool passed() const { return problems.empty(); }
};

}  // namespace campaign
