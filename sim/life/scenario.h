// A board's life: the steps a scenario file lists, each with the line it came
// from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/efi/efi_types.h"
#include "sim/cores/smm_core.h"

namespace sim {

// Power on (or resume) and run the PEI phase with this boot mode.
struct BootStep {
  uint32_t bootMode;
  bool getBootModeFails = false;
};

// Components outside the board firmware set a CMOS byte or an EC RAM byte.
struct SetCmosStep {
  uint8_t index;
  uint8_t value;
};
struct SetEcRamStep {
  uint16_t address;
  uint8_t value;
};

// Loads BoardSmm into SMRAM and starts it, with these SMM services missing
// or failing. It stays there across S3; any other boot clears SMRAM.
struct SmmStartStep {
  SmmFaults faults;
  std::vector<std::string> faultNames;
};
// A GPIO pad event on the pad of this GPI number.
struct PadEventStep {
  uint64_t gpi;
};
// Processor `cpu` writes `value` to the SW SMI port.
struct SwSmiStep {
  uint8_t value;
  unsigned cpu;
};
// The machine enters sleep state S1..S5 (the sleep-type SMI).
struct SleepStep {
  uint32_t sleepType;
};
struct PowerButtonStep {};
// The steps that raise an SMI.
using SmiSourceStep = std::variant<PadEventStep, SwSmiStep, SleepStep, PowerButtonStep>;
// Another driver installs a protocol in the SMM protocol database: in an SMI
// of its own, or while it handles the SMI of `during` (for a pad event, its
// handler for that GPI is registered first, which enables the pad's SMI).
struct InstallStep {
  efi::EFI_GUID guid;
  std::string name;
  std::optional<SmiSourceStep> during;
};
// Processor `cpu` holds these values in RAX and RDX (those given) from now
// on, until the next boot; every SMI's save state shows them.
struct CpuRegistersStep {
  unsigned cpu;
  std::optional<uint64_t> rax;
  std::optional<uint64_t> rdx;
};

// When a protocol BoardDxe waits for is there.
enum class Availability : uint8_t { AtLoad, Later, Absent };

// The DXE phase of a cold, S4 or S5 boot: BoardDxe is loaded as a driver and
// started in this environment, with the named DXE services missing or failing.
struct DxeStartStep {
  // TSC frequencies earlier firmware handed over, each source its own (the
  // board's TSC runs at its own rate, which a measurement finds).
  std::optional<uint64_t> tscTableHz;  // a configuration table
  std::optional<uint64_t> tscHobHz;    // a GUID HOB
  Availability variableArch = Availability::AtLoad;
  Availability pointerConversion = Availability::AtLoad;
  bool runtimeImage = false;
  bool insideSmram = false;
  // Outside components BoardDxe's flash support uses; each there at load or never.
  bool flashProtocol = true;  // the SPI flash access protocol
  bool tokenPcd = true;       // the token-number configuration-database protocol
  bool efiPcd = true;         // the configuration-database protocol with token spaces
  // A malformed HOB list the PEI phase hands over instead of a sound one
  // (HobListFormNames); empty: a sound list.
  std::string hobListForm;
  std::vector<std::string> faultNames;
};
// Another DXE driver installs a protocol BoardDxe may be waiting for.
enum class DxeProtocol : uint8_t { VariableArch, PointerConversion };
struct DxeInstallStep {
  DxeProtocol protocol;
};
// The OS switches the runtime to virtual addressing at this offset from physical.
struct VirtualAddressStep {
  uint64_t offset;
};
struct ExitBootServicesStep {};
// Hardware changed while the machine was off: a touchpad fitted at an I2C
// address (or taken out), manufacturing bytes written into the flash.
struct TouchpadStep {
  uint8_t address;
  bool fitted;
  uint16_t vendorId;
  uint16_t descriptorRegister;
};
struct FlashStep {
  uint32_t address;
  std::vector<uint8_t> bytes;
};

// A device of the board fails (or is mended) from now on.
enum class FaultyDevice : uint8_t { Pit, I2c, Ec };
struct DeviceFaultStep {
  FaultyDevice device;
  std::string fault;  // one of DeviceFaultNames(device); "none" mends it
};
const std::vector<std::string>& DeviceFaultNames(FaultyDevice device);

// A check of the board's state at this point of the life; it changes nothing.
enum class Comparison : uint8_t { Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual };
enum class ExpectSubject : uint8_t {
  CmosByte,      // address: the index
  CmosField,     // name: the field (CmosFieldNames)
  EcRam,         // address
  Memory,        // address; width: bytes, little endian (main memory or SMRAM)
  GpioPad,       // address: the GPI; name: "smi-enable" or "smi-status"
  FlashToken,    // token 273 of the configuration database
  TscFrequency,  // the frequency published as a configuration table
  ServiceCalls,  // module, name: the service; calls since the last boot step
  PhaseTime,     // name: the phase as the account names it ("PEI", "SMI", ...); the last one
  Halt,          // the post code the processor stopped with
};
struct ExpectStep {
  ExpectSubject subject;
  uint64_t address = 0;
  unsigned width = 1;
  std::string name;
  std::string module;
  Comparison comparison = Comparison::Equal;
  std::optional<uint64_t> value;  // nullopt: "none" (nothing published, no halt)
  // For the TSC frequency: the allowed distance, in Hz or in hundredths of a percent.
  uint64_t tolerance = 0;
  bool tolerancePercent = false;
  bool hex = false;   // the value was written in hex: found values are shown the same way
  std::string text;   // the step as written, after "expect"
};
// The CMOS fields the firmware defines, by their names in scenarios.
struct CmosFieldSpec {
  const char* name;
  uint8_t index;  // first byte
  uint8_t shift;
  uint8_t width;  // bits; 32 for the four-byte address
};
const std::vector<CmosFieldSpec>& CmosFields();

using StepAction = std::variant<BootStep, SetCmosStep, SetEcRamStep, SmmStartStep, PadEventStep, SwSmiStep, SleepStep,
                                InstallStep, PowerButtonStep, CpuRegistersStep, DxeStartStep, DxeInstallStep,
                                VirtualAddressStep, ExitBootServicesStep, TouchpadStep, FlashStep, DeviceFaultStep,
                                ExpectStep>;

struct ScenarioStep {
  StepAction action;
  int line = 0;
};

struct Scenario {
  std::string source;       // file name, for messages
  std::string description;  // from the leading comment
  // The board its `board` step names (a path resolved against the scenario's
  // folder, or "default" for the built-in board), and that step's line.
  std::optional<std::string> board;
  int boardLine = 0;
  std::vector<ScenarioStep> steps;
};

std::string DescribeStep(const StepAction& action);
// The names of the DXE core's faults a dxe step may list (docs/boardsim.md).
bool IsDxeFaultName(const std::string& name);
std::string BootModeName(uint32_t bootMode);

}  // namespace sim
