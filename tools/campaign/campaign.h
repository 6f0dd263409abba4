// A campaign: many lives described by one TOML file, each with a stable
// index and id, so that any number of machines can split it without talking
// to each other.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/life/life.h"
#include "tools/campaign/life_outcome.h"
#include "tools/campaign/scenario_life.h"

namespace campaign {

struct PlannedLife {
  std::string id;    // stable across runs and machines
  std::string kind;  // the campaign file's section: "matrix", ...
  nlohmann::json inputs;
  std::function<LifeOutcome()> run;
};

struct Campaign {
  std::string name;
  std::string source;
  LifeChecks checks;
  // A life that runs longer than this on the host fails; the runner stops it.
  double lifeHostSeconds = 60;
  std::vector<PlannedLife> lives;
  // A digest of every life's id in order: shards of different plans do not merge.
  std::string planDigest() const;
};

// Throws boardsim::InputError naming the file and line of the first problem.
Campaign LoadCampaign(const std::filesystem::path& file, const sim::ModulePaths& modules);
Campaign ParseCampaign(const std::string& text, const std::filesystem::path& file, const sim::ModulePaths& modules);

// The files a pattern names, relative to `folder`, sorted: `*` and `?` within
// a name, `**/` for any depth of folders.
std::vector<std::filesystem::path> Glob(const std::filesystem::path& folder, const std::string& pattern);

}  // namespace campaign
