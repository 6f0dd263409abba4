/*
 * Plays a scenario on one simulated board and tells an observer what happened. Life::run hands
 * each step to step(), which starts modules, raises SMIs or changes hardware; whatever runs
 * firmware goes through phase(), which brackets the work with begin and end events. Afterwards
 * report() gathers the device and core records and merges them with the logged accesses by time,
 * the Seen counters keeping records already told from being told again. BoardSmm and its core last
 * until a boot that is no S3 resume, BoardDxe and its core until the next boot or DXE start. After
 * a halt, a hang or an image fault only expect steps are still handled.
 */
#include "sim/life/life.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/efi/pei_services.h"
#include "platform/efi/system_table.h"
#include "platform/efi/efi_guids.h"
#include "sim/cores/pei_core.h"
#include "sim/life/board_names.h"
#include "sim/life/dxe_environment.h"
#include "sim/life/expectation.h"
#include "sim/cpu/firmware_call.h"
#include "sim/module_stack.h"

namespace sim {

namespace {

// The status takes the PEI width of EFI_STATUS, in which the error bit sits elsewhere than in the
// 64-bit type the other phases use.
constexpr efi::pei::EFI_STATUS kGetBootModeFailure = efi::StatusCodes<efi::pei::EFI_STATUS>::EFI_DEVICE_ERROR;

using ImageEntryPoint = efi::EFI_STATUS(EFIAPI*)(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*);

// Turns the records from index seen onwards into events and leaves seen at the end of the list, so
// the next call begins with what was added since. This needs lists that grow at the end.
template <typename Record, typename Make>
void Collect(const std::vector<Record>& records, size_t& seen, std::vector<Event>& events, Make make) {
  for (; seen < records.size(); ++seen) events.push_back(make(records[seen]));
}

// An interface for protocols that other drivers install: nothing calls into it.
uint64_t gInstalledInterface = 0;

// An unreadable path throws; an empty file gives an empty vector.
std::vector<uint8_t> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Processors are numbered from 0, so the count itself is the first number refused: with 4
// processors the last is CPU 3.
std::string NoSuchCpu(unsigned cpu, unsigned count) {
  return fmt::format("the board has {} processor{}: there is no CPU {}", count, count == 1 ? "" : "s", cpu);
}

}  // namespace

// Without an images entry, loadDriver and boot take the host build's shared objects.
ModulePaths DefaultModulePaths(const std::filesystem::path& directory) {
  return {directory / "BoardPei.so", directory / "BoardSmm.so", directory / "BoardDxe.so", std::nullopt};
}

// Only puts paths together; nothing is opened here. The symbol file's name is the image's full
// name with a suffix, such as BoardPei.efi.symbols.json.
ShippedImages DefaultShippedImages(const std::filesystem::path& build, uint64_t volumeBase) {
  const auto files = [&](const char* arch, const char* name) {
    const std::filesystem::path image = build / "efi" / arch / (std::string(name) + ".efi");
    return ImageFiles{image, image.string() + ".symbols.json"};
  };
  return {build / "fv" / "Board.fv", volumeBase, files("ia32", "BoardPei"), files("x64", "BoardSmm"),
          files("x64", "BoardDxe")};
}

namespace {
// Where BoardDxe's image is loaded when the life runs the images: a fixed
// address, so that every run describes the same addresses.
constexpr uint64_t kDxeImageAddress = 0x1000000000;
constexpr size_t kDxeImageMemory = 1 << 20;
// BoardSmm lies this far into the first SMRAM range.
constexpr uint64_t kSmmImageOffset = 0x100000;
}  // namespace

// Builds the board in its starting state: CMOS, EC RAM, the part database and the memory map. The
// remembered flash part is stored even when the database starts out empty, which is how a board
// without the part table is set up.
Life::Life(const BoardSetup& setup, ModulePaths modules)
    : setup_(setup),
      modules_(std::move(modules)),
      board_(setup.config),
      pcd_(setup.flashPartTable ? DefaultPcdDatabase(setup.flashParts) : PcdDatabase{}) {
  pcd_.setValue32(kIdentifiedFlashPartToken, setup.rememberedFlashPart);
  for (const auto& [index, value] : setup.cmos) board_.cmos().setByte(index, value);
  for (const auto& [address, value] : setup.ecRam) board_.ec().setRam(address, value);

  // Main memory with the SMRAM ranges carved out; SMRAM is memory of its own.
  // With the images, SMRAM is host memory at its own address, so that
  // BoardSmm executes there and the SMM core reads what it points at.
  auto dram = std::make_unique<RamDevice>();
  auto smram = std::make_unique<RamDevice>();
  std::vector<SmramRange> ranges = setup.smram;
  // The loop below walks upwards and fills the gaps between ranges, so they must come in address
  // order. It also makes the first arena the lowest range, where loadDriver puts BoardSmm.
  std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  // The first address not mapped yet. With 0x8000000 bytes of memory and SMRAM at 0x7000000 of
  // size 0x800000, main memory covers 0 to 0x6FFFFFF and 0x7800000 to 0x7FFFFFF. The ends given to
  // map are inclusive, hence the - 1.
  uint64_t next = 0;
  for (const SmramRange& range : ranges) {
    // Ranges that touch, or one that starts at 0, leave no gap and map no main memory here.
    if (range.start > next) board_.bus().map(Space::Memory, next, range.start - 1, *dram, "dram");
    if (modules_.images) {
      smramArenas_.push_back(std::make_unique<LowMemoryArena>(LowMemoryArena::AtAddress{range.start}, range.size));
      smramArenas_.back()->mapOn(board_.bus(), "smram");
    } else {
      board_.bus().map(Space::Memory, range.start, range.start + range.size - 1, *smram, "smram");
    }
    next = range.start + range.size;
  }
  if (next < setup.dramSize) board_.bus().map(Space::Memory, next, setup.dramSize - 1, *dram, "dram");
  // The order counts: Life::check reads main memory from memory_[0] and SMRAM from memory_[1].
  // Moving the pointers leaves the devices where they are, so what the bus was given stays valid.
  memory_.push_back(std::move(dram));
  memory_.push_back(std::move(smram));
}

Life::~Life() = default;

// Finds the phase's accesses that read the PCH's device id and adds one event per module, at the
// time of its first such read, however often it asks.
void Life::notePchDetection(size_t logMark, std::vector<Event>& events) {
  // The device id of 0:31:0, as the modules read it through ECAM.
  constexpr uint64_t kPchDeviceIdAddress = 0xE00F8002;
  const auto& entries = board_.log().entries();
  std::vector<ModuleId> told;
  for (size_t i = logMark; i < entries.size(); ++i) {
    const Access& a = entries[i];
    // Only a 2-byte read at exactly this address counts; a wider read that happens to cover the id
    // is not taken for a detection.
    if (a.kind != AccessKind::MemRead || a.address != kPchDeviceIdAddress || a.width != 2) continue;
    if (std::find(told.begin(), told.end(), a.module) != told.end()) continue;
    told.push_back(a.module);
    const std::string& name = board_.log().moduleName(a.module);
    const auto id = static_cast<uint16_t>(a.value);
    // The x64 modules keep the series they classified; BoardPei classifies again on each call.
    std::optional<uint32_t> series;
    const FirmwareModule* loaded = name == "BoardSmm" ? smmModule_.get() : name == "BoardDxe" ? dxeModule_.get() : nullptr;
    // The variable is read after the phase, so the series is the one held then and not at the time
    // of the read. A module without the symbol leaves it empty.
    if (loaded != nullptr && loaded->exports("pchSeriesCache")) {
      series = *static_cast<const uint32_t*>(loaded->symbol("pchSeriesCache"));
    }
    events.push_back({a.time, name, PchDetectedEvent{id, PchIdFamilyName(PchFamilyOfDeviceId(id)), series}});
  }
}

// Compares the distance from the start with the size instead of forming start + size, which could
// wrap for a range at the top of the address space.
bool Life::inSmram(uint64_t address) const {
  return std::any_of(setup_.smram.begin(), setup_.smram.end(),
                     [&](const SmramRange& r) { return address >= r.start && address - r.start < r.size; });
}

// Passes everything on, keeping what expect steps look at.
class Life::Watch : public LifeObserver {
 public:
  Watch(Life& life, LifeObserver& next) : life_(life), next_(next) {}
  void onEvent(const Event& event) override {
    // Counted per module and service name, which is the key Life::check looks up; the core's own
    // calls carry the core's name and are counted apart.
    if (const auto* call = std::get_if<ServiceEvent>(&event.body)) ++life_.callsThisBoot_[{event.module, call->service}];
    // A later phase of the same name replaces the earlier figure, so an expect step sees the most
    // recent one.
    if (const auto* end = std::get_if<PhaseEnd>(&event.body)) life_.lastPhaseTicks_[end->phase] = end->ticks;
    next_.onEvent(event);
  }
  void onAccess(const Access& access, const std::string& module) override { next_.onAccess(access, module); }

 private:
  Life& life_;
  LifeObserver& next_;
};

// Handles the steps in order. Once stop has a text, the other steps are skipped, but the expect
// steps still get a result, so none of them goes missing from the account.
void Life::run(const Scenario& scenario, LifeObserver& observer) {
  Watch watch(*this, observer);
  std::string stop;        // why the life stopped, once it has
  bool haltChecked = false;
  for (const ScenarioStep& s : scenario.steps) {
    const auto* expect = std::get_if<ExpectStep>(&s.action);
    if (!stop.empty() && !expect) continue;
    // An expect step's event is its result.
    if (stop.empty() && !expect) watch.onEvent({board_.clock().now(), "", StepEvent{s.line, DescribeStep(s.action)}});
    if (expect) {
      // After a stop, expectations are "not reached" until one asks about the halt. From then on
      // they are judged on the state the board was left in, since the scenario evidently expects
      // it to stop.
      haltChecked = haltChecked || expect->subject == ExpectSubject::Halt;
      ExpectationEvent result = stop.empty() || haltChecked
                                    ? check(*expect, s.line)
                                    : ExpectationEvent{s.line, expect->text, false, "not reached: " + stop};
      // The list needs its copy before the event takes the result over by move in the next
      // statement.
      expectations_.push_back(result);
      watch.onEvent({board_.clock().now(), "", std::move(result)});
      continue;
    }
    step(s.action, watch);
    // The processor stopped, or hangs in a service: nothing more happens on this board.
    if (board_.haltCode()) stop = fmt::format("the processor halted at line {} (post code 0x{:02X})", s.line, *board_.haltCode());
    // The later tests overwrite the text, so an image fault is named in preference to a hang, and
    // a hang in preference to a halt.
    if (hang_) stop = fmt::format("the firmware hangs from line {} ({} never returned)", s.line, hang_->service);
    if (emulationFault_) {
      stop = fmt::format("the image stopped at line {} ({}: {})", s.line, emulationFault_->where, emulationFault_->what);
    }
  }
}

// Chooses the handler by the step's type at compile time. A type without a branch of its own falls
// to the last one and must therefore be something raiseSmi accepts, or the code does not compile.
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
        } else if constexpr (std::is_same_v<T, DxeStartStep>) {
          startDxe(a, observer);
        } else if constexpr (std::is_same_v<T, DxeInstallStep> || std::is_same_v<T, VirtualAddressStep> ||
                             std::is_same_v<T, ExitBootServicesStep>) {
          // These handlers get the whole variant, as they serve several step types and tell them
          // apart themselves.
          dxeEvent(action, observer);
        } else if constexpr (std::is_same_v<T, TouchpadStep> || std::is_same_v<T, FlashStep> ||
                             std::is_same_v<T, DeviceFaultStep>) {
          changeHardware(action);
        } else if constexpr (std::is_same_v<T, CpuRegistersStep>) {
          setCpuRegisters(a, observer);
        } else if constexpr (std::is_same_v<T, ExpectStep>) {
          // Checked by run(): it changes nothing on the board.
        } else if constexpr (std::is_same_v<T, InstallStep>) {
          phase("SMI", DescribeStep(action), "SMM core", observer, [&]() -> std::string {
            if (!smm_) return "no SMM handler is loaded";
            if (!a.during) {
              // Without a during source the protocol is installed at once and no SMI is involved.
              smm_->installProtocol(a.guid, &gInstalledInterface);
              return "";
            }
            std::string result;
            // The core calls back into the lambda to raise the SMI, and the installation depends
            // on that SMI coming. The text of raiseSmi is kept in result, because the callback has
            // no other way to hand it out.
            const bool installed = smm_->installDuring(a.guid, &gInstalledInterface, [&] {
              // The installing driver's handler for the pad is registered first.
              if (const auto* padEvent = std::get_if<PadEventStep>(&*a.during)) {
                // With the pad's SMI enable clear the event would only set its status bit, and
                // nothing would be installed.
                if (const auto pad = PadOfGpi(board_.sideband().family(), padEvent->gpi)) smm_->enableGpiSmi(*pad);
              }
              result = raiseSmi(*a.during);
            });
            // raiseSmi can return an empty text although no SMI came, as it does for a pad that is
            // not enabled, so a reason is supplied here.
            if (!installed && result.empty()) result = "no SMI came";
            return installed ? result : result + "; nothing installed";
          });
        } else {
          // SMI sources: without BoardSmm in SMRAM nothing dispatches them.
          phase("SMI", DescribeStep(action), "SMM core", observer, [&] { return raiseSmi(a); });
        }
      },
      action);
}

// Returns the phase's result text. An empty text means that the source was handed to the core, or
// that a pad event without an SMI has already been told by an event of its own.
std::string Life::raiseSmi(const SmiSourceStep& source) {
  return std::visit(
      [&](const auto& a) -> std::string {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, PadEventStep>) {
          const auto pad = PadOfGpi(board_.sideband().family(), a.gpi);
          if (!pad) return fmt::format("this PCH has no GPI {}", a.gpi);
          // The status bit is set either way; only an enabled pad raises an SMI.
          const auto noSmi = [&] {
            return fmt::format("no SMI raised: the SMI enable of GPI {} (group {} pad {}) is clear; its SMI status "
                               "stays set",
                               a.gpi, pad->group, pad->pad);
          };
          if (!smm_) {
            // The pad's status bit changes even with no handler loaded, so the event goes straight
            // to the sideband.
            board_.sideband().raisePadEvent(*pad);
            return board_.sideband().padSmiEnable(*pad) ? std::string("no SMM handler is loaded")
                                                        : "no SMM handler is loaded; " + noSmi();
          }
          // The core's list of SMIs is the evidence: if its length is the same after the pad
          // event, no SMI was raised.
          const size_t smisBefore = smm_->smis().size();
          smm_->raisePadEvent(*pad);
          if (smm_->smis().size() == smisBefore) {
            // Said once, by the event: the phase has nothing else to add.
            pendingCoreEvents_.push_back({board_.clock().now(), "board", NoSmiEvent{noSmi()}});
            return std::string();
          }
        } else {
          if (!smm_) return "no SMM handler is loaded";
          if constexpr (std::is_same_v<T, SwSmiStep>) {
            // Checked before the core is asked, so that a processor the board does not have gives
            // a message and raises nothing.
            if (a.cpu >= setup_.cpuCount) return NoSuchCpu(a.cpu, setup_.cpuCount);
            smm_->raiseSwSmi(a.value, a.cpu);
          }
          if constexpr (std::is_same_v<T, SleepStep>) smm_->enterSleep(a.sleepType);
          if constexpr (std::is_same_v<T, PowerButtonStep>) smm_->pressPowerButton();
        }
        return "";
      },
      source);
}

// Sets the registers of one processor for later SMIs. A processor the board lacks is reported as
// an event and changes nothing.
void Life::setCpuRegisters(const CpuRegistersStep& step, LifeObserver& observer) {
  if (step.cpu >= setup_.cpuCount) {
    observer.onEvent({board_.clock().now(), "SMM core",
                      ServiceEvent{"processor registers", NoSuchCpu(step.cpu, setup_.cpuCount) + ": nothing set", 0}});
    return;
  }
  // Registers the step does not name keep their earlier values: setting rax and then rdx in two
  // steps leaves both set.
  CpuRegisters& registers = cpuRegisters_[step.cpu];
  if (step.rax) registers.rax = *step.rax;
  if (step.rdx) registers.rdx = *step.rdx;
  // Without a core the values wait in cpuRegisters_, and startSmm passes them on when it makes
  // one.
  if (smm_) smm_->setRegisters(step.cpu, registers);
}

// The module goes before the core, as in endDxe. The arenas are cleared last, because with the
// images the module's code lies in them.
void Life::clearSmram() {
  smmModule_.reset();
  smm_.reset();
  for (const auto& arena : smramArenas_) arena->clear();
}

// Loads BoardSmm or BoardDxe as a host library or as an emulated image, as modules_ says. Any name
// other than BoardSmm is taken as BoardDxe. BoardPei is loaded by boot(), as it runs in place from
// the flash volume.
std::unique_ptr<FirmwareModule> Life::loadDriver(const std::string& module) {
  if (!modules_.images) return std::make_unique<LoadedModule>(module == "BoardSmm" ? modules_.smm : modules_.dxe, module, board_);
  if (module == "BoardSmm") {
    if (smramArenas_.empty()) throw std::runtime_error("the board has no SMRAM for BoardSmm");
    // The image goes at a fixed distance into the lowest SMRAM range, which must be large enough
    // to hold the offset and the image.
    auto* place = reinterpret_cast<uint8_t*>(smramArenas_.front()->base() + kSmmImageOffset);
    auto image = std::make_unique<ImageModule>(modules_.images->smm, module, board_, place);
    guardSmram(*image);
    return image;
  }
  // Made at the first DXE start and kept for later ones, so a new start loads the image at the
  // same address again.
  if (!dxeImageMemory_) {
    dxeImageMemory_ = std::make_unique<LowMemoryArena>(LowMemoryArena::AtAddress{kDxeImageAddress}, kDxeImageMemory);
  }
  auto image = std::make_unique<ImageModule>(modules_.images->dxe, module, board_,
                                             reinterpret_cast<uint8_t*>(dxeImageMemory_->base()));
  guardSmram(*image);
  return image;
}

void Life::guardSmram(ImageModule& image) {
  // Outside SMM the SMRAM ranges are closed: a store there is a fault on the
  // image, which the host build can only record.
  image.processor().guardStores([this](uint64_t address) -> std::optional<std::string> {
    // An empty answer lets the store pass. smm_ is looked at on every store, so entering SMM,
    // leaving it or replacing the core takes effect without setting the guard again.
    if (!inSmram(address) || (smm_ && smm_->inSmm())) return std::nullopt;
    return std::string("store into SMRAM from outside SMM");
  });
}

// Takes the stack depths and any fault out of an emulated module. A null pointer or a host module
// fails the cast and is ignored, so callers need not ask which build runs.
void Life::collectImageRun(FirmwareModule* module) {
  auto* image = dynamic_cast<ImageModule*>(module);
  if (image == nullptr) return;
  EmulatedProcessor& processor = image->processor();
  for (const auto& [address, bytes] : processor.stackDepths()) {
    // Relative to the image's base, so the address can be looked up in the symbols wherever the
    // image was loaded.
    const auto rva = static_cast<uint32_t>(address - image->base());
    const ImageFunction* f = image->symbols().functionAt(rva);
    const std::string name = f != nullptr ? f->name : fmt::format("+0x{:X}", rva);
    size_t staticBytes = 0;
    // The static figure stays 0 for a function that the symbol file does not list as a root.
    for (const ImageStackRoot& root : image->symbols().roots()) {
      if (root.rva == rva) staticBytes = root.bytes;
    }
    StackFigure& figure = imageStacks_[{image->name(), name}];
    // Keeps the largest depth over the whole life. Collecting the same run twice, which happens
    // when onModuleStack and phase both call this, changes nothing.
    figure.dynamicBytes = std::max(figure.dynamicBytes, bytes);
    figure.staticBytes = staticBytes;
  }
  // The fault is copied out before the reset. Without the reset the next call would find the same
  // fault again.
  if (processor.fault()) {
    emulationFault_ = processor.fault();
    processor.reset();
  }
}

void Life::boot(const BootStep& step, LifeObserver& observer) {
  // Power comes back: the PCH core well (GPIO) starts from its defaults, the
  // RTC well (CMOS) and the always-on EC keep their state. Only an S3 resume
  // keeps SMRAM, and BoardSmm in it.
  endDxe();  // the OS and its runtime go with the power
  // The service counts are worded as calls "since the last boot", so they start over here, before
  // the PEI phase adds its own.
  callsThisBoot_.clear();
  board_.sideband().resetGpio();
  board_.cpu() = CpuState{};
  // The processors start afresh; BoardSmm's core sees their new registers at its next SMI.
  cpuRegisters_.clear();
  // A core that stays for an S3 resume would otherwise go on with the registers set before the
  // power went.
  if (smm_) {
    for (unsigned cpu = 0; cpu < setup_.cpuCount; ++cpu) smm_->setRegisters(cpu, {});
  }
  // Every boot mode except the S3 resume loses SMRAM, and a later SMM start then loads BoardSmm
  // anew. After a resume, startSmm finds it still there.
  if (step.bootMode != efi::pei::BOOT_ON_S3_RESUME) clearSmram();

  const std::string module = "BoardPei";
  phase("PEI", fmt::format("{} (boot mode 0x{:02X})", BootModeName(step.bootMode), step.bootMode), module, observer,
        [&] {
          PeiBootConfig config;
          config.bootMode = step.bootMode;
          if (step.getBootModeFails) config.getBootModeError = kGetBootModeFailure;
          // Declared before the module and the core because locals are destroyed in reverse: the
          // image executes from this memory, so the memory has to go last.
          std::unique_ptr<LowMemoryArena> flash;
          std::unique_ptr<FirmwareModule> pei;
          ImageModule* image = nullptr;
          if (modules_.images) {
            // The volume as the flash holds it, at its address: BoardPei executes from there.
            const std::vector<uint8_t> volume = ReadFile(modules_.images->volume);
            // The size is rounded up to whole 4 KiB pages: a volume of 5,000 bytes gets 8,192.
            // Only the volume's own bytes are copied and offered to the image.
            flash = std::make_unique<LowMemoryArena>(LowMemoryArena::AtAddress{modules_.images->volumeBase}, (volume.size() + 4095) & ~size_t{4095});
            std::memcpy(reinterpret_cast<void*>(flash->base()), volume.data(), volume.size());
            auto loaded = std::make_unique<ImageModule>(
                modules_.images->pei, module, board_,
                std::span<uint8_t>(reinterpret_cast<uint8_t*>(flash->base()), volume.size()));
            image = loaded.get();
            guardSmram(*image);
            pei = std::move(loaded);
          } else {
            pei = std::make_unique<LoadedModule>(modules_.pei, module, board_);
          }
          // With the host build there is no emulated processor, and the core gets a null pointer.
          PeiCore core(board_, config, image != nullptr ? &image->processor() : nullptr);
          if (image != nullptr) {
            // The core's tables are memory to the image; its IDT, read through the bus, is not.
            image->processor().mapMemory(core.memory().base(), reinterpret_cast<void*>(core.memory().base()),
                                         PeiCore::kTablesSize, GuestAccess::ReadWrite, "PEI core tables");
          }
          const auto entry = pei->entry<efi::pei::EFI_PEIM_ENTRY_POINT2>("BoardPeiEntry");
          efi::pei::EFI_STATUS status = 0;
          ModuleStack stack(ModuleStack::kDefaultSize, hostStackMeasured());
          const StackRun run = stack.run([&] {
            status = CallFirmware(entry, nullptr, core.services());
            // Part of the same stack run as the entry point, so module code that runs because of
            // it is measured and can be abandoned in the same way.
            core.installPermanentMemory();
          });
          // Must come before emulationFault_ is tested below, since this call sets it.
          collectImageRun(pei.get());
          // The core ends with this lambda, so its calls are turned into pending events now;
          // report() merges them when the phase is over.
          for (const PeiServiceCall& call : core.calls()) {
            pendingCoreEvents_.push_back(
                {call.time, call.byCore ? "PEI core" : module, ServiceEvent{call.service, call.detail, call.status}});
          }
          if (!run.completed && emulationFault_) return abandonedRun(run);
          return fmt::format("BoardPeiEntry returned 0x{:08X}; {}", status, stackFigure(run));
        });
}

void Life::startSmm(const SmmStartStep& step, LifeObserver& observer) {
  // An S3 resume keeps BoardSmm in SMRAM, so a second start is told as an event and does not run
  // the entry point again.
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
    // The core comes first: the entry point needs its tables, and the guard on SMRAM lets the
    // image store there only while this core is in SMM.
    smm_ = std::make_unique<SmmCore>(board_, config);
    for (const auto& [cpu, registers] : cpuRegisters_) smm_->setRegisters(cpu, registers);
    smmModule_ = loadDriver(module);
    const auto entry = smmModule_->entry<ImageEntryPoint>("BoardSmmModuleEntry");
    efi::EFI_STATUS status = 0;
    ModuleStack stack(ModuleStack::kDefaultSize, hostStackMeasured());
    StackRun run{};
    // The firmware core runs an SMM driver's entry point inside SMM.
    smm_->runInSmm([&] {
      // The switch to the module's stack happens inside SMM, so the run and its stack figure cover
      // the entry point and not the core's own entry and exit.
      run = stack.run([&] { status = CallFirmware(entry, smm_->imageHandle(), smm_->systemTable()); });
    });
    collectImageRun(smmModule_.get());
    smmStackUse_ = run.bytesUsed;
    if (!run.completed && emulationFault_) return abandonedRun(run);
    // Without a fault, an unfinished run here means that the processor halted, and the post code
    // is read on that ground.
    if (!run.completed) {
      pendingCoreEvents_.push_back({board_.clock().now(), module, HaltEvent{*board_.haltCode()}});
      return fmt::format("halted with post code 0x{:02X}; {}", *board_.haltCode(), stackFigure(run));
    }
    return fmt::format(
        "BoardSmmModuleEntry returned 0x{:X}; {}; "
        "registered with the GPI dispatcher {}, Sx {}, "
        "power button {}",
        status, stackFigure(run), smm_->registrationsWith("gpi"), smm_->registrationsWith("sx"),
        smm_->registrationsWith("power-button"));
  });
}

// Runs body on a stack of its own and sorts out why it did not finish, if so. A hang or halt
// becomes a pending event here, so callers only have to word the phase's result.
StackRun Life::onModuleStack(const std::string& module, const std::function<void()>& body) {
  ModuleStack stack(ModuleStack::kDefaultSize, hostStackMeasured());
  const StackRun run = stack.run(body);
  // Both modules are collected, because work started for one can run code of the other, as when an
  // SMI arrives during DXE. It must precede the test of emulationFault_.
  collectImageRun(smmModule_.get());
  collectImageRun(dxeModule_.get());
  if (!run.completed && !emulationFault_) {
    // The DXE core keeps a record of a service that never returned. It is copied to hang_, where
    // run() finds the reason to stop; without one, the run ended in a halt.
    if (dxe_ && dxe_->hang()) {
      hang_ = dxe_->hang();
      pendingCoreEvents_.push_back(
          {hang_->time, module, ServiceHangEvent{hang_->service, hang_->detail, hang_->moduleFrames}});
    } else {
      pendingCoreEvents_.push_back({board_.clock().now(), module, HaltEvent{*board_.haltCode()}});
    }
  }
  return run;
}

// With the images the depths are gathered per function in imageStacks_, so the phase's result only
// points there.
std::string Life::stackFigure(const StackRun& run) const {
  if (modules_.images) return "stack figures at the end of the account";
  return fmt::format("host stack high-water mark {} bytes (includes simulator frames)", run.bytesUsed);
}

// For a run that did not complete. The causes are tried in the order fault, hang, halt, and the
// last one reads the halt code without a check, so one of the three must hold.
std::string Life::abandonedRun(const StackRun& run) const {
  if (emulationFault_) {
    return fmt::format("the image stopped at 0x{:X} in {}: {}", emulationFault_->address, emulationFault_->where,
                       emulationFault_->what);
  }
  if (hang_) return fmt::format("hung: {} never returned; {}", hang_->service, stackFigure(run));
  return fmt::format("halted with post code 0x{:02X}; {}", *board_.haltCode(), stackFigure(run));
}

void Life::endDxe() {
  // The stack depths live in the module's processor and would be lost with it.
  collectImageRun(dxeModule_.get());
  dxeModule_.reset();  // before the core whose tables it points at
  dxe_.reset();
  // The next core starts with empty lists, so the positions in them go back to 0. Otherwise its
  // first records would be skipped.
  dxeCallsSeen_ = 0;
  dxeDefectsSeen_ = 0;
}

namespace {

// Where the frequency BoardDxe works with came from, told by what happened:
// a table it left alone holding that figure, a table it installed holding
// the HOB's figure, or one it installed after loading PIT counter 2. Each
// source of a step has its own figure, so that one taken for another shows.
std::string TscSourceOf(const DxeStartStep& step, uint64_t hz, bool installedTable, bool pitLoaded) {
  // Zero is what startDxe passes when neither the module nor a configuration table gives a
  // frequency.
  if (hz == 0) return "none";
  if (!installedTable) return step.tscTableHz == hz ? "configuration table" : "unknown";
  // Tested before the PIT: a figure equal to the HOB's is put down to the HOB even if counter 2
  // was loaded as well.
  if (step.tscHobHz == hz) return "GUID HOB";
  if (pitLoaded) return "PIT measurement";
  return "unknown";
}

// What BoardDxe itself holds, read as a debugger does; a driver without the
// variable (a test fixture) is taken at the table it published.
std::optional<uint64_t> ModuleTscFrequency(const FirmwareModule& module) {
  constexpr const char* kTscFrequency = "_ZN9board_dxe12TscFrequencyE";
  // Looked up by its exact mangled name. If the variable or its namespace is renamed, the result
  // is empty and startDxe quietly uses the published table instead.
  if (!module.exports(kTscFrequency)) return std::nullopt;
  return *static_cast<const uint64_t*>(module.symbol(kTscFrequency));
}

}  // namespace

// Runs BoardDxe's entry point on a new core, after dropping the earlier one. When the entry point
// returns, the flash walk and the source of the TSC frequency are worked out from what was
// recorded during it.
void Life::startDxe(const DxeStartStep& step, LifeObserver& observer) {
  endDxe();
  const std::string module = "BoardDxe";
  phase("DXE", "BoardDxe entry point, as a boot-service driver", module, observer, [&] {
    DxeConfig config = DxeEnvironment(step, setup_.dramSize);
    // The database belongs to the life and not to the core, so a part token stored in one start is
    // the remembered part of the next.
    config.pcd = &pcd_;
    config.pcdUndefinedAnswer = setup_.pcdUndefinedAnswer;
    config.spiFlashPart = board_.spiFlash();
    dxe_ = std::make_unique<DxeCore>(board_, config);
    dxeModule_ = loadDriver(module);
    const auto entry = dxeModule_->entry<ImageEntryPoint>("BoardDxeEntryPoint");
    efi::EFI_STATUS status = 0;
    const size_t logMark = board_.log().size();
    // Read before the entry point runs, because the module may store a new token over it.
    const uint32_t rememberedBefore = pcd_.value32(kIdentifiedFlashPartToken).value_or(0);
    // The marks taken here limit the later searches to this entry: calls the new core has already
    // recorded and counter writes of earlier phases stay out.
    const size_t callsBefore = dxe_->calls().size();
    const size_t countsBefore = board_.pit().countWrites().size();
    const StackRun run =
        onModuleStack(module, [&] { status = CallFirmware(entry, dxe_->imageHandle(), dxe_->systemTable()); });
    dxeStackUse_ = run.bytesUsed;
    // A module that did not return may have left its state half set up, so neither its flash state
    // nor its frequency is read.
    if (!run.completed) return abandonedRun(run);
    reportFlash(logMark, rememberedBefore);
    // The module's own variable has precedence, then the published table, then 0.
    const uint64_t hz =
        ModuleTscFrequency(*dxeModule_).value_or(PublishedTscFrequency(*dxe_->systemTable()).value_or(0));
    const auto& calls = dxe_->calls();
    // Only a successful installation by the module itself counts. A table the core put there
    // belongs to the step's environment and points to a different source.
    const bool installedTable = std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(callsBefore), calls.end(),
                                            [](const DxeServiceCall& c) {
                                              return c.service == "InstallConfigurationTable" && !c.byCore &&
                                                     c.status == efi::EFI_SUCCESS &&
                                                     c.detail.starts_with("TSC frequency");
                                            });
    const auto& counts = board_.pit().countWrites();
    // Loading counter 2 during the entry is taken as the sign of a measurement; the other counters
    // do not count.
    const bool pitLoaded = std::any_of(counts.begin() + static_cast<std::ptrdiff_t>(countsBefore), counts.end(),
                                       [](const PitCountWrite& w) { return w.counter == 2; });
    pendingCoreEvents_.push_back({board_.clock().now(), module,
                                  TscFrequencyEvent{hz, TscSourceOf(step, hz, installedTable, pitLoaded)}});
    return fmt::format("BoardDxeEntryPoint returned 0x{:X}; {}", status, stackFigure(run));
  });
}

void Life::reportFlash(size_t logMark, uint32_t rememberedBefore) {
  // A driver without the flash state, such as a test fixture, gets no flash account.
  if (!CarriesDxeFlashState(*dxeModule_)) return;
  const DxeFlashView view = ReadDxeFlashView(*dxeModule_);
  const auto& entries = board_.log().entries();
  const FlashAccountInput input{view,
                                dxe_->calls(),
                                std::span(entries).subspan(logMark),
                                pcd_,
                                setup_.flashParts,
                                view.spiBar != 0 ? board_.spi().totalSize() : 0,
                                rememberedBefore,
                                board_.clock().now()};
  // Kept until report() runs at the end of the phase, which puts the events between the service
  // calls.
  pendingFlashEvents_ = FlashAccount(input);
  // report() takes the events from the front by index, so they must be in order. The sort is
  // stable to keep events with the same index as FlashAccount made them.
  std::stable_sort(pendingFlashEvents_.begin(), pendingFlashEvents_.end(),
                   [](const PlacedEvent& a, const PlacedEvent& b) { return a.beforeCall < b.beforeCall; });
}

void Life::dxeEvent(const StepAction& action, LifeObserver& observer) {
  // The scenario parser allows these steps only in a DXE phase.
  if (!dxe_) return;
  phase("DXE event", DescribeStep(action), "DXE core", observer, [&] {
    std::string result;
    // The core may call back into BoardDxe during these steps, so they run on the module stack. If
    // the run is abandoned, onModuleStack has noted why, and result holds what was written so far.
    onModuleStack("BoardDxe", [&] {
      if (const auto* install = std::get_if<DxeInstallStep>(&action)) {
        if (install->protocol == DxeProtocol::VariableArch) dxe_->installVariableArch();
        if (install->protocol == DxeProtocol::PointerConversion) dxe_->installPointerConversion();
      } else if (const auto* virtualSwitch = std::get_if<VirtualAddressStep>(&action)) {
        const auto converted = dxe_->switchToVirtual(virtualSwitch->offset);
        result = fmt::format("{} pointer variable{} converted", converted.size(), converted.size() == 1 ? "" : "s");
        for (const PointerConversion& c : converted) {
          result += fmt::format("; {}: 0x{:X} → 0x{:X}", c.where, c.before, c.after);
        }
      } else {
        // step() sends three types here, so what is left is the exit from boot services.
        dxe_->exitBootServices();
        if (DxeBootServicesEnded(*dxeModule_)) result = "BoardDxe's flash layer saw boot services end";
      }
    });
    return result;
  });
}

// Changes the board between phases. Nothing executes, so there is no phase; run() has already told
// the step.
void Life::changeHardware(const StepAction& action) {
  if (const auto* touchpad = std::get_if<TouchpadStep>(&action)) {
    board_.fitTouchpad({touchpad->address, touchpad->descriptorRegister,
                        MakeHidDescriptor(touchpad->vendorId, 0x0001, touchpad->descriptorRegister),
                        touchpad->fitted ? TouchpadFitting::Fitted : TouchpadFitting::Absent});
  } else if (const auto* flash = std::get_if<FlashStep>(&action)) {
    board_.flash().setBytes(flash->address, flash->bytes);
  } else if (const auto* fault = std::get_if<DeviceFaultStep>(&action)) {
    applyDeviceFault(*fault);
  }
}

void Life::applyDeviceFault(const DeviceFaultStep& step) {
  const std::string& f = step.fault;
  switch (step.device) {
    case FaultyDevice::Pit:
      board_.setPitFault(PitFaultNamed(f));
      return;
    case FaultyDevice::Ec: {
      EcConfig ec = board_.ec().config();
      // Any other fault name clears the fault, which is how a scenario repairs the EC. The rest of
      // its current configuration is kept.
      ec.fault = f == "ibf-stuck" ? EcFault::IbfStuck : f == "obf-never-set" ? EcFault::ObfNeverSet : EcFault::None;
      board_.ec().setConfig(ec);
      return;
    }
    case FaultyDevice::I2c: {
      // Each fault starts from the board's own controller.
      I2cControllerConfig i2c = setup_.config.i2c;
      // A name that matches none of these gives back the board's own controller and so ends an
      // earlier fault.
      if (f == "absent") i2c.presence = I2cPresence::Absent;
      if (f == "other-vendor") i2c.vendorId = 0x1B4B;
      if (f == "bar-unassigned") i2c.bar = 0;
      if (f == "enable-never-sets") i2c.fault = I2cFault::EnableStatusNeverSets;
      if (f == "enable-never-clears") i2c.fault = I2cFault::EnableStatusNeverClears;
      board_.setI2cController(i2c);
      return;
    }
  }
}

// Runs body as one phase and tells it in a fixed order: the begin event, the merged accesses and
// events, the stray stores, the end event. The observer therefore hears of the work only after
// body has returned.
void Life::phase(const std::string& name, const std::string& detail, const std::string& module, LifeObserver& observer,
                 const std::function<std::string()>& body) {
  observer.onEvent({board_.clock().now(), module, PhaseBegin{name, detail}});
  const size_t mark = board_.log().size();
  const uint64_t start = board_.clock().now();
  // Events left over from before the phase must not be told as part of it.
  pendingCoreEvents_.clear();
  const PhaseMoment moment{phasesBegun_++, name, module, mark};
  if (phaseHooks_.begin) phaseHooks_.begin(moment);
  const std::string result = body();
  if (phaseHooks_.end) phaseHooks_.end(moment);
  // Code of either module may have run in body without passing through onModuleStack, as the
  // handlers of an SMI do, so the depths and faults are collected once more.
  collectImageRun(smmModule_.get());
  collectImageRun(dxeModule_.get());
  // Taken before the devices settle, so that the phase's duration covers the firmware's work
  // alone. With a start at 1,000, an end at 5,000 and settling until 5,600, the phase took 4,000
  // ticks and the settling 600.
  const uint64_t end = board_.clock().now();
  board_.settle();
  const uint64_t settled = board_.clock().now();
  // Has to follow settle(), so that transfers and messages the devices finish there are still told
  // in this phase.
  report(mark, module, std::move(pendingCoreEvents_), observer);
  // A vector that was moved from is valid but not certain to be empty.
  pendingCoreEvents_.clear();

  // A fast-forwarded wait counts every access it stands for.
  uint64_t ports = 0, memory = 0;
  StrayStoresEvent strays;
  const auto& entries = board_.log().entries();
  // Goes through the log a second time for the totals, since report() passes on the entries
  // themselves and not how often each of them counts.
  ForEachAccessCounted(std::span(entries).subspan(mark), [&](const Access& a, uint64_t times) {
    if (a.isIo()) ports += times;
    if (a.kind == AccessKind::MemRead || a.kind == AccessKind::MemWrite) memory += times;
    if (a.kind == AccessKind::IoWrite || a.kind == AccessKind::MemWrite) noteIfStray(a, strays, times);
  });
  // Told at the phase's end, before the devices settle.
  if (!strays.stores.empty()) observer.onEvent({end, module, std::move(strays)});
  observer.onEvent({settled, module, PhaseEnd{name, end - start, ports, memory, result, settled - end}});
}

// Notes a store that nothing on the bus answers. Stores of the same kind, address and width share
// one entry: three byte writes to one such port make a count of 3 with the last value.
void Life::noteIfStray(const Access& store, StrayStoresEvent& strays, uint64_t times) {
  const bool port = store.kind == AccessKind::IoWrite;
  if (board_.bus().answers(port ? Space::Io : Space::Memory, store.address)) return;
  for (StrayStore& s : strays.stores) {
    if (s.port == port && s.address == store.address && s.width == store.width) {
      s.count += times;
      s.lastValue = store.value;
      return;
    }
  }
  strays.stores.push_back({port, store.address, store.width, times, store.value});
}

// Merges what the phase left in the device models, the cores and the log into one stream in time
// order. The events passed in are the core events gathered during the phase; the others are added
// behind them and sorted.
void Life::report(size_t logMark, const std::string& module, std::vector<Event> events, LifeObserver& observer) {
  const auto& log = board_.log();
  const auto& entries = log.entries();
  // A device record is the work of whichever module made the access at its time.
  const auto moduleAt = [&](uint64_t time) -> std::string {
    // The binary search relies on the log being in time order. If no access has exactly this time,
    // as for work a device finishes by itself, the record goes to the phase's module.
    const auto it = std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(logMark), entries.end(), time,
                                     [](const Access& a, uint64_t t) { return a.time < t; });
    return it != entries.end() && it->time == time ? log.moduleName(it->module) : module;
  };
  Collect(board_.ec().commands(), ecCommandsSeen_, events, [&](const EcCommandRecord& r) {
    std::vector<EcReadView> reads;
    for (const EcDataRead& d : r.reads) reads.push_back({d.value, d.answered});
    return Event{r.time, moduleAt(r.time), EcCommandEvent{r.command, r.data, std::move(reads)}};
  });
  Collect(board_.ec().ramWrites(), ecRamWritesSeen_, events, [&](const EcRamWrite& r) {
    return Event{r.time, moduleAt(r.time), EcRamWriteEvent{r.address, r.before, r.after}};
  });
  Collect(board_.cmos().changes(), cmosChangesSeen_, events, [&](const CmosChange& r) {
    return Event{r.time, moduleAt(r.time), CmosChangeEvent{r.index, r.before, r.after}};
  });
  Collect(board_.sideband().smiWrites(), smiWritesSeen_, events, [&](const GpioSmiWrite& r) {
    return Event{r.time, moduleAt(r.time),
                 GpioSmiEvent{r.address, r.status, r.written, r.before, r.after,
                              GpioSmiPads(board_.sideband().family(), r.address, r.written)}};
  });
  Collect(board_.postCodes().codes(), postCodesSeen_, events, [&](const PostCode& r) {
    return Event{r.time, moduleAt(r.time), PostCodeEvent{r.port, r.width, r.value}};
  });
  // A transfer is placed at its start, which is when the module asked for it; its end is part of
  // the event.
  Collect(board_.i2c().transfers(), i2cTransfersSeen_, events, [&](const I2cTransfer& r) {
    return Event{r.start, moduleAt(r.start),
                 I2cTransferEvent{r.address, r.written, r.read, r.acknowledged, r.aborted, r.stopped, r.end,
                                  r.unsent, r.sclHz}};
  });
  // A message is the work of whoever made its header store.
  Collect(board_.traceHub().messages(), traceMessagesSeen_, events, [&](const DecodedTraceMessage& m) {
    // The event carries the time the message was complete, but the module is looked up at its
    // start.
    return Event{m.end, moduleAt(m.start), TraceMessageEvent{m}};
  });
  if (dxe_) {
    const auto& calls = dxe_->calls();
    size_t placed = 0;
    const auto placeUpTo = [&](size_t index) {
      // Adds the flash events that belong before the call with this index: one with beforeCall 5
      // goes in just ahead of call 5. Events of equal time keep this order in the sort below.
      for (; placed < pendingFlashEvents_.size() && pendingFlashEvents_[placed].beforeCall <= index; ++placed) {
        events.push_back(std::move(pendingFlashEvents_[placed].event));
      }
    };
    for (; dxeCallsSeen_ < calls.size(); ++dxeCallsSeen_) {
      placeUpTo(dxeCallsSeen_);
      const DxeServiceCall& c = calls[dxeCallsSeen_];
      events.push_back({c.time, c.byCore ? "DXE core" : "BoardDxe", ServiceEvent{c.service, c.detail, c.status}});
    }
    // Adds the events meant to come after the last call.
    placeUpTo(calls.size());
    Collect(dxe_->defects(), dxeDefectsSeen_, events, [&](const DxeDefectRecord& d) {
      return Event{d.time, "BoardDxe", DefectEvent{DxeDefectName(d.kind), d.detail}};
    });
  }
  // Cleared even without a DXE core, so that flash events of one phase cannot appear in a later
  // one.
  pendingFlashEvents_.clear();
  // The ticks are shown as milliseconds: 2,400,000 ticks at 2.4 GHz are 1.000 ms.
  Collect(board_.foreignSmis(), foreignSmisSeen_, events, [&](const Board::ForeignSmi& r) {
    return Event{r.time, "board",
                 SmiEvent{fmt::format("another component's SMI, {:.3f} ms in SMM",
                                      static_cast<double>(r.ticks) * 1000.0 / static_cast<double>(board_.clock().tscHz())),
                          {}}};
  });
  if (smm_) {
    Collect(smm_->smis(), smisSeen_, events, [&](const SmiRecord& r) {
      SmiEvent smi{r.source, {}};
      for (const SmiHandlerCall& h : r.handlers) smi.handlers.push_back(h.dispatcher + ": " + h.detail);
      return Event{r.time, "SMM core", smi};
    });
  }
  notePchDetection(logMark, events);
  for (size_t i = logMark; i < entries.size(); ++i) {
    const Access& a = entries[i];
    // A store below dramSize is told as an event as well as an access, with a mark for SMRAM.
    // Stores above it go to devices or to nothing and are left to the other records.
    if (a.kind == AccessKind::MemWrite && a.address < setup_.dramSize) {
      events.push_back(
          {a.time, log.moduleName(a.module), MemoryWriteEvent{a.address, a.width, a.value, inSmram(a.address)}});
    }
  }
  // The sort must be stable: events of the same time stay in the order they were added, which
  // keeps the service calls and the flash events in sequence.
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.time < b.time; });

  // Accesses and events in time order; an event follows the access that caused it.
  size_t next = 0;
  // With an access at 100 and events at 90, 100 and 120, the order is event 90, the access, event
  // 100, and event 120 once a later access or the end is reached. If several accesses share a
  // time, the events of that time follow the first of them.
  for (size_t i = logMark; i < entries.size(); ++i) {
    const Access& access = entries[i];
    while (next < events.size() && events[next].time < access.time) observer.onEvent(events[next++]);
    observer.onAccess(access, log.moduleName(access.module));
    while (next < events.size() && events[next].time <= access.time) observer.onEvent(events[next++]);
  }
  while (next < events.size()) observer.onEvent(events[next++]);
}

}  // namespace sim
