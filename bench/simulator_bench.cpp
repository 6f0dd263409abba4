// How fast the simulated board runs firmware: raw module accesses through the
// host seam, a guarded EC RAM read, a whole pad-70 SMI, a dead EC's
// one-second wait, a four-second TSC delay, a guest load and store on the
// emulated processor, and the shipped lives measured
// against the virtual time they cover. Compare the cases with each other
// within one run.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/ec/ec.h"
#include "platform/hw/hw_access.h"
#include "sim/board.h"
#include "sim/cpu/emulated_processor.h"
#include "sim/life/life.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"
#include "tools/campaign/interleaving.h"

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

// What one guest load or store into lent memory costs on the emulated
// processor: a loop of 100000 accesses to a data page. The emulator takes
// every store through its check for self-modifying code, so a store costs
// many loads; the images' lives are dominated by it.
void EmulatedMemoryAccess(benchmark::State& state, bool store) {
  constexpr size_t kPage = 4096;
  auto* memory = static_cast<uint8_t*>(
      mmap(nullptr, 2 * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  // mov ecx, 100000; lea rdx, [rip + 0xFF4] (the data page); loop: store or
  // load rax at [rdx]; dec ecx; jnz loop; ret
  const uint8_t code[] = {0xB9, 0xA0, 0x86, 0x01, 0x00, 0x48, 0x8D, 0x15, 0xF4, 0x0F, 0x00, 0x00,
                          0x48, store ? uint8_t{0x89} : uint8_t{0x8B}, 0x02, 0xFF, 0xC9, 0x75, 0xF9, 0xC3};
  std::memcpy(memory, code, sizeof code);
  sim::Board board;
  sim::EmulatedProcessor processor(sim::CpuMode::X64, board, "Bench");
  const auto base = reinterpret_cast<uintptr_t>(memory);
  processor.mapMemory(base, memory, kPage, sim::GuestAccess::ReadExecute, "code");
  processor.mapMemory(base + kPage, memory + kPage, kPage, sim::GuestAccess::ReadWrite, "data");
  processor.addImage("bench.efi", base, kPage, nullptr, {{0, sizeof code}});
  for (auto _ : state) benchmark::DoNotOptimize(processor.call(base, {}));
  state.SetItemsProcessed(state.iterations() * 100000);
  munmap(memory, 2 * kPage);
}
BENCHMARK_CAPTURE(EmulatedMemoryAccess, load, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EmulatedMemoryAccess, store, true)->Unit(benchmark::kMillisecond);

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

// The interleaving campaign over one scenario of campaigns/interleaving: the
// plan's life, each phase's serial reference and one life per point.
// "lives" counts them all; "differing_bytes" is what the points found.
void InterleavingCampaign(benchmark::State& state, const std::filesystem::path& path) {
  const sim::Scenario scenario = boardsim::ParseScenario(boardsim::ReadInputFile(path), path.string());
  const sim::BoardSetup setup = boardsim::ScenarioBoard(scenario);
  const sim::ModulePaths modules = sim::DefaultModulePaths(BOARD_MODULE_DIR);
  size_t lives = 0;
  size_t differing = 0;
  for (auto _ : state) {
    const campaign::InterleavingPlan plan = campaign::PlanInterleavings(setup, modules, scenario);
    campaign::InterleavingRunner runner(setup, modules, scenario);
    differing = 0;
    for (const campaign::InterleavingPoint& point : plan.points) {
      const size_t bytes = runner.run(point).detail["differing_bytes"];
      differing += bytes;
    }
    lives = 1 + plan.phases.size() + plan.points.size();
  }
  state.counters["lives"] = static_cast<double>(lives);
  state.counters["lives_per_s"] =
      benchmark::Counter(static_cast<double>(lives) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["differing_bytes"] = static_cast<double>(differing);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path campaigns = BOARD_SOURCE_DIR "/campaigns/interleaving";
  std::vector<std::filesystem::path> interleaved;
  for (const auto& entry : std::filesystem::directory_iterator(campaigns)) {
    if (entry.path().extension() == ".scenario") interleaved.push_back(entry.path());
  }
  std::sort(interleaved.begin(), interleaved.end());
  for (const auto& path : interleaved) {
    benchmark::RegisterBenchmark(("InterleavingCampaign/" + path.stem().string()).c_str(),
                                 [path](benchmark::State& state) { InterleavingCampaign(state, path); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }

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
