/*
 * Works out which share of a campaign this process runs, from an "I/N" text or a batch engine's
 * variables, and lists that share's lives. Both sources yield a Shard only with index below count,
 * which LivesOfShard relies on to advance.
 */
#include "tools/campaign/shard.h"

#include "tools/boardsim/input_error.h"

namespace campaign {

namespace {
std::optional<size_t> Number(const std::string& text) {
  const boardsim::ParsedNumber n = boardsim::ParseNumber(text, 1'000'000'000);
  if (!n.ok || !n.inRange) return std::nullopt;
  return static_cast<size_t>(n.value);
}
}  // namespace

std::optional<Shard> ParseShard(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const auto index = Number(text.substr(0, slash));
  const auto count = Number(text.substr(slash + 1));
  if (!index || !count || *count == 0 || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

std::optional<Shard> ShardFromEnvironment(const std::map<std::string, std::string>& environment,
                                          std::optional<size_t> count) {
  const auto get = [&](const char* name) -> std::optional<size_t> {
    const auto it = environment.find(name);
    return it == environment.end() ? std::nullopt : Number(it->second);
  };
  // A readable Slurm task id settles the matter: if its range is wrong, the Kubernetes variable is
  // not tried. Id 7 with minimum 5 and 4 tasks becomes shard 2 of 4.
  if (const auto id = get("SLURM_ARRAY_TASK_ID")) {
    const size_t first = get("SLURM_ARRAY_TASK_MIN").value_or(0);
    const auto tasks = count ? count : get("SLURM_ARRAY_TASK_COUNT");
    if (!tasks || *id < first || *id - first >= *tasks) return std::nullopt;
    return Shard{*id - first, *tasks};
  }
  if (const auto index = get("JOB_COMPLETION_INDEX")) {
    if (!count || *index >= *count) return std::nullopt;
    return Shard{*index, *count};
  }
  return std::nullopt;
}

std::vector<size_t> LivesOfShard(size_t lives, const Shard& shard) {
  std::vector<size_t> mine;
  // Ten lives with shard 1 of 4 give 1, 5, 9.
  for (size_t i = shard.index; i < lives; i += shard.count) mine.push_back(i);
  return mine;
}

}  // namespace campaign
