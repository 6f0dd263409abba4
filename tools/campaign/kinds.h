// The kinds of lives a campaign file can ask for, one [[section]] each: how
// a section becomes an ordered list of lives.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <toml++/toml.h>

#include "sim/life/life.h"
#include "tools/campaign/scenario_life.h"

namespace campaign {

struct PlannedLife;

struct PlanContext {
  std::filesystem::path folder;  // the campaign file's: paths are relative to it
  sim::ModulePaths modules;
  LifeChecks checks;  // the campaign's
};

using KindPlanner = std::function<std::vector<PlannedLife>(const std::string& source, const toml::table& section,
                                                           const PlanContext& context)>;

const KindPlanner* FindKind(const std::string& name);
std::vector<std::string> KindNames();

// Reading a section: every key known, lists of texts, paths against the campaign's folder.
class SectionReader {
 public:
  SectionReader(const std::string& source, const toml::table& table, std::string kind);
  void allow(std::initializer_list<const char*> keys) const;
  std::vector<std::string> texts(const char* key) const;  // empty when absent
  std::optional<std::string> text(const char* key) const;
  // Files matching each pattern, in pattern order; a pattern matching none is an error.
  std::vector<std::filesystem::path> files(const char* key, const std::filesystem::path& folder) const;
  [[noreturn]] void fail(const char* key, const std::string& problem) const;

 private:
  const std::string& source_;
  const toml::table& table_;
  std::string kind_;
};

}  // namespace campaign
