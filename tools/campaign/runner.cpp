/*
 * Runs lives, records each as one JSON line, and later joins and tabulates those lines. RunShard
 * picks a shard's lives and passes each to RunLife, in this process or in forked jobs that hand
 * their lines back through scratch files. MergeShards accepts the outputs only if together they
 * cover the plan exactly once. WriteSummary reads nothing but the lines, so it serves a fresh run
 * and a merge alike. The watchdog's message and alarm belong to the whole process, so a process
 * can run only one life at a time.
 */
#include "tools/campaign/runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "tools/boardsim/input_error.h"

namespace campaign {

namespace {

// What the watchdog says when a life overruns its host time: prepared
// before the life starts, since a signal handler may not allocate.
char watchdogMessage[512];

// Uses only calls allowed in a signal handler, and ends the process without cleanup. In a run
// without jobs that ends the shard; in a forked job it ends that job, and RunShard sees the status
// 9. The life that overran leaves no line.
void Overran(int) {
  const ssize_t written = write(STDERR_FILENO, watchdogMessage, strlen(watchdogMessage));
  (void)written;
  _exit(9);
}

// The key names are a contract: MergeShards reads "index", and WriteSummary and main read
// "passed", "kind", "inputs", "problems", "phases" and the two times. Host seconds become whole
// nanoseconds, so 1.5 becomes 1500000000.
nlohmann::json LifeLine(const Campaign& campaign, size_t index, const LifeOutcome& outcome, double hostSeconds) {
  const PlannedLife& life = campaign.lives[index];
  nlohmann::json phases = nlohmann::json::array();
  for (const PhaseTime& p : outcome.phases) phases.push_back({{"name", p.name}, {"virtual_ns", p.virtualNs}});
  return {{"type", "life"},        {"campaign", campaign.name}, {"index", index},
          {"id", life.id},         {"kind", life.kind},         {"inputs", life.inputs},
          {"status", outcome.status}, {"passed", outcome.passed()}, {"problems", outcome.problems},
          {"virtual_ns", outcome.virtualNs}, {"host_ns", static_cast<uint64_t>(hostSeconds * 1e9)},
          {"phases", phases},      {"detail", outcome.detail}};
}

}  // namespace

// "lives" counts the whole plan, not this shard's part. MergeShards compares "plan" and "shards"
// between outputs and uses "lives" to find gaps.
nlohmann::json HeaderLine(const Campaign& campaign, const Shard& shard) {
  return {{"type", "campaign"}, {"name", campaign.name},   {"source", campaign.source},
          {"lives", campaign.lives.size()}, {"plan", campaign.planDigest()}, {"shard", shard.index},
          {"shards", shard.count}};
}

nlohmann::json RunLife(const Campaign& campaign, size_t index) {
  const PlannedLife& life = campaign.lives.at(index);
  // Must be filled before the alarm is set, since the handler only writes it out. A long id is cut
  // to fit the buffer.
  std::snprintf(watchdogMessage, sizeof watchdogMessage,
                "boardcampaign: life %zu (%s) ran longer than %.0f s of host time: stopped\n", index, life.id.c_str(),
                campaign.lifeHostSeconds);
  struct sigaction action {};
  action.sa_handler = Overran;
  sigaction(SIGALRM, &action, nullptr);
  // alarm takes whole seconds, so the bound is cut and one added: 2.5 gives 3, 10 gives 11. A life
  // that ends between the bound and the alarm still gets its line, with the "took" problem added
  // below.
  alarm(static_cast<unsigned>(campaign.lifeHostSeconds) + 1);
  const auto start = std::chrono::steady_clock::now();
  LifeOutcome outcome;
  // A throw becomes a failed line instead of ending the shard. The outcome then keeps its
  // defaults, with no phases and zero virtual time, because the assignment never happened.
  try {
    outcome = life.run();
  } catch (const boardsim::InputError& error) {
    outcome.status = 2;
    outcome.problems.push_back(std::string("bad input: ") + error.what());
  } catch (const std::exception& error) {
    outcome.status = 1;
    outcome.problems.push_back(std::string("the simulator failed: ") + error.what());
  }
  // Cancels the alarm before anything else, or it could fire while lines are being written.
  alarm(0);
  const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (host > campaign.lifeHostSeconds) {
    outcome.problems.push_back(fmt::format("took {:.1f} s of host time (bound {} s)", host, campaign.lifeHostSeconds));
  }
  return LifeLine(campaign, index, outcome, host);
}

std::vector<nlohmann::json> RunShard(const Campaign& campaign, const Shard& shard, unsigned jobs, std::ostream& out) {
  const std::vector<size_t> mine = LivesOfShard(campaign.lives.size(), shard);
  // Written even when the shard has no lives, because MergeShards needs a campaign line from every
  // shard.
  out << HeaderLine(campaign, shard).dump() << "\n" << std::flush;
  std::vector<nlohmann::json> lines;
  if (jobs <= 1 || mine.size() < 2) {
    for (const size_t i : mine) {
      lines.push_back(RunLife(campaign, i));
      // Flushed after each life, so finished lines survive if a later life is stopped by the
      // watchdog.
      out << lines.back().dump() << "\n" << std::flush;
    }
    return lines;
  }
  // Processes, not threads: every life loads the modules into this process.
  std::vector<std::pair<pid_t, std::string>> children;
  for (unsigned j = 0; j < jobs; ++j) {
    // mkstemp replaces the X's in place, so this must be a writable array. The descriptor is
    // closed at once because the child opens the file by name.
    char path[] = "/tmp/boardcampaign-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) throw std::runtime_error("cannot make a scratch file for a job");
    close(fd);
    // Empties the stdio buffers before the fork, so the child holds no copy of text that could be
    // printed twice.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("cannot start a job");
    if (pid == 0) {
      std::ofstream file(path);
      // Each job takes every jobs-th life. With 7 lives and 3 jobs, job 0 runs positions 0, 3 and
      // 6, job 1 runs 1 and 4, and job 2 runs 2 and 5. A job beyond the number of lives runs none.
      for (size_t k = j; k < mine.size(); k += jobs) file << RunLife(campaign, mine[k]).dump() << "\n" << std::flush;
      // Leaves without destructors or exit handlers, so the parent's copied stream buffers are not
      // written from here. The status tells whether the scratch file took every line.
      _exit(file ? 0 : 1);
    }
    children.emplace_back(pid, path);
  }
  // Ordered by index, which undoes the striding between the jobs.
  std::map<size_t, nlohmann::json> byIndex;
  std::string failure;
  for (const auto& [pid, path] : children) {
    int status = 0;
    // Waiting first means the job has written all it ever will before its file is read.
    waitpid(pid, &status, 0);
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
      nlohmann::json l = nlohmann::json::parse(line);
      const size_t index = l.at("index").get<size_t>();
      byIndex[index] = std::move(l);
    }
    std::remove(path.c_str());
    // Only remembered here, so the remaining jobs are still waited for, their files removed and
    // the finished lines written out before the throw below.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure = "a job of the campaign stopped before its end";
  }
  for (auto& [index, line] : byIndex) {
    out << line.dump() << "\n";
    lines.push_back(std::move(line));
  }
  out << std::flush;
  if (!failure.empty()) throw std::runtime_error(failure);
  return lines;
}

std::vector<nlohmann::json> MergeShards(const std::vector<std::string>& outputs, nlohmann::json& header) {
  std::map<size_t, nlohmann::json> byIndex;
  std::set<size_t> shardsSeen;
  // Null stands for "no campaign line seen yet" through the loop.
  header = nullptr;
  for (const std::string& output : outputs) {
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      nlohmann::json l = nlohmann::json::parse(line);
      if (l.value("type", "") == "campaign") {
        // The first campaign line becomes the reference. Later ones must have the same plan digest
        // and shard count, or equal indexes could mean different lives.
        if (header.is_null()) {
          header = l;
        } else if (l["plan"] != header["plan"] || l["shards"] != header["shards"]) {
          throw std::runtime_error(fmt::format("shard {} is of another plan or split ({} of {}, not {} of {})",
                                               l["shard"].dump(), l["plan"].dump(), l["shards"].dump(),
                                               header["plan"].dump(), header["shards"].dump()));
        }
        if (!shardsSeen.insert(l["shard"].get<size_t>()).second) {
          throw std::runtime_error(fmt::format("shard {} is there twice", l["shard"].dump()));
        }
        continue;
      }
      const size_t index = l.at("index").get<size_t>();
      if (byIndex.contains(index)) throw std::runtime_error(fmt::format("life {} is there twice", index));
      byIndex[index] = std::move(l);
    }
  }
  if (header.is_null()) throw std::runtime_error("no shard's output has a campaign line");
  const size_t lives = header["lives"].get<size_t>();
  const size_t shards = header["shards"].get<size_t>();
  std::vector<size_t> missingShards;
  // Checked before the lives, so the error names the absent shards and not just one of their
  // lives. With shards 0 and 2 seen of 4, it says 1, 3 of 4.
  for (size_t s = 0; s < shards; ++s) {
    if (!shardsSeen.contains(s)) missingShards.push_back(s);
  }
  if (!missingShards.empty()) {
    throw std::runtime_error(fmt::format("shard(s) {} of {} missing", fmt::join(missingShards, ", "), shards));
  }
  std::vector<nlohmann::json> merged;
  // Walking the indexes from 0 finds gaps and also returns the lives in plan order, whatever order
  // the files came in.
  for (size_t i = 0; i < lives; ++i) {
    const auto it = byIndex.find(i);
    if (it == byIndex.end()) throw std::runtime_error(fmt::format("life {} is missing (its shard stopped early?)", i));
    merged.push_back(std::move(it->second));
  }
  // All indexes below the plan's count are present by now, so a larger map must hold an index past
  // the end. Entries moved from still count.
  if (byIndex.size() != lives) throw std::runtime_error("lives beyond the plan's");
  // The joined lines belong to no single shard.
  header["shard"] = nullptr;
  return merged;
}

void WriteSummary(const std::string& name, const std::vector<nlohmann::json>& lives, std::ostream& out) {
  struct Row {
    size_t lives = 0;
    size_t failed = 0;
    double hostSeconds = 0;
    double virtualSeconds = 0;
    std::map<std::string, uint64_t> longestPhaseNs;
  };
  std::map<std::string, Row> kinds;
  std::map<std::string, Row> faults;
  std::vector<std::string> phaseNames;
  // Adds one life to one row. Each life goes through it for the total and its kind, and a matrix
  // life once more for its fault.
  const auto add = [&](Row& row, const nlohmann::json& l) {
    ++row.lives;
    row.failed += l["passed"].get<bool>() ? 0 : 1;
    row.hostSeconds += static_cast<double>(l["host_ns"].get<uint64_t>()) / 1e9;
    row.virtualSeconds += static_cast<double>(l["virtual_ns"].get<uint64_t>()) / 1e9;
    for (const auto& p : l["phases"]) {
      const std::string phase = p["name"].get<std::string>();
      // Keeps the phases in the order they are first met, which becomes the column order of the
      // fault table.
      if (std::find(phaseNames.begin(), phaseNames.end(), phase) == phaseNames.end()) phaseNames.push_back(phase);
      // A new phase starts at 0, and the largest value is kept, not the sum: 4 ms and then 7 ms
      // leaves 7 ms.
      uint64_t& longest = row.longestPhaseNs[phase];
      longest = std::max(longest, p["virtual_ns"].get<uint64_t>());
    }
  };
  Row total;
  for (const auto& l : lives) {
    add(total, l);
    add(kinds[l["kind"].get<std::string>()], l);
    // Other kinds have no "fault" input to group by.
    if (l["kind"] == "matrix") add(faults[l["inputs"]["fault"].get<std::string>()], l);
  }
  out << fmt::format("campaign {}: {} lives, {} passed, {} failed; {:.1f} s of host time for {:.1f} s of virtual time\n",
                     name, total.lives, total.lives - total.failed, total.failed, total.hostSeconds,
                     total.virtualSeconds);
  out << fmt::format("\n{:<14} {:>7} {:>7} {:>10} {:>10}\n", "kind", "lives", "failed", "host s", "virtual s");
  for (const auto& [kind, row] : kinds) {
    out << fmt::format("{:<14} {:>7} {:>7} {:>10.2f} {:>10.2f}\n", kind, row.lives, row.failed, row.hostSeconds,
                       row.virtualSeconds);
  }
  if (!faults.empty()) {
    out << "\nfaults: lives, failed, and the longest virtual time each phase took (ms)\n";
    out << fmt::format("{:<44} {:>6} {:>6}", "fault", "lives", "failed");
    for (const std::string& p : phaseNames) out << fmt::format(" {:>12}", p);
    out << "\n";
    for (const auto& [fault, row] : faults) {
      out << fmt::format("{:<44} {:>6} {:>6}", fault, row.lives, row.failed);
      for (const std::string& p : phaseNames) {
        const auto it = row.longestPhaseNs.find(p);
        // A dash marks a phase that none of this fault's lives reported, unlike a measured 0.000.
        // Nanoseconds are shown as milliseconds: 2500000 prints as 2.500.
        out << (it == row.longestPhaseNs.end() ? fmt::format(" {:>12}", "-")
                                               : fmt::format(" {:>12.3f}", static_cast<double>(it->second) / 1e6));
      }
      out << "\n";
    }
  }
  bool header = false;
  for (const auto& l : lives) {
    if (l["passed"].get<bool>()) continue;
    // The heading is printed with the first failure, so a campaign that passes ends without it.
    if (!header) out << "\nfailed lives:\n";
    header = true;
    const auto& problems = l["problems"];
    // Shows the first problem and counts the rest: three problems end in "(and 2 more)".
    out << fmt::format("  {} {}: {}{}\n", l["index"].get<size_t>(), l["id"].get<std::string>(),
                       problems.empty() ? "" : problems[0].get<std::string>(),
                       problems.size() > 1 ? fmt::format(" (and {} more)", problems.size() - 1) : "");
  }
}

}  // namespace campaign
