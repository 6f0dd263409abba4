/*
 * Joins the simulated devices to one clock, one log and one bus, and turns module calls into bus
 * accesses and processor operations. The constructor builds the devices from the configuration and
 * maps those not listed as absent; later changes update the device and the stored configuration
 * together. Module calls enter through a ModulePort, which passes port and memory accesses to the
 * bus and processor operations to cpuOp. Hooks run after bus accesses disarm or arm halt detection
 * and inject SMI delays, while cpuOp counts the pauses that complete a halt.
 */
#include "sim/board.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "sim/module_stack.h"

namespace sim {

namespace {
constexpr uint16_t kIntelVendorId = 0x8086;
}

// The order fixes the default indices of Board::touchpad(): 0 is the absent part at 0x2C, 1 the
// fitted one at 0x15.
std::vector<HidTouchpadConfig> DefaultTouchpads() {
  return {
      {0x2C, DefaultDescriptorRegister(0x2C), MakeHidDescriptor(0x06CB, 0x7F8F, DefaultDescriptorRegister(0x2C)),
       TouchpadFitting::Absent},
      {0x15, DefaultDescriptorRegister(0x15), MakeHidDescriptor(0x04F3, 0x3055, DefaultDescriptorRegister(0x15)),
       TouchpadFitting::Fitted},
  };
}

// Members initialise in the header's declaration order: config_ must precede traceHub_, whose
// initialiser calls present(), and clock_ must precede ec_, which converts its latency through it.
Board::Board(const BoardConfig& config)
    : config_(config),
      clock_(config.tscHz, config.costs),
      bus_(clock_, log_),
      cmos_(clock_),
      ec_(clock_, EcConfig{clock_.ticksFromNanoseconds(config.ecLatencyNs), config.ecFault, config.ecExtraStatusBits}),
      postCodes_(clock_),
      sideband_(clock_, config.pchFamily),
      pit_(clock_, config.pit),
      i2c_(clock_, config.i2c),
      flash_(&clock_),
      pmc_(config.pmc),
      traceHub_(clock_, config.pmc.present && present(DeviceKind::Pmc) ? &pmc_ : nullptr),
      spi_(config.spi) {
  // Registered even when PciConfig is absent; only the mapping of the configuration window below
  // depends on that.
  pci_.addFunction(0, 31, 0, kIntelVendorId, config.pchDeviceId);
  bus_.addAfterAccess([this](const Access& access) { watchForHalt(access); });
  bus_.addAfterAccess([this](const Access& access) { smiInPitWindow(access); });

  if (present(DeviceKind::Cmos)) bus_.map(Space::Io, CmosDevice::kIndexPort, CmosDevice::kDataPort, cmos_, "cmos");
  if (present(DeviceKind::PostCode)) {
    bus_.map(Space::Io, PostCodePort::kFirstPort, PostCodePort::kLastPort, postCodes_, "post-code");
  }
  if (present(DeviceKind::DelayPort)) bus_.map(Space::Io, DelayPort::kPort, DelayPort::kPort, delayPort_, "io-delay");
  if (present(DeviceKind::Ec)) bus_.map(Space::Io, EcDevice::kDataPort, EcDevice::kCommandPort, ec_, "ec");
  if (present(DeviceKind::PciConfig)) {
    bus_.map(Space::Memory, PciConfigSpace::kBase, PciConfigSpace::kBase + PciConfigSpace::kSize - 1, pci_, "pci-ecam");
  }
  if (present(DeviceKind::Sideband)) {
    bus_.map(Space::Memory, SidebandWindow::kBase, SidebandWindow::kBase + SidebandWindow::kSize - 1, sideband_,
             "sideband");
  }
  if (present(DeviceKind::Pit)) {
    bus_.map(Space::Io, PitDevice::kFirstCounterPort, PitDevice::kControlPort, pit_, "pit");
    bus_.map(Space::Io, PitDevice::kPort61, PitDevice::kPort61, pit_, "port-61");
  }
  if (present(DeviceKind::I2c)) i2c_.attach(bus_, pci_);
  // Walks the caller's configuration rather than config_, because fitTouchpad writes to
  // config_.touchpads during the loop.
  for (const HidTouchpadConfig& touchpad : config.touchpads) fitTouchpad(touchpad);
  for (const FlashBytes& bytes : config.flash) flash_.setBytes(bytes.address, bytes.bytes);
  flash_.fitParallelFlash(config.parallelFlash);
  if (present(DeviceKind::Flash)) bus_.map(Space::Memory, FlashWindow::kBase, FlashWindow::kLast, flash_, "flash");
  if (present(DeviceKind::Pmc)) pmc_.attach(bus_, pci_);
  if (present(DeviceKind::TraceHub) && config.traceHub.on) {
    bus_.map(Space::Memory, TraceHub::kBase, TraceHub::kLast, traceHub_, "trace-hub");
  }
  if (present(DeviceKind::Spi)) spi_.attach(bus_, pci_);
  fitSpiFlash(config.spiFlash);
}

void Board::fitTouchpad(const HidTouchpadConfig& touchpad) {
  auto same = std::find_if(config_.touchpads.begin(), config_.touchpads.end(),
                           [&](const HidTouchpadConfig& t) { return t.address == touchpad.address; });
  if (same != config_.touchpads.end()) {
    *same = touchpad;
  } else {
    config_.touchpads.push_back(touchpad);
  }
  for (auto& fitted : touchpads_) {
    if (fitted->config().address == touchpad.address) {
      *fitted = HidTouchpad(touchpad);  // in place: the controller keeps its target
      return;
    }
  }
  // Each touchpad has its own allocation, so the object handed to the controller stays put when
  // the vector grows.
  touchpads_.push_back(std::make_unique<HidTouchpad>(touchpad));
  i2c_.connect(touchpad.address, *touchpads_.back());
}

// The fault is held twice: smiInPitWindow tests the copy in config_, the PIT model uses its own,
// so both must change.
void Board::setPitFault(PitFault fault) {
  config_.pit.fault = fault;
  pit_.setFault(fault);
}

void Board::setPitSmiMicroseconds(uint64_t us) {
  config_.pit.smiMicroseconds = us;
  pit_.setSmiMicroseconds(us);
}

// The processor is in SMM meanwhile: the TSC and the PIT count on, the
// module sees nothing but time gone by.
void Board::smiInPitWindow(const Access& access) {
  if (config_.pit.fault != PitFault::SmiInWindow) return;
  if (access.kind != AccessKind::IoRead || access.address != PitDevice::kPort61) return;
  // An empty optional compares unequal to 2, so only a count of exactly two lets the delay
  // through.
  if (pit_.port61ReadsSinceOneShotCount() != std::optional<uint64_t>(2)) return;
  const uint64_t ticks = clock_.ticksFromNanoseconds(config_.pit.smiMicroseconds * 1000);
  // Recorded before the clock advances, so the entry carries the time at which the SMI began.
  foreignSmis_.push_back({clock_.now(), ticks});
  clock_.advance(ticks);
}

// An absent controller still takes the new configuration and powers on, but is not attached again.
void Board::setI2cController(const I2cControllerConfig& i2c) {
  config_.i2c = i2c;
  i2c_.detach(bus_, pci_);
  i2c_.powerOn(i2c);
  if (present(DeviceKind::I2c)) i2c_.attach(bus_, pci_);
}

// Destroys the old part, so a pointer taken from spiFlash() earlier must be fetched again; after
// nullopt that accessor returns null.
void Board::fitSpiFlash(const std::optional<SpiFlashPartConfig>& part) {
  config_.spiFlash = part;
  spiFlash_.reset();
  if (part) spiFlash_.emplace(*part);
}

void Board::fitParallelFlash(const std::optional<ParallelFlashConfig>& part) {
  flash_.fitParallelFlash(part);
  config_.parallelFlash = part;
}

// A one-byte write to the first POST port arms detection with its value; any other access reported
// here disarms it. Both restart the pause count.
void Board::watchForHalt(const Access& access) {
  pausesSincePostCode_ = 0;
  if (access.kind == AccessKind::IoWrite && access.address == PostCodePort::kFirstPort && access.width == 1) {
    postCodeThenSpin_ = static_cast<uint8_t>(access.value);
  } else {
    postCodeThenSpin_.reset();
  }
}

void Board::countHaltPause() {
  // Pauses count only while a code is armed. Numbers 1 to 999 return here and the 1000th goes on
  // to record the halt.
  if (!postCodeThenSpin_ || ++pausesSincePostCode_ < kHaltPauses) return;
  haltCode_ = postCodeThenSpin_;
  // Disarmed before the run is abandoned, so later pauses cannot report the same halt again.
  postCodeThenSpin_.reset();
  if (ModuleStack* stack = ModuleStack::current()) stack->abandon();
  throw std::runtime_error(fmt::format("the processor halted with code 0x{:02X} outside a module stack", *haltCode_));
}

void Board::settle() {
  // The comparison also keeps the unsigned difference from wrapping when the EC finished in the
  // past.
  if (const auto until = ec_.busyUntil(); until && *until > clock_.now()) clock_.advance(*until - clock_.now());
}

// The port keeps a reference to this board and must not outlive it. Connecting twice under one
// name shares one log id.
std::unique_ptr<ModulePort> Board::connect(std::string_view moduleName) {
  bus_.waitWatch().interrupt();  // a module starting is no wait going on
  return std::make_unique<ModulePort>(*this, log_.moduleId(moduleName));
}

uint64_t Board::cpuOp(ModuleId module, HostCpuOp op, uint64_t* extra) {
  // Taken before the cost is charged, so the log entry shows the start and a TSC read returns the
  // time before its own cost.
  const uint64_t time = clock_.now();
  uint64_t result = 0;
  CpuOp logged = CpuOp::ReadFlags;
  CostClass cost = CostClass::CpuState;
  bool hasEffect = false;  // only cli/sti that change the flag; a busy wait may do anything else
  switch (op) {
    case kHostCpuReadFlags: result = cpu_.flags(); break;
    case kHostCpuInterruptsOff:
      // Compared before the flag is overwritten: turning interrupts off when they are already off
      // has no effect and is reported so.
      hasEffect = cpu_.interruptsEnabled;
      cpu_.interruptsEnabled = false;
      logged = CpuOp::InterruptsOff;
      break;
    case kHostCpuInterruptsOn:
      hasEffect = !cpu_.interruptsEnabled;
      cpu_.interruptsEnabled = true;
      logged = CpuOp::InterruptsOn;
      break;
    case kHostCpuReadTsc:
      result = time;
      logged = CpuOp::ReadTsc;
      cost = CostClass::ReadTsc;
      break;
    case kHostCpuPause:
      logged = CpuOp::Pause;
      cost = CostClass::Pause;
      break;
    case kHostCpuReadIdtBase:
      result = cpu_.idtBase;
      if (extra != nullptr) *extra = cpu_.idtLimit;
      logged = CpuOp::ReadIdtr;
      break;
  }
  clock_.charge(cost);
  bus_.recordCpuOp({time, static_cast<uint64_t>(logged), result, module, AccessKind::Cpu, 0}, hasEffect);
  // Comes last because a halt may leave by exception; the final pause is by then charged and
  // logged.
  if (op == kHostCpuPause) countHaltPause();
  return result;
}

// The C port stores this as its context, which is why a ModulePort must not be copied and must
// outlive the backend's use of it.
ModulePort::ModulePort(Board& board, ModuleId module)
    : board_(board), module_(module), port_{this, &ModulePort::Access, &ModulePort::Cpu} {}

uint64_t ModulePort::Access(void* context, HostAccessKind kind, uint32_t width, uint64_t address, uint64_t value) {
  auto* self = static_cast<ModulePort*>(context);
  Bus& bus = self->board_.bus();
  switch (kind) {
    // Port numbers keep their low 16 bits, so 0x10070 reaches port 0x70; memory addresses pass
    // unchanged. Writes return the value given.
    case kHostIoRead: return bus.read(self->module_, Space::Io, width, address & 0xFFFF);
    case kHostIoWrite: bus.write(self->module_, Space::Io, width, address & 0xFFFF, value); return value;
    case kHostMemRead: return bus.read(self->module_, Space::Memory, width, address);
    case kHostMemWrite: bus.write(self->module_, Space::Memory, width, address, value); return value;
  }
  // A kind outside the four cases touches no device and reads as all ones for the width.
  return AllOnes(width);
}

uint64_t ModulePort::Cpu(void* context, HostCpuOp op, uint64_t* extra) {
  auto* self = static_cast<ModulePort*>(context);
  return self->board_.cpuOp(self->module_, op, extra);
}

}  // namespace sim
