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
// Every SMI takes a fresh save state of every processor: the registers each
// one holds, except that the processor that wrote the SW SMI port shows the
// value in AL and the port in DX. Every service can be made to fail or to be
// missing, so that each failure path of a driver can be reached.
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

// The registers of one processor that a SW SMI handler reads from its save
// state. By default they match no SW SMI: DX is not the SW SMI port.
struct CpuRegisters {
  uint64_t rax = 0;
  uint64_t rdx = 0;
  bool operator==(const CpuRegisters&) const = default;
};

// One handler a dispatcher called during an SMI.
struct SmiHandlerCall {
  std::string dispatcher;  // "gpi", "sx", "sw", "power-button", "install" or "notify"
  std::string detail;      // e.g. "GPI 70", "S3 entry", "SW 0xA0"
};

// One SMI: what raised it, the save state it took and which handlers ran.
struct SmiRecord {
  uint64_t time;
  std::string source;
  std::vector<SmiHandlerCall> handlers;
  std::vector<CpuRegisters> saveState;  // per processor
  uint64_t end = 0;                     // when the last handler had returned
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

  // Runs code inside SMM but outside any SMI dispatch, as the firmware core
  // runs an SMM driver's entry point: interrupts are off and every
  // processor's save state shows the registers it holds. SMIs that become
  // pending meanwhile (a pad whose SMI the body enabled) are taken after it,
  // as SMIs do not nest.
  void runInSmm(const std::function<void()>& body);

  // Installs a protocol in the SMM protocol database, as another driver
  // would; registered notifications for its GUID run at once. Outside SMM
  // the install gets an SMI of its own, whose save state shows only the
  // registers the processors hold.
  void installProtocol(const efi::EFI_GUID& guid, void* interface, std::string source = "protocol install");
  // Another SMM driver installs a protocol while it handles an SMI: `source`
  // raises the SMI (one of the calls below), and the install comes after the
  // handlers registered for it, so that the notifications see that SMI's
  // save state. False, and nothing installed, when `source` raised no SMI.
  bool installDuring(const efi::EFI_GUID& guid, void* interface, const std::function<void()>& source);

  // SMI sources. Each one runs its SMI to completion before returning; SMIs
  // never nest.
  //  A GPIO pad event: sets the pad's SMI status. An SMI is pending whenever
  //  a pad's SMI status and enable bits are both set, whatever set them: a
  //  pad event, a firmware write to the sideband window, the GPI
  //  dispatcher's registration. It is taken at once, or when the processor
  //  leaves SMM.
  void raisePadEvent(GpioPadRef pad);
  //  A write of `value` to port 0xB2 by processor `cpu`: that SMI's save
  //  state shows the value in its AL and 0xB2 in its DX, the rest of RAX and
  //  RDX as the processor holds them. Its handlers get the SW context (the
  //  processor, the value, the last byte written to port 0xB3) and its size
  //  as communication buffer. Any module's write to 0xB2 does the same for
  //  processor 0. Throws std::out_of_range for a processor the board does
  //  not have.
  void raiseSwSmi(uint8_t value, unsigned cpu = 0);
  //  Entering sleep state S1..S5.
  void enterSleep(uint32_t sleepType);
  void pressPowerButton();

  // Raises an SMI from `source` (one of the calls above) right after a chosen
  // access of whatever module is running: the access that takes the log to
  // `logSize` entries, or the first access at or after virtual time `time`.
  // It fires once, between two accesses of the running module, as a real SMI
  // can arrive in the middle of another module's sequence.
  // Inside SMM a trigger waits for the first access after SMM is left, unless
  // it fires there too: its source must then only make an SMI pending (a pad
  // event), which is taken when SMM is left, as SMIs do not nest.
  struct Trigger {
    std::optional<size_t> logSize;
    std::optional<uint64_t> time;
    bool insideSmm = false;
  };
  void raiseAt(Trigger trigger, std::function<void()> source);
  size_t pendingTriggers() const { return triggers_.size(); }

  // What processor `cpu` holds in RAX and RDX from now on, while it runs
  // outside SMM: every later SMI's save state shows them, unless that
  // processor raised the SMI by writing the SW SMI port. Throws
  // std::out_of_range for a processor the board does not have.
  void setRegisters(unsigned cpu, CpuRegisters registers);
  const CpuRegisters& registers(unsigned cpu) const;

  // GPI number of a pad: its position counted over the group table of the
  // board's PCH family, group 0 first (GPI 70 is group 2 pad 22).
  std::optional<GpioPadRef> padOfGpi(uint64_t gpi) const;
  uint64_t gpiOfPad(GpioPadRef pad) const;

  // What happened: every SMI with its handlers, and the registrations made.
  const std::vector<SmiRecord>& smis() const { return smis_; }
  size_t registrationsWith(const std::string& dispatcher) const;
  // Protocol notifications registered, by GUID.
  size_t notificationsFor(const efi::EFI_GUID& guid) const;
  // True while the processor is in SMM: in an SMI, or in runInSmm.
  bool inSmm() const { return inSmm_; }

  struct Impl;  // the tables and protocol instances; public only to the core's service functions

  // Sets a pad's SMI enable bit, as the GPI dispatcher does when a handler
  // registers for it. The dispatcher leaves the pad's SMI status as it is:
  // an event the pad recorded before the registration raises its SMI as
  // soon as the enable is set (once the processor leaves SMM).
  void enableGpiSmi(GpioPadRef pad);

 private:
  // The processor that wrote the SW SMI port, and what it wrote.
  struct SwWrite {
    uint8_t value;
    unsigned cpu;
  };
  void runSmi(const std::string& source, const std::function<void()>& dispatch,
              std::optional<SwWrite> writer = std::nullopt);
  void runOneSmi(const std::string& source, const std::function<void()>& dispatch, std::optional<SwWrite> writer);
  void callHandlers(const std::string& dispatcher, uint64_t match, const std::string& detail, void* commBuffer,
                    efi::UINTN commBufferSize);
  void notifyInstalled(const efi::EFI_GUID& guid, void* interface, efi::EFI_HANDLE handle);
  void takePendingGpiSmis();
  void fireDueTriggers(const Access& access, bool insideSmm);

  std::unique_ptr<Impl> impl_;
  Board& board_;
  SmmConfig config_;
  std::vector<SmiRecord> smis_;
  std::vector<std::pair<Trigger, std::function<void()>>> triggers_;
  std::vector<CpuRegisters> registers_;  // per processor, outside SMM
  // Installed by another driver in the next SMI, after its handlers.
  struct DeferredInstall {
    efi::EFI_GUID guid;
    void* interface;
  };
  std::optional<DeferredInstall> installInNextSmi_;
  bool inSmm_ = false;
};

std::string FormatGuidShort(const efi::EFI_GUID& guid);

}  // namespace sim
