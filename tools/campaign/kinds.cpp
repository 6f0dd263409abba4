/*
 * Turns each section of a campaign file into an ordered list of lives to run later. A caller looks
 * a planner up by kind with FindKind and hands it the section's table. The planner checks the keys
 * through a SectionReader, expands the lists into combinations, and returns PlannedLife entries.
 * Each entry carries its id and inputs for the report and a run closure that holds what the life
 * needs, so nothing points back into the planner's locals. Mistakes found in the section are
 * thrown as boardsim::InputError with the file and line.
 */
#include "tools/campaign/kinds.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "tools/boardsim/input_error.h"
#include "tools/campaign/campaign.h"
#include "tools/campaign/faults.h"
#include "tools/campaign/flash_parts.h"
#include "tools/campaign/interleaving.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/scenario_file.h"

namespace campaign {

// Only the kind is stored by value. The source name and the table are references, so a reader must
// not outlive them; the planners keep theirs on the stack.
SectionReader::SectionReader(const std::string& source, const toml::table& table, std::string kind)
    : source_(source), table_(table), kind_(std::move(kind)) {}

// Points at the key's value when the key is present, and at the start of the section when it is
// absent or null. It always throws, which lets callers use a pointer or optional right after
// testing it.
void SectionReader::fail(const char* key, const std::string& problem) const {
  const toml::node* node = key != nullptr ? table_.get(key) : nullptr;
  const int line = static_cast<int>((node != nullptr ? node->source() : table_.source()).begin.line);
  throw boardsim::InputError(source_, line, fmt::format("[[{}]]: {}", kind_, problem));
}

// Planners call this first, so a misspelled optional key is an error instead of being silently
// taken as absent. It stops at the first unknown key and lists the allowed ones in the message.
void SectionReader::allow(std::initializer_list<const char*> keys) const {
  for (auto&& [key, node] : table_) {
    bool known = false;
    for (const char* k : keys) known = known || key.str() == k;
    if (!known) {
      std::string names;
      for (const char* k : keys) names += (names.empty() ? "" : ", ") + std::string(k);
      throw boardsim::InputError(source_, static_cast<int>(node.source().begin.line),
                                 fmt::format("[[{}]]: unknown key '{}' ({})", kind_, key.str(), names));
    }
  }
}

// An absent key and an empty list give the same empty result, so callers apply their default to
// both.
std::vector<std::string> SectionReader::texts(const char* key) const {
  std::vector<std::string> found;
  const toml::node* node = table_.get(key);
  if (node == nullptr) return found;
  const toml::array* list = node->as_array();
  if (list == nullptr) fail(key, fmt::format("{} must be a list of texts", key));
  for (const toml::node& item : *list) {
    // For an item that is not a string this may hold nothing, so it is dereferenced only after the
    // is_string test below.
    const auto text = item.value<std::string>();
    if (!item.is_string()) fail(key, fmt::format("{} must be a list of texts", key));
    found.push_back(*text);
  }
  return found;
}

std::optional<std::string> SectionReader::text(const char* key) const {
  const toml::node* node = table_.get(key);
  if (node == nullptr) return std::nullopt;
  if (!node->is_string()) fail(key, fmt::format("{} must be a text", key));
  return *node->value<std::string>();
}

// A file matched by two patterns is listed twice, and the planners then plan its lives twice.
std::vector<std::filesystem::path> SectionReader::files(const char* key, const std::filesystem::path& folder) const {
  std::vector<std::filesystem::path> found;
  for (const std::string& pattern : texts(key)) {
    const auto matched = Glob(folder, pattern);
    if (matched.empty()) fail(key, fmt::format("'{}' matches no file", pattern));
    found.insert(found.end(), matched.begin(), matched.end());
  }
  return found;
}

namespace {

// A file as named from the campaign's folder, unless it lies outside.
std::string NameInCampaign(const std::filesystem::path& file, const std::filesystem::path& folder) {
  // Works on the path text alone, without touching the disk. With folder /c, /c/s/a.toml becomes
  // s/a.toml, while /d/a.toml would become ../d/a.toml and so keeps its full path.
  const std::filesystem::path relative = file.lexically_relative(folder);
  return (relative.empty() || *relative.begin() == "..") ? file.string() : relative.string();
}

// scenarios x boards x faults: each fault put into each scenario it can strike.
std::vector<PlannedLife> PlanMatrix(const std::string& source, const toml::table& table, const PlanContext& context) {
  SectionReader r(source, table, "matrix");
  r.allow({"scenarios", "boards", "faults"});
  const auto scenarios = r.files("scenarios", context.folder);
  // Reached for an absent key as well as an empty list, since a pattern without a match has
  // already failed in files().
  if (scenarios.empty()) r.fail(nullptr, "scenarios names no scenario");
  // No boards: each scenario's own. "default" is the built-in board.
  std::vector<std::optional<std::string>> boards;
  for (const std::string& b : r.texts("boards")) {
    boards.push_back(b == "default" ? b : (context.folder / b).lexically_normal().string());
  }
  // One empty entry keeps the board loop below running once per scenario; it is reported as "own".
  if (boards.empty()) boards.push_back(std::nullopt);
  std::vector<const Fault*> faults;
  for (const std::string& name : r.texts("faults")) {
    if (name == "all") {
      // Only pointers are kept, and they travel on into the lives' closures, so the fault table
      // must stay in place as long as the lives do.
      for (const Fault& f : AllFaults()) faults.push_back(&f);
    } else if (const Fault* f = FindFault(name)) {
      faults.push_back(f);
    } else {
      r.fail("faults", fmt::format("unknown fault '{}' (`boardcampaign faults` lists them)", name));
    }
  }
  // Without faults the matrix still has one column. The fault table must keep an entry named
  // "none", because its pointer is used below.
  if (faults.empty()) faults.push_back(FindFault("none"));

  std::vector<PlannedLife> lives;
  // The scenario varies slowest and the fault fastest. Two scenarios, no boards and three faults
  // give at most 2 x 1 x 3 = 6 lives, fewer when a fault does not apply.
  for (const auto& scenario : scenarios) {
    const std::string text = boardsim::ReadInputFile(scenario.string());
    const std::string name = NameInCampaign(scenario, context.folder);
    for (const auto& board : boards) {
      for (const Fault* fault : faults) {
        auto faulted = WithFault(text, *fault);
        if (!faulted) continue;  // nothing in this life for the fault to strike
        ScenarioLife spec{scenario.string(), std::move(*faulted), board, fault};
        PlannedLife life;
        life.kind = "matrix";
        life.id = fmt::format("matrix {} board={} fault={}", name, board.value_or("own"), fault->name);
        // WriteSummary groups matrix lives by the "fault" input, so that key and the kind "matrix"
        // must change together with it.
        life.inputs = {{"scenario", name}, {"board", board.value_or("own")}, {"fault", fault->name},
                       {"phase", fault->phase}};
        // Everything is captured by value or moved in, since the context may be gone when the life
        // runs.
        life.run = [spec = std::move(spec), modules = context.modules, checks = context.checks] {
          return RunScenarioLife(spec, modules, checks);
        };
        lives.push_back(std::move(life));
      }
    }
  }
  return lives;
}

// One board per part of a parts list, in each part-table mode.
std::vector<PlannedLife> PlanFlashParts(const std::string& source, const toml::table& table, const PlanContext& context) {
  SectionReader r(source, table, "flash-parts");
  r.allow({"list", "modes"});
  const auto file = r.text("list");
  if (!file) r.fail(nullptr, "list names the parts-list file");
  const std::string path = (context.folder / *file).lexically_normal().string();
  // Shared by the closures of all this section's lives, so the list is loaded once and lives until
  // the last of them is gone.
  auto list = std::make_shared<const FlashPartsList>(LoadFlashPartsList(path));
  std::vector<std::string> modes = r.texts("modes");
  // Checked before planning, because a misspelled mode would otherwise just filter lives away.
  for (const std::string& m : modes) {
    if (m != ToString(PartTableMode::Listed) && m != ToString(PartTableMode::GenericOnly)) {
      r.fail("modes", fmt::format("unknown mode '{}' (listed, generic-only)", m));
    }
  }
  std::vector<PlannedLife> lives;
  for (const FlashPartsLife& planned : PlanFlashPartsLives(*list)) {
    // An empty modes list filters nothing, so every planned mode is kept.
    if (!modes.empty() && std::find(modes.begin(), modes.end(), ToString(planned.mode)) == modes.end()) continue;
    const FlashPartFacts& part = list->parts[planned.part];
    PlannedLife life;
    life.kind = "flash-parts";
    life.id = "flash-parts " + planned.id;
    life.inputs = {{"list", *file}, {"vendor", part.vendor}, {"part", part.name}, {"mode", ToString(planned.mode)}};
    life.run = [list, planned, modules = context.modules] { return RunFlashPartsLife(*list, planned, modules); };
    lives.push_back(std::move(life));
  }
  return lives;
}

// A pad-70 SMI after each access of every phase that shares what its handler
// uses; the plan comes from running each scenario once.
std::vector<PlannedLife> PlanInterleave(const std::string& source, const toml::table& table, const PlanContext& context) {
  SectionReader r(source, table, "interleave");
  r.allow({"scenarios"});
  const auto scenarios = r.files("scenarios", context.folder);
  if (scenarios.empty()) r.fail(nullptr, "scenarios names no scenario");
  std::vector<PlannedLife> lives;
  for (const auto& file : scenarios) {
    const sim::Scenario scenario = boardsim::ParseScenario(boardsim::ReadInputFile(file.string()), file.string());
    const sim::BoardSetup board = boardsim::ScenarioBoard(scenario);
    // Must come before PlanInterleavings, which runs the scenario on this board. Planning
    // therefore costs simulation time even if no life is run afterwards.
    boardsim::CheckScenarioOnBoard(scenario, board);
    const InterleavingPlan plan = PlanInterleavings(board, context.modules, scenario);
    // One runner per scenario: each phase's serial reference is run once per process.
    auto runner = std::make_shared<InterleavingRunner>(board, context.modules, scenario);
    const std::string name = NameInCampaign(file, context.folder);
    for (const InterleavingPoint& point : plan.points) {
      PlannedLife life;
      life.kind = "interleave";
      life.id = fmt::format("interleave {} phase={} access={}", name, point.phase, point.access);
      life.inputs = {{"scenario", name}, {"phase", point.phase}, {"phase_name", point.phaseName},
                     {"module", point.module}, {"access", point.access}};
      // The lives of one scenario share the runner, so what it keeps from one point serves the
      // next. A forked job works on its own copy.
      life.run = [runner, point] { return runner->run(point); };
      lives.push_back(std::move(life));
    }
  }
  return lives;
}

// Built on the first call and never changed after, so pointers into it stay valid. A new kind
// needs an entry here to be found, and KindNames reports them in this order.
const std::vector<std::pair<std::string, KindPlanner>>& Kinds() {
  static const std::vector<std::pair<std::string, KindPlanner>> kinds = {
      {"flash-parts", PlanFlashParts},
      {"interleave", PlanInterleave},
      {"matrix", PlanMatrix},
  };
  return kinds;
}

}  // namespace

// The loop binds by reference, so the returned address is that of the table's own entry, not of a
// copy. An unknown name gives nullptr, which the caller must test.
const KindPlanner* FindKind(const std::string& name) {
  for (const auto& [kind, planner] : Kinds()) {
    if (kind == name) return &planner;
  }
  return nullptr;
}

std::vector<std::string> KindNames() {
  std::vector<std::string> names;
  for (const auto& [kind, planner] : Kinds()) names.push_back(kind);
  return names;
}

}  // namespace campaign
