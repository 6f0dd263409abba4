/*
 * Turns a campaign file in TOML into the list of lives to run. LoadCampaign reads the file and
 * ParseCampaign does the rest: it reads [checks] first, then hands each [[kind]] section to the
 * planner registered under that name and appends the lives it returns. Mistakes found here are
 * thrown as InputError with the line they stand on. Glob expands file patterns in a fixed order,
 * and planDigest condenses the ids of the planned lives into a short text for comparing plans.
 */
#include "tools/campaign/campaign.h"

#include <fnmatch.h>

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "tools/boardsim/input_error.h"
#include "tools/campaign/kinds.h"

namespace campaign {

namespace {

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// "port 0x72-0x73", "port 0xED", "memory 0xFD000000-0xFDFFFFFF"
std::optional<StoreRange> ParseStoreRange(const std::string& text) {
  // The first space parts the kind from the span. "port 0x72-0x73" gives first 0x72 and last 0x73;
  // "port 0xED" has no dash, so both ends are 0xED. Both ends belong to the range, and one that
  // runs backwards is refused.
  const size_t space = text.find(' ');
  if (space == std::string::npos) return std::nullopt;
  const std::string kind = text.substr(0, space);
  if (kind != "port" && kind != "memory") return std::nullopt;
  const std::string span = text.substr(space + 1);
  const size_t dash = span.find('-');
  const auto first = boardsim::ParseNumber(span.substr(0, dash), ~uint64_t{0});
  const auto last = dash == std::string::npos ? first : boardsim::ParseNumber(span.substr(dash + 1), ~uint64_t{0});
  if (!first.ok || !last.ok || last.value < first.value) return std::nullopt;
  return StoreRange{kind == "port", first.value, last.value};
}

void ReadChecks(const std::string& source, const toml::table& table, Campaign& campaign) {
  for (auto&& [key, node] : table) {
    const std::string k(key.str());
    if (k == "phase-virtual-seconds" || k == "life-host-seconds") {
      // A whole number is accepted too, since toml++ converts it to double; zero, negative values
      // and other types are refused.
      const auto value = node.value<double>();
      if (!value || *value <= 0) throw boardsim::InputError(source, LineOf(node), k + " must be a positive number");
      (k == "life-host-seconds" ? campaign.lifeHostSeconds : campaign.checks.phaseVirtualSeconds) = *value;
    } else if (k == "stray-stores-allowed") {
      const toml::array* list = node.as_array();
      if (list == nullptr) throw boardsim::InputError(source, LineOf(node), k + " must be a list of ranges");
      for (const toml::node& item : *list) {
        const auto text = item.value<std::string>();
        // An item that is not a string takes the same path as an unreadable range, so both are
        // reported at the item's own line.
        const auto range = text ? ParseStoreRange(*text) : std::nullopt;
        if (!range) {
          throw boardsim::InputError(source, LineOf(item),
                                     "a store range is \"port FIRST[-LAST]\" or \"memory FIRST[-LAST]\"");
        }
        campaign.checks.strayStoresAllowed.push_back(*range);
      }
    } else {
      // Refusing unknown keys makes a misspelt one show up instead of silently leaving the default
      // in force.
      throw boardsim::InputError(source, LineOf(node),
                                 fmt::format("unknown key '{}' in [checks] (phase-virtual-seconds, life-host-seconds, "
                                             "stray-stores-allowed)",
                                             k));
    }
  }
}

}  // namespace

std::string Campaign::planDigest() const {
  // FNV-1a over the ids: enough to tell two plans apart, and the same everywhere.
  uint64_t hash = 0xcbf29ce484222325ull;
  // The newline closes each id, so the ids "ab", "c" and "a", "bc" hash differently. Order counts
  // as well. The cast to uint8_t gives the same result whether char is signed or not.
  for (const PlannedLife& life : lives) {
    for (const char c : life.id + "\n") hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  }
  return fmt::format("{:016x}", hash);
}

std::vector<std::filesystem::path> Glob(const std::filesystem::path& folder, const std::string& pattern) {
  namespace fs = std::filesystem;
  std::vector<fs::path> found;
  // Without wildcards the pattern names one file; if it does not exist the result is empty, not an
  // error.
  if (pattern.find_first_of("*?[") == std::string::npos) {
    const fs::path path = (folder / pattern).lexically_normal();
    if (fs::is_regular_file(path)) found.push_back(path);
    return found;
  }
  // Walk from the deepest folder the pattern names without wildcards.
  const fs::path whole = (folder / pattern).lexically_normal();
  fs::path root;
  for (const fs::path& part : whole) {
    if (part.string().find_first_of("*?[") != std::string::npos) break;
    root /= part;
  }
  if (!fs::is_directory(root)) return found;
  std::string match = whole.string();
  // "**/" matches any depth of folders, none included.
  for (size_t at; (at = match.find("**/")) != std::string::npos;) match.replace(at, 3, "*");
  const bool anyDepth = whole.string().find("**") != std::string::npos;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = entry.path().lexically_normal().string();
    if (fnmatch(match.c_str(), path.c_str(), anyDepth ? 0 : FNM_PATHNAME) == 0) found.push_back(entry.path().lexically_normal());
  }
  // Directory iteration has no defined order; sorting makes the result the same on each run.
  std::sort(found.begin(), found.end());
  return found;
}

Campaign ParseCampaign(const std::string& text, const std::filesystem::path& file, const sim::ModulePaths& modules) {
  const std::string source = file.string();
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    // Syntax errors are rethrown as InputError, so callers meet one type for bad input.
    throw boardsim::InputError(source, static_cast<int>(error.source().begin.line), std::string(error.description()));
  }
  Campaign campaign;
  campaign.source = source;
  // The file's stem is the default, "nightly" for nightly.toml, until a name key replaces it.
  campaign.name = file.stem().string();
  // Checks first: the kinds' lives take them along.
  if (const toml::node* checks = root.get("checks")) {
    if (!checks->is_table()) throw boardsim::InputError(source, LineOf(*checks), "checks must be a table");
    ReadChecks(source, *checks->as_table(), campaign);
  }
  const PlanContext context{file.parent_path(), modules, campaign.checks};
  // A toml++ table iterates by sorted key, so the kinds' lives follow the order of the kind names,
  // not of the file. Sections of one kind keep their file order.
  for (auto&& [key, node] : root) {
    const std::string k(key.str());
    if (k == "checks") continue;
    if (k == "name") {
      const auto name = node.value<std::string>();
      if (!name || name->empty()) throw boardsim::InputError(source, LineOf(node), "name must be a text");
      campaign.name = *name;
      continue;
    }
    const KindPlanner* planner = FindKind(k);
    if (planner == nullptr) {
      throw boardsim::InputError(source, LineOf(node),
                                 fmt::format("unknown section '{}' (name, checks, {})", k, fmt::join(KindNames(), ", ")));
    }
    const toml::array* sections = node.as_array();
    // A single [kind] table, a plain value or an empty list is refused here. The check also
    // guarantees that as_table() below is not null.
    if (sections == nullptr || !sections->is_array_of_tables()) {
      throw boardsim::InputError(source, LineOf(node), fmt::format("write [[{}]] for each set of lives", k));
    }
    for (const toml::node& section : *sections) {
      for (PlannedLife& life : (*planner)(source, *section.as_table(), context)) campaign.lives.push_back(std::move(life));
    }
  }
  return campaign;
}

// The path is passed on beside the text because the parser needs it for error messages, the
// default name and the folder handed to the planners.
Campaign LoadCampaign(const std::filesystem::path& file, const sim::ModulePaths& modules) {
  return ParseCampaign(boardsim::ReadInputFile(file.string()), file, modules);
}

}  // namespace campaign
