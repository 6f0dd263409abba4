// A simulated board: virtual clock, processor state, access log, the bus and
// the device models, assembled from a board configuration. Modules built for
// the host connect to it through a port that names them in the log.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "platform/backend/host/host_bus_port.h"
#include "sim/bus.h"
#include "sim/devices/cmos.h"
#include "sim/devices/ec.h"
#include "sim/devices/flash_window.h"
#include "sim/devices/hid_touchpad.h"
#include "sim/devices/i2c_controller.h"
#include "sim/devices/pci_config.h"
#include "sim/devices/pit.h"
#include "sim/devices/pmc.h"
#include "sim/devices/ports.h"
#include "sim/devices/ram.h"
#include "sim/devices/sideband.h"
#include "sim/devices/spi_controller.h"
#include "sim/devices/spi_flash_part.h"
#include "sim/devices/trace_hub.h"

namespace sim {

enum class DeviceKind : uint8_t { Cmos, Ec, DelayPort, PostCode, PciConfig, Sideband, Pit, I2c, Flash, Pmc, TraceHub, Spi };

// The touchpad footprints of the default board: 0x2C (vendor 0x06CB) not
// fitted on this unit, 0x15 (vendor 0x04F3) fitted.
std::vector<HidTouchpadConfig> DefaultTouchpads();

struct BoardConfig {
  uint64_t tscHz = kDefaultTscHz;
  CostTable costs;
  PchFamily pchFamily = PchFamily::LP;
  uint16_t pchDeviceId = 0x9D4E;  // an LP-family id
  uint64_t ecLatencyNs = 10'000;
  EcFault ecFault = EcFault::None;
  uint8_t ecExtraStatusBits = 0;
  PitConfig pit;
  I2cControllerConfig i2c;
  std::vector<HidTouchpadConfig> touchpads = DefaultTouchpads();  // on the I2C controller's bus
  std::vector<FlashBytes> flash;                                   // set contents; the rest is erased
  PmcConfig pmc;
  TraceHubConfig traceHub;
  SpiControllerConfig spi;
  std::optional<SpiFlashPartConfig> spiFlash = SpiFlashPartConfig{};  // the fitted SPI part; nullopt: none fitted
  std::optional<ParallelFlashConfig> parallelFlash;                   // a part in the flash window answering ids
  std::set<DeviceKind> absent;  // devices left off the board: their ranges do not answer
};

// Processor state the firmware can observe: the interrupt flag and the IDTR.
// After reset the interrupt flag is clear.
struct CpuState {
  bool interruptsEnabled = false;
  uint16_t idtLimit = 0;
  uint64_t idtBase = 0;

  // Bit 1 of the flags register always reads as one.
  uint64_t flags() const { return 0x2 | (interruptsEnabled ? 0x200 : 0); }
};

class Board;

// One module's connection to the board. It owns the C port handed to the
// module's host backend.
class ModulePort {
 public:
  ModulePort(Board& board, ModuleId module);
  ModulePort(const ModulePort&) = delete;
  ModulePort& operator=(const ModulePort&) = delete;

  const HostBusPort* hostPort() const { return &port_; }
  ModuleId module() const { return module_; }

 private:
  static uint64_t Access(void* context, HostAccessKind kind, uint32_t width, uint64_t address, uint64_t value);
  static uint64_t Cpu(void* context, HostCpuOp op, uint64_t* extra);

  Board& board_;
  ModuleId module_;
  HostBusPort port_;
};

class Board {
 public:
  explicit Board(const BoardConfig& config = {});
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  const BoardConfig& config() const { return config_; }
  VirtualClock& clock() { return clock_; }
  AccessLog& log() { return log_; }
  Bus& bus() { return bus_; }
  CpuState& cpu() { return cpu_; }

  CmosDevice& cmos() { return cmos_; }
  EcDevice& ec() { return ec_; }
  PostCodePort& postCodes() { return postCodes_; }
  DelayPort& delayPort() { return delayPort_; }
  PciConfigSpace& pci() { return pci_; }
  SidebandWindow& sideband() { return sideband_; }
  RamDevice& ram() { return ram_; }
  PitDevice& pit() { return pit_; }
  I2cController& i2c() { return i2c_; }
  HidTouchpad& touchpad(size_t index) { return *touchpads_.at(index); }
  size_t touchpadCount() const { return touchpads_.size(); }
  FlashWindow& flash() { return flash_; }
  Pmc& pmc() { return pmc_; }
  TraceHub& traceHub() { return traceHub_; }
  SpiController& spi() { return spi_; }
  const SpiFlashPart* spiFlash() const { return spiFlash_ ? &*spiFlash_ : nullptr; }

  // Hardware changed while the board is off. A touchpad at an address
  // already used replaces the one there.
  void fitTouchpad(const HidTouchpadConfig& touchpad);
  void setPitFault(PitFault fault);
  void setPitSmiMicroseconds(uint64_t us);
  // The I2C controller comes up afresh with the new configuration.
  void setI2cController(const I2cControllerConfig& i2c);
  // Fits, replaces or (nullopt) removes the SPI flash part and the part in the flash window.
  void fitSpiFlash(const std::optional<SpiFlashPartConfig>& part);
  void fitParallelFlash(const std::optional<ParallelFlashConfig>& part);

  // A module that halts writes its code to port 0x80 and then spins: after
  // kHaltPauses pauses with no other access the board takes it as halted,
  // records the code and abandons the run on its module stack.
  static constexpr int kHaltPauses = 1000;

  // SMIs of firmware outside these modules that took the processor away
  // (PitFault::SmiInWindow): when, and for how many ticks.
  struct ForeignSmi {
    uint64_t time;
    uint64_t ticks;
  };
  const std::vector<ForeignSmi>& foreignSmis() const { return foreignSmis_; }
  std::optional<uint8_t> haltCode() const { return haltCode_; }
  void clearHalt() { haltCode_.reset(); }

  // Lets virtual time pass until the devices have finished what the firmware
  // left them doing (the EC taking its last byte), as the real board does
  // while the next phase gets going.
  void settle();

  // A port through which a module's accesses reach this board under its name.
  std::unique_ptr<ModulePort> connect(std::string_view moduleName);

  // A processor-state operation of a module: applied, timed and logged.
  uint64_t cpuOp(ModuleId module, HostCpuOp op, uint64_t* extra);

 private:
  bool present(DeviceKind kind) const { return !config_.absent.contains(kind); }
  void watchForHalt(const Access& access);
  void smiInPitWindow(const Access& access);
  void countHaltPause();

  BoardConfig config_;
  VirtualClock clock_;
  AccessLog log_;
  Bus bus_;
  CpuState cpu_;
  CmosDevice cmos_;
  EcDevice ec_;
  PostCodePort postCodes_;
  DelayPort delayPort_;
  PciConfigSpace pci_;
  SidebandWindow sideband_;
  RamDevice ram_;
  PitDevice pit_;
  I2cController i2c_;
  std::vector<std::unique_ptr<HidTouchpad>> touchpads_;
  FlashWindow flash_;
  Pmc pmc_;
  TraceHub traceHub_;
  SpiController spi_;
  std::optional<SpiFlashPart> spiFlash_;
  std::optional<uint8_t> postCodeThenSpin_;  // the code, while nothing but pauses followed it
  int pausesSincePostCode_ = 0;
  std::optional<uint8_t> haltCode_;
  std::vector<ForeignSmi> foreignSmis_;
};

}  // namespace sim
