// The campaign runner: campaign files, faults put into scenarios, the checks
// a fault-matrix life must pass, and shards that split a campaign.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/campaign/campaign.h"
#include "tools/campaign/runner.h"

namespace {

using campaign::Campaign;

const sim::ModulePaths kModules = sim::DefaultModulePaths(BOARD_MODULE_DIR);
const std::filesystem::path kCampaigns = BOARD_SOURCE_DIR "/campaigns";

// The file name serves for error messages and its folder as the base for relative scenario paths,
// which is why the campaigns below write "../scenarios/". The text itself comes from the argument.
Campaign Parse(const std::string& text) { return campaign::ParseCampaign(text, kCampaigns / "test.toml", kModules); }

// Counts how often each life is handed out over all shards: 0 would be a lost life and 2 a
// repeated one. The sizes include an empty campaign and more shards than lives, such as 5 lives in
// 64 shards, where many shards must be empty. The at() call throws if a shard names a life beyond
// the end.
TEST(CampaignShards, EveryLifeRunsInExactlyOneShard) {
  for (const size_t lives : {0u, 1u, 5u, 49u, 2355u}) {
    for (const size_t count : {1u, 2u, 3u, 4u, 7u, 64u}) {
      std::vector<int> runs(lives, 0);
      for (size_t i = 0; i < count; ++i) {
        for (const size_t life : campaign::LivesOfShard(lives, {i, count})) ++runs.at(life);
      }
      for (size_t life = 0; life < lives; ++life) {
        ASSERT_EQ(runs[life], 1) << "life " << life << " of " << lives << " in " << count << " shards";
      }
    }
  }
}

TEST(CampaignShards, ShardTextAndBatchEngines) {
  EXPECT_EQ(campaign::ParseShard("2/4")->index, 2u);
  EXPECT_EQ(campaign::ParseShard("2/4")->count, 4u);
  // Indexes start at 0, so 4/4 lies one past the last shard, and a count of 0 has no shards. The
  // other texts lack a part, have one too many or aren't plain numbers.
  for (const char* bad : {"4/4", "1", "/4", "1/0", "a/b", "-1/3", "1/2/3"}) EXPECT_FALSE(campaign::ParseShard(bad)) << bad;

  // A Slurm array may start anywhere: task 5 of --array=4-7 is shard 1 of 4.
  const auto slurm = campaign::ShardFromEnvironment(
      {{"SLURM_ARRAY_TASK_ID", "5"}, {"SLURM_ARRAY_TASK_MIN", "4"}, {"SLURM_ARRAY_TASK_COUNT", "4"}}, std::nullopt);
  ASSERT_TRUE(slurm);
  // The index is the task number less the lowest one, 5 - 4 = 1.
  EXPECT_EQ(slurm->index, 1u);
  EXPECT_EQ(slurm->count, 4u);
  // A Kubernetes pod knows its index only: the count comes from the Job.
  EXPECT_FALSE(campaign::ShardFromEnvironment({{"JOB_COMPLETION_INDEX", "3"}}, std::nullopt));
  const auto k8s = campaign::ShardFromEnvironment({{"JOB_COMPLETION_INDEX", "3"}}, 8);
  ASSERT_TRUE(k8s);
  EXPECT_EQ(k8s->index, 3u);
  EXPECT_EQ(k8s->count, 8u);
  // With 8 shards the valid indexes are 0 to 7, so an index equal to the count is refused instead
  // of wrapped round.
  EXPECT_FALSE(campaign::ShardFromEnvironment({{"JOB_COMPLETION_INDEX", "8"}}, 8));
  EXPECT_FALSE(campaign::ShardFromEnvironment({}, std::nullopt));
}

// A small campaign of real lives: two scenarios, three faults.
const char* const kSmall = R"(
name = "small"
[[matrix]]
scenarios = ["../scenarios/cold-boot.scenario", "../scenarios/smm-sources.scenario"]
faults = ["none", "smm:gpi-dispatch-missing", "device:ec:obf-never-set"]
)";

// Runs the same campaign once whole and once as three shards, then merges the shards' text output.
// Life by life the result must match, so splitting may change where a life runs but not what it
// reports.
TEST(CampaignShards, ShardsMergeIntoTheWholeCampaign) {
  const Campaign whole = Parse(kSmall);
  // cold-boot has no smm-start for the SMM fault to strike.
  ASSERT_EQ(whole.lives.size(), 5u);
  std::ostringstream alone;
  // Shard 0 of 1 is the entire campaign. The results are used from the return value here, while
  // the shards below are read from the streams they wrote, as a merge would see them.
  const auto unsplit = campaign::RunShard(whole, {0, 1}, 1, alone);

  std::vector<std::string> outputs;
  for (size_t i = 0; i < 3; ++i) {
    std::ostringstream out;
    campaign::RunShard(whole, {i, 3}, 1, out);
    outputs.push_back(out.str());
  }
  nlohmann::json header;
  const auto merged = campaign::MergeShards(outputs, header);
  ASSERT_EQ(merged.size(), unsplit.size());
  for (size_t i = 0; i < merged.size(); ++i) {
    // The merge must restore campaign order, whichever shard a life came from.
    EXPECT_EQ(merged[i]["index"], i);
    EXPECT_EQ(merged[i]["id"], unsplit[i]["id"]);
    EXPECT_EQ(merged[i]["status"], unsplit[i]["status"]) << merged[i]["id"];
    // Virtual time depends on the simulated life alone, so it has to be equal. Host time isn't
    // compared.
    EXPECT_EQ(merged[i]["virtual_ns"], unsplit[i]["virtual_ns"]) << merged[i]["id"];
    EXPECT_TRUE(merged[i]["passed"].get<bool>()) << merged[i].dump();
  }
  EXPECT_EQ(header["lives"], 5);

  // What a merge refuses: a shard missing, one given twice, another plan's shard.
  EXPECT_THROW(campaign::MergeShards({outputs[0], outputs[1]}, header), std::runtime_error);
  EXPECT_THROW(campaign::MergeShards({outputs[0], outputs[1], outputs[1]}, header), std::runtime_error);
  std::ostringstream other;
  // The extra matrix gives this campaign a different list of lives. Its shard 2 of 3 fits by
  // number, so the merge has to notice that the plans differ.
  campaign::RunShard(Parse(std::string(kSmall) + "\n[[matrix]]\nscenarios = [\"../scenarios/cold-boot.scenario\"]\n"),
                     {2, 3}, 1, other);
  EXPECT_THROW(campaign::MergeShards({outputs[0], outputs[1], other.str()}, header), std::runtime_error);
  // A shard that stopped part-way: its header is there, a life is not.
  std::string cut = outputs[2];
  // Keeps the text up to and including the first line break, which leaves the header and drops the
  // lives.
  cut.resize(cut.find('\n') + 1);
  EXPECT_THROW(campaign::MergeShards({outputs[0], outputs[1], cut}, header), std::runtime_error);
}

// With two jobs the lives may finish in another order, but the output must still have the same
// lines in the same order, as the vectors are compared element by element.
TEST(CampaignShards, JobsSplitAShardWithoutChangingIt) {
  const Campaign whole = Parse(kSmall);
  std::ostringstream one, two;
  campaign::RunShard(whole, {0, 1}, 1, one);
  campaign::RunShard(whole, {0, 1}, 2, two);
  // Host times differ; everything else is the same, line for line.
  const auto strip = [](const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto l = nlohmann::json::parse(line);
      // Erasing a key that a line doesn't have does nothing, so the header and the lives can go
      // through the same code.
      l.erase("host_ns");
      lines.push_back(l);
    }
    return lines;
  };
  EXPECT_EQ(strip(one.str()), strip(two.str()));
}

struct FaultCase {
  const char* fault;
  const char* scenario;
  std::optional<const char*> expected;  // nullopt: nothing to strike
};

// The fault is written into the scenario's text, and the result is compared character by
// character. A changed line keeps its comment but with a single space before it, while untouched
// lines keep their spacing. A boot that already has the option doesn't get it twice. A device
// fault becomes a step of its own, placed after the board step or, without one, before the first
// step. A fault whose phase the scenario doesn't reach gives nothing.
TEST(CampaignFaults, EachFaultGoesIntoTheStepsItStrikes) {
  const std::string scenario =
      "# a life\n"
      "board default   # the built-in board\n"
      "boot cold\n"
      "dxe tsc-table 2400000000   # a table\n"
      "smm-start\n";
  const FaultCase cases[] = {
      {"smm:pool-fails", "boot cold\nsmm-start   # here\n", "boot cold\nsmm-start pool-fails # here\n"},
      {"dxe:allocate-pool-fails", scenario.c_str(),
       "# a life\nboard default   # the built-in board\nboot cold\ndxe tsc-table 2400000000 allocate-pool-fails # a "
       "table\nsmm-start\n"},
      {"hob:zero-length", "boot cold\ndxe\n", "boot cold\ndxe hob-list zero-length\n"},
      {"pei:get-boot-mode-fails", "boot cold\nboot s3 get-boot-mode-fails\n",
       "boot cold get-boot-mode-fails\nboot s3 get-boot-mode-fails\n"},
      {"device:ec:ibf-stuck", scenario.c_str(),
       "# a life\nboard default   # the built-in board\ndevice-fault ec ibf-stuck\nboot cold\ndxe tsc-table 2400000000   "
       "# a table\nsmm-start\n"},
      {"device:pit:output-never-rises", "# no board\nboot cold\n", "# no board\ndevice-fault pit output-never-rises\nboot cold\n"},
      {"smm:pool-fails", "boot cold\ndxe\n", std::nullopt},
      {"dxe:allocate-pool-fails", "boot cold\nsmm-start\n", std::nullopt},
  };
  for (const FaultCase& c : cases) {
    const campaign::Fault* fault = campaign::FindFault(c.fault);
    ASSERT_NE(fault, nullptr) << c.fault;
    // An empty result is a proper answer here, meaning that this fault has no step to strike in
    // this scenario.
    const auto faulted = campaign::WithFault(c.scenario, *fault);
    if (!c.expected) {
      EXPECT_FALSE(faulted) << c.fault;
      continue;
    }
    ASSERT_TRUE(faulted) << c.fault;
    EXPECT_EQ(*faulted, *c.expected) << c.fault;
    // Matching text isn't enough: the parser has to accept the faulted scenario as well.
    EXPECT_NO_THROW(boardsim::ParseScenario(*faulted, "faulted")) << c.fault << ":\n" << *faulted;
  }
}

TEST(CampaignFaults, EveryFaultOfTheCatalogueMakesAScenarioThatParses) {
  // Has a boot, a DXE phase, an SMM start and an SMI, so that each fault of the catalogue finds
  // something to strike. A new fault that needs another kind of step would need it added here.
  const std::string scenario = "board default\nboot cold\ndxe\nsmm-start\npad-event 70\n";
  for (const campaign::Fault& f : campaign::AllFaults()) {
    const auto faulted = campaign::WithFault(scenario, f);
    ASSERT_TRUE(faulted) << f.name;
    EXPECT_NO_THROW(boardsim::ParseScenario(*faulted, f.name)) << *faulted;
  }
}

// The checks on hand-made lives: what a board that survives the fault must show.
campaign::LifeOutcome RunWith(const std::string& scenario, const std::string& fault,
                              const campaign::LifeChecks& checks = {}) {
  // The fault must exist and must find a step to strike, because both results are dereferenced
  // unchecked. The life gets the altered text and also the fault itself, from which the checks can
  // tell what outcome it implies.
  const campaign::Fault* f = campaign::FindFault(fault);
  campaign::ScenarioLife life{"test.scenario", *campaign::WithFault(scenario, *f), std::nullopt, f};
  return campaign::RunScenarioLife(life, kModules, checks);
}

// Both lives miss the same protocol. In the first it comes from the fault, so the halt with status
// 3 counts as the expected outcome. In the second it is part of the scenario and no fault or
// expectation accounts for it, so the identical halt is a problem.
TEST(CampaignChecks, AHaltTheFaultImpliesPassesAndOneItDoesNotFails) {
  const std::string life = "board default\nboot cold\nsmm-start\n";
  const auto halted = RunWith(life, "smm:gpi-dispatch-missing");
  EXPECT_EQ(halted.status, 3);
  EXPECT_TRUE(halted.passed()) << halted.problems.front();
  // The same halt in a scenario that does not expect it, without a fault to explain it.
  const auto unexplained = RunWith("board default\nboot cold\nsmm-start gpi-dispatch-missing\n", "none");
  ASSERT_FALSE(unexplained.passed());
  EXPECT_NE(unexplained.problems.front().find("halted with 0xF7"), std::string::npos) << unexplained.problems.front();
}

struct ImpliedCase {
  const char* scenario;
  const char* fault;
  int status;
  std::vector<unsigned> haltCodes;
};

// The implied status is worked out from the parsed scenario and the fault, without running a life.
// A missing dispatch protocol means a halt only if SMM starts at all. When two conditions meet,
// the one BoardSmm checks first decides: not being in SMM cancels the expected 0xF7, but a missing
// Base2 still gives 0xF1. A fault that has no bearing on the expected halt leaves it in place, as
// in the last case.
TEST(CampaignChecks, TheStatusAFaultImpliesFollowsBoardSmmsOrderOfChecks) {
  const ImpliedCase cases[] = {
      {"boot cold\nsmm-start\n", "smm:gpi-dispatch-missing", 3, {0xF7}},
      {"boot cold\nsmm-start\n", "smm:pool-fails", 0, {}},
      {"boot cold\ndxe\n", "smm:gpi-dispatch-missing", 0, {}},
      // Outside SMM BoardSmm leaves before any halt of its own...
      {"boot cold\nsmm-start gpi-dispatch-missing\nexpect halt = 0xF7\n", "smm:not-in-smm", 0, {}},
      {"boot cold\nsmm-start not-in-smm\n", "smm:sx-dispatch-missing", 0, {}},
      // ...but it needs SMM Base2 to ask, so that one halts first.
      {"boot cold\nsmm-start not-in-smm\n", "smm:base2-missing", 3, {0xF1}},
      {"boot cold\nsmm-start base2-missing\nexpect halt = 0xF1\n", "smm:not-in-smm", 3, {0xF1}},
      {"boot cold\nsmm-start variable-missing\nexpect halt = 0xF5\n", "device:ec:ibf-stuck", 3, {0xF5}},
  };
  for (const ImpliedCase& c : cases) {
    const auto implied =
        campaign::Implied(boardsim::ParseScenario(c.scenario, "implied"), *campaign::FindFault(c.fault));
    EXPECT_EQ(implied.status, c.status) << c.scenario << c.fault;
    EXPECT_EQ(implied.haltCodes, c.haltCodes) << c.scenario << c.fault;
  }
}

TEST(CampaignChecks, StoresWhereNothingAnswersMustBeOnTheBoardsOwnRegisters) {
  // Without the CMOS bank, BoardPei's boot-path update lands where nothing answers.
  const std::string life = "board default\nboot cold\n";
  const auto unlisted = RunWith(life, "absent:cmos");
  ASSERT_FALSE(unlisted.passed());
  EXPECT_NE(unlisted.problems.front().find("port 0x72"), std::string::npos) << unlisted.problems.front();
  campaign::LifeChecks checks;
  // Covers the index port and the data port, since one update of the bank uses both. With just
  // this range added, the same life passes, so the stray stores were its only problem.
  checks.strayStoresAllowed.push_back({true, 0x72, 0x73});
  const auto listed = RunWith(life, "absent:cmos", checks);
  EXPECT_TRUE(listed.passed()) << listed.problems.front();
}

TEST(CampaignChecks, APhaseLongerThanItsBoundFails) {
  campaign::LifeChecks checks;
  // Half a second lies below the one-second wait that a single command costs with this fault, so
  // one such command already exceeds the bound.
  checks.phaseVirtualSeconds = 0.5;
  // A dead EC costs the PEI phase a one-second wait per command.
  const auto slow = RunWith("board default\nboot cold\n", "device:ec:ibf-stuck", checks);
  ASSERT_FALSE(slow.passed());
  EXPECT_NE(slow.problems.front().find("the PEI phase took"), std::string::npos) << slow.problems.front();
}

TEST(CampaignChecks, MainMemoryOutsideTheSharedAreaIsNotTheModules) {
  // BoardSmm writes telemetry into the shared area CMOS names; a store checked
  // against another area is one into memory it does not own.
  const std::string life =
      "board default\ncmos 0xF6 0x86\ncmos 0xE1 0x20\nboot cold\nsmm-start\npad-event 70\n";
  EXPECT_TRUE(RunWith(life, "none").passed());
  // The extra steps come after smm-start. CMOS now names another area, but the module goes on
  // storing to the one it has already taken up, and the check must accept that area instead of
  // reading CMOS afresh.
  const auto moved = RunWith(life + "cmos 0xE1 0x30\npad-event 70\n", "none");
  EXPECT_TRUE(moved.passed()) << "the cached area stays BoardSmm's: " << moved.problems.front();
}

struct BadCampaign {
  const char* text;
  const char* problem;
};

// A pattern that matches no file is an error, so a misspelt name can't quietly shrink a campaign.
// Misspelt keys and sections are refused for the same reason. For the broken TOML in the last case
// only the position is compared, as the wording comes from the parser.
TEST(CampaignFile, BadCampaignsAreRefusedWithTheirLine) {
  const BadCampaign cases[] = {
      {"[[matrix]]\nscenarios = [\"nothing-*.scenario\"]\n", "test.toml:2: [[matrix]]: 'nothing-*.scenario' matches no file"},
      {"[[matrix]]\nscenarios = [\"../scenarios/cold-boot.scenario\"]\nfaults = [\"smm:nope\"]\n",
       "test.toml:3: [[matrix]]: unknown fault 'smm:nope'"},
      {"[[matrix]]\nscenario = []\n", "test.toml:2: [[matrix]]: unknown key 'scenario'"},
      {"[[sweep]]\n", "test.toml:1: unknown section 'sweep'"},
      {"[matrix]\n", "test.toml:1: write [[matrix]] for each set of lives"},
      {"[checks]\nphase-virtual-seconds = -1\n", "test.toml:2: phase-virtual-seconds must be a positive number"},
      {"[checks]\nstray-stores-allowed = [\"port\"]\n", "test.toml:2: a store range is"},
      {"[checks]\nstray-stores-allowed = [\"io 0x80\"]\n", "test.toml:2: a store range is"},
      {"name = \n", "test.toml:1:"},
  };
  for (const BadCampaign& c : cases) {
    try {
      Parse(c.text);
      // Reached only if parsing returned normally. An exception of another type isn't caught here
      // and fails the test as well.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const boardsim::InputError& error) {
      const std::string message = error.what();
      EXPECT_NE(message.find(c.problem), std::string::npos) << message;
    }
  }
}

TEST(CampaignFile, GlobsNameFilesInOrderAtAnyDepth) {
  // The double star also matches no folder at all, so this list must contain the files directly in
  // scenarios as well as those in its subfolders.
  const auto all = campaign::Glob(kCampaigns, "../scenarios/**/*.scenario");
  const auto top = campaign::Glob(kCampaigns, "../scenarios/*.scenario");
  const auto dxe = campaign::Glob(kCampaigns, "../scenarios/dxe/*.scenario");
  ASSERT_FALSE(top.empty());
  ASSERT_FALSE(dxe.empty());
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  // A set drops duplicates, so equal sizes mean that no file was listed twice.
  EXPECT_EQ(std::set(all.begin(), all.end()).size(), all.size());
  // With the two lists known to be non-empty, finding each of their files exactly once also shows
  // that the full list isn't empty.
  for (const auto& f : top) EXPECT_EQ(std::count(all.begin(), all.end(), f), 1) << f;
  for (const auto& f : dxe) EXPECT_EQ(std::count(all.begin(), all.end(), f), 1) << f;
  for (const auto& f : top) EXPECT_EQ(f.parent_path().filename(), "scenarios") << "a single * stays in its folder";
}

}  // namespace
