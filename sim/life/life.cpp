#include "sim/life/life.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/efi/pei_services.h"
#include "platform/efi/system_table.h"
#include "sim/cores/pei_core.h"
#include "sim/module_stack.h"

namespace sim {

namespace {

constexpr efi::pei::EFI_STATUS kGetBootModeFailure = efi::StatusCodes<efi::pei::EFI_STATUS>::EFI_DEVICE_ERROR;
constexpr uint32_t kS3 = 3;

using ImageEntryPoint = efi::EFI_STATUS(EFIAPI*)(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*);

template <typename Record, typename Make>
void Collect(const std::vector<Record>& records, size_t& seen, std::vector<Event>& events, Make make) {
  for (; seen < records.size(); ++seen) events.push_back(make(records[seen]));
}

// An interface for protocols that other drivers install: nothing calls into it.
uint64_t gInstalledInterface = 0;

}  // namespace

ModulePaths DefaultModulePaths(const std::filesystem::path& directory) {
  return {directory / "BoardPei.so", directory / "BoardSmm.so"};
}

Life::Life(const BoardSetup& setup, ModulePaths modules)
    : setup_(setup), modules_(std::move(modules)), board_(setup.config) {
  for (const auto& [index, value] : setup.cmos) board_.cmos().setByte(index, value);
  for (const auto& [address, value] : setup.ecRam) board_.ec().setRam(address, value);

  // Main memory with the SMRAM ranges carved out; SMRAM is memory of its own.
  auto dram = std::make_unique<RamDevice>();
  auto smram = std::make_unique<RamDevice>();
  std::vector<SmramRange> ranges = setup.smram;
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  uint64_t next = 0;
  for (const SmramRange& range : ranges) {
    if (range.start > next) board_.bus().map(Space::Memory, next, range.start - 1, *dram, "dram");
    board_.bus().map(Space::Memory, range.start, range.start + range.size - 1, *smram, "smram");
    next = range.start + range.size;
  }
  if (next < setup.dramSize) board_.bus().map(Space::Memory, next, setup.dramSize - 1, *dram, "dram");
  memory_.push_back(std::move(dram));
  memory_.push_back(std::move(smram));
}

Life::~Life() = default;

bool Life::inSmram(uint64_t address) const {
  return std::any_of(setup_.smram.begin(), setup_.smram.end(),
                     [&](const SmramRange& r) { return address >= r.start && address - r.start < r.size; });
}

void Life::run(const Scenario& scenario, LifeObserver& observer) {
  for (const ScenarioStep& s : scenario.steps) {
    observer.onEvent({board_.clock().now(), "", StepEvent{s.line, DescribeStep(s.action)}});
    step(s.action, observer);
    if (board_.haltCode()) return;  // the processor stopped: nothing more happens on this board
  }
}

void Life::step(const StepAction& action, LifeObserver& observer) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, BootStep>) {
          boot(a, observer);
        } else if constexpr (std::is_same_v<T, SetCmosStep>) {
          board_.cmos().setByte(a.index, a.value);
        } else if constexpr (std::is_same_v<T, SetEcRamStep>) {
          board_.ec().setRam(a.address, a.value);
        } else if constexpr (std::is_same_v<T, SmmStartStep>) {
          startSmm(a, observer);
        } else {
          // SMI sources: without BoardSmm in SMRAM nothing dispatches them.
          phase("SMI", DescribeStep(action), "SMM core", observer, [&]() -> std::string {
            if constexpr (std::is_same_v<T, PadEventStep>) {
              const auto pad = PadOfGpi(board_.sideband().family(), a.gpi);
              if (!pad) return fmt::format("this PCH has no GPI {}", a.gpi);
              if (smm_)
                smm_->raisePadEvent(*pad);
              else
                board_.sideband().raisePadEvent(*pad);
            } else {
              if (!smm_) return "no SMM handler is loaded";
              if constexpr (std::is_same_v<T, SwSmiStep>) smm_->raiseSwSmi(a.value, a.cpu);
              if constexpr (std::is_same_v<T, SleepStep>) smm_->enterSleep(a.sleepType);
              if constexpr (std::is_same_v<T, InstallStep>) smm_->installProtocol(a.guid, &gInstalledInterface);
              if constexpr (std::is_same_v<T, PowerButtonStep>) smm_->pressPowerButton();
            }
            return smm_ ? "" : "no SMM handler is loaded";
          });
        }
      },
      action);
}

void Life::clearSmram() {
  smmModule_.reset();
  smm_.reset();
}

void Life::boot(const BootStep& step, LifeObserver& observer) {
  // Power comes back: the PCH core well (GPIO) starts from its defaults, the
  // RTC well (CMOS) and the always-on EC keep their state. Only an S3 resume
  // keeps SMRAM, and BoardSmm in it.
  board_.sideband().resetGpio();
  board_.cpu() = CpuState{};
  if (step.bootMode != efi::pei::BOOT_ON_S3_RESUME) clearSmram();

  const std::string module = "BoardPei";
  phase("PEI", fmt::format("{} (boot mode 0x{:02X})", BootModeName(step.bootMode), step.bootMode), module, observer,
        [&] {
          PeiBootConfig config;
          config.bootMode = step.bootMode;
          if (step.getBootModeFails) config.getBootModeError = kGetBootModeFailure;
          PeiCore core(board_, config);
          LoadedModule pei(modules_.pei, module, board_);
          const auto entry = pei.entry<efi::pei::EFI_PEIM_ENTRY_POINT2>("BoardPeiEntry");
          efi::pei::EFI_STATUS status = 0;
          ModuleStack stack;
          const StackRun run = stack.run([&] {
            status = entry(nullptr, core.services());
            core.installPermanentMemory();
          });
          for (const PeiServiceCall& call : core.calls()) {
            pendingCoreEvents_.push_back(
                {call.time, call.byCore ? "PEI core" : module, ServiceEvent{call.service, call.detail, call.status}});
          }
          return fmt::format("BoardPeiEntry returned 0x{:08X}; stack use {} bytes", status, run.bytesUsed);
        });
}

void Life::startSmm(const SmmStartStep& step, LifeObserver& observer) {
  if (smm_) {
    observer.onEvent(
        {board_.clock().now(), "BoardSmm", ServiceEvent{"start-up", "already in SMRAM, not started again", 0}});
    return;
  }
  const std::string module = "BoardSmm";
  phase("SMM start-up", "BoardSmm entry point in SMM", module, observer, [&] {
    SmmConfig config;
    config.smram = setup_.smram;
    config.cpuCount = setup_.cpuCount;
    config.faults = step.faults;
    smm_ = std::make_unique<SmmCore>(board_, config);
    smmModule_ = std::make_unique<LoadedModule>(modules_.smm, module, board_);
    const auto entry = smmModule_->entry<ImageEntryPoint>("BoardSmmModuleEntry");
    efi::EFI_STATUS status = 0;
    ModuleStack stack;
    const StackRun run = stack.run([&] { status = entry(smm_->imageHandle(), smm_->systemTable()); });
    smmStackUse_ = run.bytesUsed;
    if (!run.completed) {
      pendingCoreEvents_.push_back({board_.clock().now(), module, HaltEvent{*board_.haltCode()}});
      return fmt::format("halted with post code 0x{:02X}; stack use {} bytes", *board_.haltCode(), run.bytesUsed);
    }
    return fmt::format(
        "BoardSmmModuleEntry returned 0x{:X}; stack use {} bytes; registered with the GPI dispatcher {}, Sx {}, "
        "power button {}",
        status, run.bytesUsed, smm_->registrationsWith("gpi"), smm_->registrationsWith("sx"),
        smm_->registrationsWith("power-button"));
  });
}

void Life::phase(const std::string& name, const std::string& detail, const std::string& module, LifeObserver& observer,
                 const std::function<std::string()>& body) {
  observer.onEvent({board_.clock().now(), module, PhaseBegin{name, detail}});
  const size_t mark = board_.log().size();
  const uint64_t start = board_.clock().now();
  pendingCoreEvents_.clear();
  const std::string result = body();
  const uint64_t end = board_.clock().now();
  board_.settle();
  report(mark, module, std::move(pendingCoreEvents_), observer);
  pendingCoreEvents_.clear();

  uint64_t ports = 0, memory = 0;
  for (size_t i = mark; i < board_.log().size(); ++i) {
    const Access& a = board_.log().entries()[i];
    if (a.isIo()) ++ports;
    if (a.kind == AccessKind::MemRead || a.kind == AccessKind::MemWrite) ++memory;
  }
  observer.onEvent({board_.clock().now(), module, PhaseEnd{name, end - start, ports, memory, result}});
}

void Life::report(size_t logMark, const std::string& module, std::vector<Event> events, LifeObserver& observer) {
  const auto& log = board_.log();
  const auto& entries = log.entries();
  // A device record is the work of whichever module made the access at its time.
  const auto moduleAt = [&](uint64_t time) -> std::string {
    const auto it = std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(logMark), entries.end(), time,
                                     [](const Access& a, uint64_t t) { return a.time < t; });
    return it != entries.end() && it->time == time ? log.moduleName(it->module) : module;
  };
  Collect(board_.ec().commands(), ecCommandsSeen_, events, [&](const EcCommandRecord& r) {
    return Event{r.time, moduleAt(r.time), EcCommandEvent{r.command, r.data}};
  });
  Collect(board_.ec().ramWrites(), ecRamWritesSeen_, events, [&](const EcRamWrite& r) {
    return Event{r.time, moduleAt(r.time), EcRamWriteEvent{r.address, r.before, r.after}};
  });
  Collect(board_.cmos().changes(), cmosChangesSeen_, events, [&](const CmosChange& r) {
    return Event{r.time, moduleAt(r.time), CmosChangeEvent{r.index, r.before, r.after}};
  });
  Collect(board_.sideband().smiWrites(), smiWritesSeen_, events, [&](const GpioSmiWrite& r) {
    return Event{r.time, moduleAt(r.time), GpioSmiEvent{r.address, r.status, r.written, r.before, r.after}};
  });
  Collect(board_.postCodes().codes(), postCodesSeen_, events, [&](const PostCode& r) {
    return Event{r.time, moduleAt(r.time), PostCodeEvent{r.port, r.width, r.value}};
  });
  if (smm_) {
    Collect(smm_->smis(), smisSeen_, events, [&](const SmiRecord& r) {
      SmiEvent smi{r.source, {}};
      for (const SmiHandlerCall& h : r.handlers) smi.handlers.push_back(h.dispatcher + ": " + h.detail);
      return Event{r.time, "SMM core", smi};
    });
  }
  for (size_t i = logMark; i < entries.size(); ++i) {
    const Access& a = entries[i];
    if (a.kind == AccessKind::MemWrite && a.address < setup_.dramSize) {
      events.push_back(
          {a.time, log.moduleName(a.module), MemoryWriteEvent{a.address, a.width, a.value, inSmram(a.address)}});
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });

  // Accesses and events in time order; an event follows the access that caused it.
  size_t next = 0;
  for (size_t i = logMark; i < entries.size(); ++i) {
    const Access& access = entries[i];
    while (next < events.size() && events[next].time < access.time) observer.onEvent(events[next++]);
    observer.onAccess(access, log.moduleName(access.module));
    while (next < events.size() && events[next].time <= access.time) observer.onEvent(events[next++]);
  }
  while (next < events.size()) observer.onEvent(events[next++]);
}

}  // namespace sim
