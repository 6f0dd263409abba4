// Runs a board's life: one simulated board whose CMOS and EC keep their state
// from boot to boot, and the firmware modules loaded afresh for each phase.
// BoardSmm, once started, stays in SMRAM across S3 sleep; BoardPei is loaded
// again on every boot.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "sim/board.h"
#include "sim/cores/dxe_core.h"
#include "sim/cores/dxe_pcd.h"
#include "sim/cores/flash_part_table.h"
#include "sim/cores/smm_core.h"
#include "sim/devices/ram.h"
#include "sim/life/events.h"
#include "sim/life/flash_account.h"
#include "sim/life/scenario.h"
#include "sim/images/image_module.h"
#include "sim/module_loader.h"
#include "sim/module_stack.h"

namespace sim {

// A board description: the configuration plus the bytes that are there at
// power-on.
struct BoardSetup {
  std::string name = "default LP board";
  BoardConfig config;
  std::map<uint8_t, uint8_t> cmos;
  std::map<uint16_t, uint8_t> ecRam;
  // Main memory from address 0; SMRAM ranges are carved out of it.
  uint64_t dramSize = 0x40000000;
  std::vector<SmramRange> smram = {{0x3F000000, 0x01000000}};
  unsigned cpuCount = 4;
  // The flash part table of the platform configuration database, and the
  // token of the part identified last (0: none yet).
  std::vector<FlashPartEntry> flashParts = DefaultFlashPartTable();
  // False: the database has no part table at all (none of its four token
  // spaces), as on a platform that carries none; token 273 is then some other
  // component's, holding rememberedFlashPart.
  bool flashPartTable = true;
  uint32_t rememberedFlashPart = 0;
  // What the database answers about a token it does not hold.
  PcdUndefinedAnswer pcdUndefinedAnswer = PcdUndefinedAnswer::Zero;
};

// The shipped images, run on emulated processors instead of the host build.
struct ShippedImages {
  std::filesystem::path volume;  // the firmware volume with BoardPei, which runs in place from it
  uint64_t volumeBase = 0;       // where the volume lies in flash
  ImageFiles pei;                // the linked image, for its symbols
  ImageFiles smm;
  ImageFiles dxe;
};

struct ModulePaths {
  std::filesystem::path pei;
  std::filesystem::path smm;
  std::filesystem::path dxe;
  std::optional<ShippedImages> images;
};

// Where the host build puts the module shared objects.
ModulePaths DefaultModulePaths(const std::filesystem::path& directory);
// Where the build puts the images (`build`: the build's top folder) and the volume, at `volumeBase`.
ShippedImages DefaultShippedImages(const std::filesystem::path& build, uint64_t volumeBase);

// A phase of a life as it begins or ends, for a simulation that acts at a
// chosen point of it (a campaign that raises an SMI there).
struct PhaseMoment {
  size_t ordinal;            // phases counted from 0 in the order the life runs them
  const std::string& name;   // "PEI", "DXE", "DXE event", "SMM start-up", "SMI"
  const std::string& module;
  size_t logMark;            // the log's size as the phase began
};

struct PhaseHooks {
  // Before the phase's first access.
  std::function<void(const PhaseMoment&)> begin;
  // After its body, before its account: what the hook makes happen is part of the phase.
  std::function<void(const PhaseMoment&)> end;
};

class Life {
 public:
  Life(const BoardSetup& setup, ModulePaths modules);
  ~Life();

  void setPhaseHooks(PhaseHooks hooks) { phaseHooks_ = std::move(hooks); }

  // Runs the steps in order; stops early when a module halts the processor
  // or a firmware service it called never returns. Expect steps are checked
  // where they stand and reported as ExpectationEvents; after a stop, an
  // `expect halt` and the expect steps after it are checked against the
  // stopped board, and the others fail as not reached.
  void run(const Scenario& scenario, LifeObserver& observer);
  // Every expect step's result, in scenario order.
  const std::vector<ExpectationEvent>& expectations() const { return expectations_; }
  Board& board() { return board_; }
  // Main memory and SMRAM as simulated RAM (with the images, SMRAM is host
  // memory of its own and this one stays empty).
  const RamDevice& mainMemory() const { return *memory_[0]; }
  const RamDevice& smramMemory() const { return *memory_[1]; }
  SmmCore* smm() { return smm_.get(); }
  // BoardSmm as loaded into SMRAM, while it is there.
  const FirmwareModule* smmModule() const { return smmModule_.get(); }
  // True when the life runs the shipped images.
  bool runsImages() const { return modules_.images.has_value(); }
  // Deepest stack each image function the simulator called reached, by
  // module and function name, with the static worst case the build computed
  // (0: the function is no root the build knows).
  struct StackFigure {
    size_t dynamicBytes;
    size_t staticBytes;
  };
  const std::map<std::pair<std::string, std::string>, StackFigure>& imageStacks() const { return imageStacks_; }
  // The DXE phase of the current boot, while there is one.
  DxeCore* dxe() { return dxe_.get(); }
  // The platform configuration database, kept from boot to boot.
  PcdDatabase& pcd() { return pcd_; }
  std::optional<uint8_t> haltCode() const { return board_.haltCode(); }
  // The service that never returned, when one hung.
  const std::optional<ServiceHang>& hang() const { return hang_; }
  // What stopped an image's run on its emulated processor, if anything did.
  const std::optional<EmulationFault>& emulationFault() const { return emulationFault_; }
  // Stack the last SMM start-up used, in bytes.
  size_t smmStackUse() const { return smmStackUse_; }
  // Stack BoardDxe's last entry point used, in bytes.
  size_t dxeStackUse() const { return dxeStackUse_; }

 private:
  class Watch;
  void step(const StepAction& action, LifeObserver& observer);
  ExpectationEvent check(const ExpectStep& step, int line);
  void boot(const BootStep& step, LifeObserver& observer);
  void startSmm(const SmmStartStep& step, LifeObserver& observer);
  // Raises the SMI of a step; returns what to add to the phase's result.
  std::string raiseSmi(const SmiSourceStep& source);
  void setCpuRegisters(const CpuRegistersStep& step, LifeObserver& observer);
  void clearSmram();
  void startDxe(const DxeStartStep& step, LifeObserver& observer);
  // What the flash support did in the entry that started at these marks.
  void reportFlash(size_t logMark, uint32_t rememberedBefore);
  // Something outside BoardDxe happens in the DXE phase; notify functions may run.
  void dxeEvent(const StepAction& action, LifeObserver& observer);
  void endDxe();
  void changeHardware(const StepAction& action);
  void applyDeviceFault(const DeviceFaultStep& step);
  // Runs module code on a stack of its own; reports a halt as an event.
  StackRun onModuleStack(const std::string& module, const std::function<void()>& body);
  // The phase result of a run that never came back: a halt or a hang.
  std::string abandonedRun(const StackRun& run) const;
  // The host build's stack use is measured; the images' is measured on their own stacks.
  bool hostStackMeasured() const { return !modules_.images; }
  // The phase's stack figure for the account.
  std::string stackFigure(const StackRun& run) const;
  // Runs `body` as one phase: reports what happened on the board during it.
  void phase(const std::string& name, const std::string& detail, const std::string& module, LifeObserver& observer,
             const std::function<std::string()>& body);
  // Adds a store to the phase's strays when nothing answers at its address.
  void noteIfStray(const Access& store, StrayStoresEvent& strays, uint64_t times);
  void report(size_t logMark, const std::string& module, std::vector<Event> events, LifeObserver& observer);
  bool inSmram(uint64_t address) const;
  // The PCH family each module of the phase went by, from its device id read.
  void notePchDetection(size_t logMark, std::vector<Event>& events);

  BoardSetup setup_;
  ModulePaths modules_;
  Board board_;
  std::vector<std::unique_ptr<RamDevice>> memory_;
  std::unique_ptr<SmmCore> smm_;
  std::unique_ptr<FirmwareModule> smmModule_;
  // Registers the scenario gave the processors in this boot.
  std::map<unsigned, CpuRegisters> cpuRegisters_;
  size_t smmStackUse_ = 0;
  PcdDatabase pcd_;
  std::unique_ptr<DxeCore> dxe_;
  std::unique_ptr<FirmwareModule> dxeModule_;
  // Image mode: SMRAM as host memory at its own address, the flash copy of
  // the volume and the memory the DXE core loads BoardDxe into.
  std::vector<std::unique_ptr<LowMemoryArena>> smramArenas_;
  std::unique_ptr<LowMemoryArena> dxeImageMemory_;
  std::map<std::pair<std::string, std::string>, StackFigure> imageStacks_;
  std::optional<EmulationFault> emulationFault_;
  // Loads a module of the phase: the host build or the image.
  std::unique_ptr<FirmwareModule> loadDriver(const std::string& module);
  // After a run of an image: keeps its stack figures, and its fault when it stopped.
  void collectImageRun(FirmwareModule* module);
  void guardSmram(ImageModule& image);
  size_t dxeStackUse_ = 0;
  std::vector<Event> pendingCoreEvents_;
  // Account events that belong among the DXE core's records.
  std::vector<PlacedEvent> pendingFlashEvents_;
  // How far each record has been reported.
  size_t ecCommandsSeen_ = 0;
  size_t ecRamWritesSeen_ = 0;
  size_t cmosChangesSeen_ = 0;
  size_t smiWritesSeen_ = 0;
  size_t postCodesSeen_ = 0;
  size_t smisSeen_ = 0;
  size_t foreignSmisSeen_ = 0;
  size_t i2cTransfersSeen_ = 0;
  size_t traceMessagesSeen_ = 0;
  size_t dxeCallsSeen_ = 0;
  size_t dxeDefectsSeen_ = 0;
  std::optional<ServiceHang> hang_;
  // What expect steps look at: service calls since the last boot step, by
  // module and service, and each phase's last duration.
  std::map<std::pair<std::string, std::string>, uint64_t> callsThisBoot_;
  std::map<std::string, uint64_t> lastPhaseTicks_;
  std::vector<ExpectationEvent> expectations_;
  PhaseHooks phaseHooks_;
  size_t phasesBegun_ = 0;
};

}  // namespace sim
