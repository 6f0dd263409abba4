// How fast the simulated board runs firmware: raw module accesses through the
// host seam, a guarded EC RAM read, a whole pad-70 SMI, a dead EC's
// one-second wait, a four-second TSC delay, and two shipped lives measured
// against the virtual time they cover. Compare the cases with each other
// within one run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/ec/ec.h"
#include "platform/hw/hw_access.h"
#include "sim/board.h"
#include "sim/life/life.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"

namespace {

struct Attached {
  explicit Attached(const sim::BoardConfig& config = {}) : board(config), port(board.connect("bench")) {
    BoardHostAttach(port->hostPort());
  }
  ~Attached() { BoardHostAttach(nullptr); }
  sim::Board board;
  std::unique_ptr<sim::ModulePort> port;
};

sim::BoardConfig InstantEc() {
  sim::BoardConfig config;
  config.ecLatencyNs = 0;
  return config;
}

void PortReadThroughTheSeam(benchmark::State& state) {
  Attached a;
  for (auto _ : state) benchmark::DoNotOptimize(PortRead8(0x80));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PortReadThroughTheSeam);

void SidebandReadThroughTheSeam(benchmark::State& state) {
  Attached a;
  uint32_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(SidebandRead32(0xAE, 0x1A8, &value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SidebandReadThroughTheSeam);

void GuardedEcRamRead(benchmark::State& state) {
  Attached a(InstantEc());
  uint8_t value = 0;
  for (auto _ : state) benchmark::DoNotOptimize(EcRamRead(0x0830, &value));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(GuardedEcRamRead);

void DeadEcTimeout(benchmark::State& state) {
  sim::BoardConfig config;
  config.absent.insert(sim::DeviceKind::Ec);
  Attached a(config);
  for (auto _ : state) benchmark::DoNotOptimize(EcCommand(0xB2, 0x18));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DeadEcTimeout)->Unit(benchmark::kMillisecond);

// A four-second delay polling the TSC with pause: fast-forwarded, it costs a
// few tens of thousands of polls instead of 300 million.
void FourSecondTscDelay(benchmark::State& state) {
  Attached a;
  const uint64_t ticks = 4 * a.board.clock().tscHz();
  for (auto _ : state) {
    const uint64_t start = ReadTimestamp();
    while (ReadTimestamp() - start < ticks) SpinPause();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FourSecondTscDelay)->Unit(benchmark::kMillisecond);

// One life: cold boot, SMM start-up and a pad-70 SMI, with the real modules loaded.
void BootSmmAndOnePad70Smi(benchmark::State& state) {
  sim::Scenario scenario;
  scenario.source = "bench";
  scenario.steps = {{sim::SetCmosStep{0xF6, 0x86}, 1},
                    {sim::SetCmosStep{0xE2, 0x10}, 2},
                    {sim::BootStep{0x00, false}, 3},
                    {sim::SmmStartStep{}, 4},
                    {sim::PadEventStep{70}, 5}};
  const sim::BoardSetup setup;
  const sim::ModulePaths modules = sim::DefaultModulePaths(BOARD_MODULE_DIR);
  for (auto _ : state) {
    sim::Life life(setup, modules);
    sim::RecordingObserver observer;
    life.run(scenario, observer);
    benchmark::DoNotOptimize(observer.events.size());
  }
}
BENCHMARK(BootSmmAndOnePad70Smi)->Unit(benchmark::kMillisecond);

// Shipped lives with all three modules, on the host build and on the
// shipped images: host time against the virtual time they cover.
// "virtual_per_host" is how many seconds of the board's life pass per second
// of host time. Every shipped scenario is registered both ways (see main).
void ShippedLife(benchmark::State& state, const std::filesystem::path& path, bool images) {
  const sim::Scenario scenario = boardsim::ParseScenario(boardsim::ReadInputFile(path), path.string());
  const std::string board = scenario.board.value_or("default");
  const sim::BoardSetup setup = board == "default" ? boardsim::DefaultBoard()
                                                   : boardsim::LoadBoardFile(board);
  sim::ModulePaths modules = sim::DefaultModulePaths(BOARD_MODULE_DIR);
  if (images) modules.images = sim::DefaultShippedImages(BOARD_BUILD_DIR, BOARD_FV_BASE);
  double virtualSeconds = 0;
  for (auto _ : state) {
    sim::Life life(setup, modules);
    sim::RecordingObserver observer;
    life.run(scenario, observer);
    virtualSeconds = static_cast<double>(life.board().clock().now()) / static_cast<double>(setup.config.tscHz);
    benchmark::DoNotOptimize(observer.events.size());
  }
  state.counters["virtual_s"] = virtualSeconds;
  state.counters["virtual_per_host"] =
      benchmark::Counter(virtualSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path root = BOARD_SOURCE_DIR "/scenarios";
  std::vector<std::filesystem::path> scenarios;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.path().extension() == ".scenario") scenarios.push_back(entry.path());
  }
  std::sort(scenarios.begin(), scenarios.end());
  for (const auto& path : scenarios) {
    const std::string name = std::filesystem::relative(path, root).replace_extension().string();
    for (const bool images : {false, true}) {
      benchmark::RegisterBenchmark(("ShippedLife/" + name + (images ? "/images" : "/host")).c_str(),
                                   [path, images](benchmark::State& state) { ShippedLife(state, path, images); })
          ->Unit(benchmark::kMillisecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
