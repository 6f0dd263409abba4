// Which lives of a campaign one machine runs: life i belongs to shard
// i mod N, so N shards run every life exactly once.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace campaign {

struct Shard {
  size_t index = 0;
  size_t count = 1;
};

// "I/N" with 0 <= I < N; nullopt for anything else.
std::optional<Shard> ParseShard(const std::string& text);
// The shard a batch engine gives this process: Slurm job arrays
// (SLURM_ARRAY_TASK_ID, less SLURM_ARRAY_TASK_MIN, of SLURM_ARRAY_TASK_COUNT)
// or a Kubernetes indexed Job (JOB_COMPLETION_INDEX of `count`, which the
// Job's completions give: the pod is not told). nullopt when neither is there.
std::optional<Shard> ShardFromEnvironment(const std::map<std::string, std::string>& environment,
                                          std::optional<size_t> count);
// The indices of a campaign of `lives` that the shard runs, in order.
std::vector<size_t> LivesOfShard(size_t lives, const Shard& shard);

}  // namespace campaign
