// Running a campaign's lives and joining what shards wrote: one JSON line
// per life after a header line, and a summary table.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/campaign/campaign.h"
#include "tools/campaign/shard.h"

namespace campaign {

// The header line a shard's output starts with.
nlohmann::json HeaderLine(const Campaign& campaign, const Shard& shard);
// Runs one life and makes its line; a life that throws fails with what it threw.
nlohmann::json RunLife(const Campaign& campaign, size_t index);

// Runs the shard's lives (split over `jobs` processes) and writes the header
// and every life's line to `out`, in index order. Returns the lines.
std::vector<nlohmann::json> RunShard(const Campaign& campaign, const Shard& shard, unsigned jobs, std::ostream& out);

// Joins shards' outputs: every life of the plan exactly once, from shards of
// one plan. Throws std::runtime_error saying what is missing or doubled.
std::vector<nlohmann::json> MergeShards(const std::vector<std::string>& outputs, nlohmann::json& header);

// The table: lives, passes and times per kind and per fault, each phase's
// longest virtual time, then every failed life with its first problem.
void WriteSummary(const std::string& name, const std::vector<nlohmann::json>& lives, std::ostream& out);

}  // namespace campaign
