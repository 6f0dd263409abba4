// boardcampaign: runs many lives from one campaign file, or the part of them
// a batch engine gives this machine, and joins what the machines wrote.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "tools/boardsim/input_error.h"
#include "tools/campaign/campaign.h"
#include "tools/campaign/faults.h"
#include "tools/campaign/runner.h"

// The platform's array of "NAME=value" strings, ended by a null pointer.
extern char** environ;

namespace {

// Exit status when a life failed, a merge was refused or an exception reached main.
constexpr int kFailed = 1;
// Exit status when the command line, an input file or the output path cannot be used.
constexpr int kBadInput = 2;

std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Splits at the first '=', so a value may hold more of them: "A=b=c" gives A the value "b=c".
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// True for an empty list, so a shard that was given no lives exits with 0.
bool AllPassed(const std::vector<nlohmann::json>& lives) {
  for (const auto& l : lives) {
    if (!l["passed"].get<bool>()) return false;
  }
  return true;
}

int Run(int argc, char** argv) {
  CLI::App app{"Runs the lives of a campaign file, split across machines if asked, and joins their outputs."};
  // Exactly one subcommand is required. Once faults, merge and list have returned, the rest of the
  // function can take "run" for granted.
  app.require_subcommand(1);
  std::string moduleDir = BOARDCAMPAIGN_MODULE_DIR;
  app.add_option("--modules", moduleDir, "folder of the modules built for the host")->capture_default_str();

  CLI::App* run = app.add_subcommand("run", "run a campaign, or one shard of it");
  // Bound to both run and list; they cannot clash because one command line has only one of them.
  std::string campaignFile;
  std::string shardText;
  std::optional<size_t> shards;
  std::string output;
  unsigned jobs = 1;
  run->add_option("campaign", campaignFile, "campaign file (TOML)")->required();
  run->add_option("--shard", shardText,
                  "run shard I of N (I/N); without it, the shard a Slurm job array or a Kubernetes indexed Job gives, "
                  "else all");
  run->add_option("--shards", shards, "how many shards a Kubernetes indexed Job has (its completions)");
  run->add_option("-o,--output", output, "write the JSON lines here (default: standard output)");
  run->add_option("-j,--jobs", jobs, "processes to split this shard's lives over")->capture_default_str();

  CLI::App* merge = app.add_subcommand("merge", "join the JSON lines of every shard of one campaign");
  std::vector<std::string> inputs;
  std::string mergedOutput;
  merge->add_option("outputs", inputs, "the shards' JSON lines files")->required();
  merge->add_option("-o,--output", mergedOutput, "write the joined lines here");

  CLI::App* list = app.add_subcommand("list", "list a campaign's lives with their index, without running them");
  list->add_option("campaign", campaignFile, "campaign file (TOML)")->required();
  app.add_subcommand("faults", "list every fault a matrix can name");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // CLI11 reports a request for help as a ParseError with exit code 0; app.exit prints the text
    // for it.
    if (error.get_exit_code() == 0) return app.exit(error);
    std::cerr << "boardcampaign: " << error.what() << "\n";
    return kBadInput;
  }
  // Has to follow the parse, which may have replaced the default module folder.
  const sim::ModulePaths modules = sim::DefaultModulePaths(moduleDir);

  if (app.got_subcommand("faults")) {
    for (const campaign::Fault& f : campaign::AllFaults()) {
      std::cout << fmt::format("{:<44} {:<10} {}\n", f.name, f.phase.empty() ? "-" : f.phase,
                               f.haltCode ? fmt::format("halts 0x{:02X}", *f.haltCode) : "carries on");
    }
    return 0;
  }
  // Merging works from the shards' text alone: neither the campaign file nor its scenarios are
  // loaded.
  if (*merge) {
    std::vector<std::string> texts;
    try {
      for (const std::string& file : inputs) texts.push_back(boardsim::ReadInputFile(file));
    } catch (const boardsim::InputError& error) {
      std::cerr << "boardcampaign: " << error.what() << "\n";
      return kBadInput;
    }
    nlohmann::json header;
    std::vector<nlohmann::json> lives;
    try {
      // Fills header as well, with the campaign line the shards agree on.
      lives = campaign::MergeShards(texts, header);
    } catch (const std::exception& error) {
      std::cerr << "boardcampaign: merge: " << error.what() << "\n";
      return kFailed;
    }
    if (!mergedOutput.empty()) {
      std::ofstream out(mergedOutput);
      out << header.dump() << "\n";
      for (const auto& l : lives) out << l.dump() << "\n";
      if (!out) throw std::runtime_error(mergedOutput + ": cannot write");
    }
    campaign::WriteSummary(header["name"].get<std::string>(), lives, std::cout);
    return AllPassed(lives) ? 0 : kFailed;
  }

  campaign::Campaign plan;
  std::optional<campaign::Shard> shard;
  try {
    plan = campaign::LoadCampaign(campaignFile, modules);
    // An explicit --shard wins, and the environment is then not looked at. A text that does not
    // parse is an error, not a fall back to all lives. Under the I/N rule 3/4 is the last of four
    // shards.
    if (!shardText.empty()) {
      shard = campaign::ParseShard(shardText);
      if (!shard) throw boardsim::InputError("--shard", 0, "'" + shardText + "' is not I/N with 0 <= I < N");
    } else {
      shard = campaign::ShardFromEnvironment(Environment(), shards);
    }
  } catch (const boardsim::InputError& error) {
    std::cerr << "boardcampaign: " << error.what() << "\n";
    return kBadInput;
  }
  if (*list) {
    // Prints the whole plan. The number is the index that the life lines, the merge errors and the
    // summary use.
    for (size_t i = 0; i < plan.lives.size(); ++i) std::cout << i << " " << plan.lives[i].id << "\n";
    return 0;
  }
  // No shard from either source means shard 0 of 1, which is every life.
  const campaign::Shard mine = shard.value_or(campaign::Shard{0, 1});
  std::ofstream file;
  if (!output.empty()) {
    // Opened before any life runs, so a path that cannot be written costs no simulation time.
    file.open(output);
    if (!file) {
      std::cerr << "boardcampaign: " << output << ": cannot write\n";
      return kBadInput;
    }
  }
  std::ostream& out = output.empty() ? std::cout : file;
  const auto lives = campaign::RunShard(plan, mine, jobs, out);
  // When the JSON lines go to standard output, the summary goes to standard error, so a reader of
  // the lines never meets the table.
  std::ostream& summary = output.empty() ? std::cerr : std::cout;
  // The shard is named only when there are several, such as "nightly (shard 2/8)".
  campaign::WriteSummary(mine.count > 1 ? fmt::format("{} (shard {}/{})", plan.name, mine.index, mine.count) : plan.name,
                         lives, summary);
  return AllPassed(lives) ? 0 : kFailed;
}

}  // namespace

int main(int argc, char** argv) {
  // Catches what Run lets through, such as the error RunShard throws when a job stopped early.
  try {
    return Run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "boardcampaign: " << error.what() << "\n";
    return kFailed;
  }
}
