// The simulated SMM environment: what the firmware core gives an SMM driver.
//  - Boot services with LocateProtocol (for SMM Base2), a system table.
//  - SMM Base2 (InSmm, GetSmstLocation) and SMM Access2, whose SMRAM
//    descriptors come from the board.
//  - An SMST with a protocol database that fires registered notifications on
//    install, a pool, and NumberOfCpus.
//  - The GPI, Sx, SW and power-button dispatch2 protocols and the SMM CPU
//    protocol, driven by SMI sources on the simulated board: a GPIO pad whose
//    SMI status and enable bits are both set, a byte written to port 0xB2,
//    entering a sleep state, the power button.
//  - The SMM variable protocol, present or absent.
// Every service can be made to fail or to be missing, so that each failure
// path of a driver can be reached.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/mm_system_table.h"
#include "platform/efi/protocols/smm_base_access.h"
#include "platform/efi/protocols/smm_dispatch.h"
#include "sim/board.h"

namespace sim {

struct SmramRange {
  uint64_t start;  // CpuStart and PhysicalStart
  uint64_t size;
};

// Services that are missing or refuse, one switch each.
struct SmmFaults {
  bool base2Missing = false;      // boot-services LocateProtocol cannot find SMM Base2
  bool notInSmm = false;          // InSmm reports FALSE
  bool getSmstFails = false;      // GetSmstLocation fails
  bool access2Missing = false;    // SMM Access2 is not installed
  bool capabilitiesFail = false;  // GetCapabilities fails on every call
  bool poolFails = false;         // MmAllocatePool refuses
  bool variableMissing = false;   // the SMM variable protocol is not installed
  bool gpiDispatchMissing = false;
  bool sxDispatchMissing = false;
  bool swDispatchMissing = false;
  bool powerButtonDispatchMissing = false;
  bool cpuProtocolMissing = false;
  bool gpiRegisterFails = false;          // GPI dispatch Register returns EFI_OUT_OF_RESOURCES
  bool sxRegisterFails = false;           // Sx dispatch Register returns EFI_OUT_OF_RESOURCES
  bool powerButtonRegisterFails = false;  // power-button dispatch Register returns EFI_OUT_OF_RESOURCES
};

struct SmmConfig {
  std::vector<SmramRange> smram = {{0x7F000000, 0x01000000}};
  unsigned cpuCount = 4;
  SmmFaults faults;
};

// One handler a dispatcher called during an SMI.
struct SmiHandlerCall {
  std::string dispatcher;  // "gpi", "sx", "sw", "power-button", or "notify"
  std::string detail;      // e.g. "GPI 70", "S3 entry", "SW 0xA0"
};

// One SMI: what raised it and which handlers ran.
struct SmiRecord {
  uint64_t time;
  std::string source;
  std::vector<SmiHandlerCall> handlers;
};

class SmmCore {
 public:
  SmmCore(Board& board, SmmConfig config);
  ~SmmCore();
  SmmCore(const SmmCore&) = delete;
  SmmCore& operator=(const SmmCore&) = delete;

  // What an SMM driver's entry point is given.
  efi::EFI_HANDLE imageHandle() const;
  efi::EFI_SYSTEM_TABLE* systemTable() const;
  efi::EFI_MM_SYSTEM_TABLE* smst() const;
  SmmConfig& config() { return config_; }

  // Installs a protocol in the SMM protocol database, as another driver
  // would; registered notifications for its GUID run, inside an SMI.
  void installProtocol(const efi::EFI_GUID& guid, void* interface, std::string source = "protocol install");

  // SMI sources. Each one runs its SMI to completion before returning; SMIs
  // never nest.
  //  A GPIO pad event: sets the pad's SMI status; the SMI follows when the
  //  pad's SMI enable is set too (also whenever firmware sets the enable
  //  bit of a pad whose status is set).
  void raisePadEvent(GpioPadRef pad);
  //  A write of `value` to port 0xB2 by processor `cpu` (its saved RAX low
  //  byte is the value, its RDX 0xB2); any module's write to 0xB2 does the
  //  same for processor 0.
  void raiseSwSmi(uint8_t value, unsigned cpu = 0);
  //  Entering sleep state S1..S5.
  void enterSleep(uint32_t sleepType);
  void pressPowerButton();

  // Raises an SMI from `source` (one of the calls above) right after a chosen
  // access of whatever module is running: the access that takes the log to
  // `logSize` entries, or the first access at or after virtual time `time`.
  // It fires once, between two accesses of the running module, as a real SMI
  // can arrive in the middle of another module's sequence.
  struct Trigger {
    std::optional<size_t> logSize;
    std::optional<uint64_t> time;
  };
  void raiseAt(Trigger trigger, std::function<void()> source);
  size_t pendingTriggers() const { return triggers_.size(); }

  // Save state the SMM CPU protocol reports, per processor.
  void setSaveState(unsigned cpu, uint64_t rax, uint64_t rdx);

  // GPI number of a pad: its position counted over the group table of the
  // board's PCH family, group 0 first (GPI 70 is group 2 pad 22).
  std::optional<GpioPadRef> padOfGpi(uint64_t gpi) const;
  uint64_t gpiOfPad(GpioPadRef pad) const;

  // What happened: every SMI with its handlers, and the registrations made.
  const std::vector<SmiRecord>& smis() const { return smis_; }
  size_t registrationsWith(const std::string& dispatcher) const;
  // Protocol notifications registered, by GUID.
  size_t notificationsFor(const efi::EFI_GUID& guid) const;
  bool inSmi() const { return inSmi_; }

  struct Impl;  // the tables and protocol instances; public only to the core's service functions

  // Sets a pad's SMI enable bit, as the GPI dispatcher does when a handler registers for it.
  void enableGpiSmi(GpioPadRef pad);

 private:
  void runSmi(const std::string& source, const std::function<void()>& dispatch);
  void callHandlers(const std::string& dispatcher, uint64_t match, const std::string& detail, void* commBuffer);
  void dispatchPendingGpis();
  void fireDueTriggers(const Access& access);

  std::unique_ptr<Impl> impl_;
  Board& board_;
  SmmConfig config_;
  std::vector<SmiRecord> smis_;
  std::vector<std::pair<Trigger, std::function<void()>>> triggers_;
  bool inSmi_ = false;
};

std::string FormatGuidShort(const efi::EFI_GUID& guid);

}  // namespace sim
