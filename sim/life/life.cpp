#include "sim/life/life.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/efi/pei_services.h"
#include "sim/cores/pei_core.h"
#include "sim/module_loader.h"

namespace sim {

namespace {

constexpr efi::pei::EFI_STATUS kGetBootModeFailure = efi::StatusCodes<efi::pei::EFI_STATUS>::EFI_DEVICE_ERROR;

template <typename Record, typename Make>
void Collect(const std::vector<Record>& records, size_t& seen, std::vector<Event>& events, Make make) {
  for (; seen < records.size(); ++seen) events.push_back(make(records[seen]));
}

}  // namespace

ModulePaths DefaultModulePaths(const std::filesystem::path& directory) { return {directory / "BoardPei.so"}; }

Life::Life(const BoardSetup& setup, ModulePaths modules)
    : setup_(setup), modules_(std::move(modules)), board_(setup.config) {
  for (const auto& [index, value] : setup.cmos) board_.cmos().setByte(index, value);
  for (const auto& [address, value] : setup.ecRam) board_.ec().setRam(address, value);
}

void Life::run(const Scenario& scenario, LifeObserver& observer) {
  for (const ScenarioStep& step : scenario.steps) {
    observer.onEvent({board_.clock().now(), "", StepEvent{step.line, DescribeStep(step.action)}});
    std::visit(
        [&](const auto& action) {
          using T = std::decay_t<decltype(action)>;
          if constexpr (std::is_same_v<T, BootStep>) {
            boot(action, observer);
          } else if constexpr (std::is_same_v<T, SetCmosStep>) {
            board_.cmos().setByte(action.index, action.value);
          } else if constexpr (std::is_same_v<T, SetEcRamStep>) {
            board_.ec().setRam(action.address, action.value);
          }
        },
        step.action);
  }
}

void Life::boot(const BootStep& step, LifeObserver& observer) {
  // Power comes back: the PCH core well (GPIO) starts from its defaults, the
  // RTC well (CMOS) and the always-on EC keep their state.
  board_.sideband().resetGpio();
  board_.cpu() = CpuState{};

  const std::string module = "BoardPei";
  observer.onEvent(
      {board_.clock().now(), module,
       PhaseBegin{"PEI", fmt::format("{} (boot mode 0x{:02X})", BootModeName(step.bootMode), step.bootMode)}});
  const size_t mark = board_.log().size();
  const uint64_t start = board_.clock().now();

  PeiBootConfig config;
  config.bootMode = step.bootMode;
  if (step.getBootModeFails) config.getBootModeError = kGetBootModeFailure;
  std::vector<Event> coreEvents;
  efi::pei::EFI_STATUS status = 0;
  uint64_t end = 0;
  {
    PeiCore core(board_, config);
    LoadedModule pei(modules_.pei, module, board_);
    status = pei.entry<efi::pei::EFI_PEIM_ENTRY_POINT2>("BoardPeiEntry")(nullptr, core.services());
    core.installPermanentMemory();
    end = board_.clock().now();
    board_.settle();
    for (const PeiServiceCall& call : core.calls()) {
      coreEvents.push_back(
          {call.time, call.byCore ? "PEI core" : module, ServiceEvent{call.service, call.detail, call.status}});
    }
  }
  report(mark, module, std::move(coreEvents), observer);

  uint64_t ports = 0, memory = 0;
  for (size_t i = mark; i < board_.log().size(); ++i) {
    const Access& a = board_.log().entries()[i];
    if (a.isIo()) ++ports;
    if (a.kind == AccessKind::MemRead || a.kind == AccessKind::MemWrite) ++memory;
  }
  observer.onEvent(
      {board_.clock().now(), module,
       PhaseEnd{"PEI", end - start, ports, memory, fmt::format("BoardPeiEntry returned 0x{:08X}", status)}});
}

void Life::report(size_t logMark, const std::string& module, std::vector<Event> events, LifeObserver& observer) {
  Collect(board_.ec().commands(), ecCommandsSeen_, events, [&](const EcCommandRecord& r) {
    return Event{r.time, module, EcCommandEvent{r.command, r.data}};
  });
  Collect(board_.ec().ramWrites(), ecRamWritesSeen_, events, [&](const EcRamWrite& r) {
    return Event{r.time, module, EcRamWriteEvent{r.address, r.before, r.after}};
  });
  Collect(board_.cmos().changes(), cmosChangesSeen_, events, [&](const CmosChange& r) {
    return Event{r.time, module, CmosChangeEvent{r.index, r.before, r.after}};
  });
  Collect(board_.sideband().smiWrites(), smiWritesSeen_, events, [&](const GpioSmiWrite& r) {
    return Event{r.time, module, GpioSmiEvent{r.address, r.status, r.written, r.before, r.after}};
  });
  Collect(board_.postCodes().codes(), postCodesSeen_, events, [&](const PostCode& r) {
    return Event{r.time, module, PostCodeEvent{r.port, r.width, r.value}};
  });
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });

  // Accesses and events in time order; an event follows the access that caused it.
  const auto& log = board_.log();
  size_t next = 0;
  for (size_t i = logMark; i < log.size(); ++i) {
    const Access& access = log.entries()[i];
    while (next < events.size() && events[next].time < access.time) observer.onEvent(events[next++]);
    observer.onAccess(access, log.moduleName(access.module));
    while (next < events.size() && events[next].time <= access.time) observer.onEvent(events[next++]);
  }
  while (next < events.size()) observer.onEvent(events[next++]);
}

}  // namespace sim
