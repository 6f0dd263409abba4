// The simulated DXE core: what the firmware core gives a DXE driver.
//  - A system table with boot services and configuration tables (the DXE
//    services table, the HOB list, optionally the TSC frequency), a runtime
//    services table, and the DXE services with a GCD memory-space map of the
//    board.
//  - Events with groups and notify functions run by TPL (dxe_events.h), a
//    protocol database with protocol-notify registrations (dxe_protocols.h),
//    a pool and the configuration-table list.
//  - The image handle with the loaded-image protocol, SMM Base2, the
//    pointer-conversion protocol and the variable architectural protocol,
//    each present, absent or installed later.
//  - The two PCD protocols over a platform configuration database
//    (dxe_pcd.h) and the SPI flash access protocol over a flash part
//    (dxe_spi_flash.h), each present or absent.
// Every service a driver uses can be made to fail (DxeFaults). Services the
// core does not provide answer EFI_UNSUPPORTED and are recorded, and so is
// every misuse a real core would punish: a handle it never handed out, a
// closed event used again, a pointer freed that the pool never gave.
// Everything handed out lives in host memory owned by the core; a module
// built for the host uses the plain pointers.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/efi/dxe_services.h"
#include "sim/board.h"
#include "sim/cores/dxe_gcd.h"

namespace sim {

class PcdDatabase;
class SpiFlashPart;

// Services that are missing or refuse, one switch each; read at every call,
// so they may change while a driver runs. The ones marked "at start" decide
// what the core sets up when constructed.
struct DxeFaults {
  bool createEventFails = false;                // CreateEvent: EFI_OUT_OF_RESOURCES
  bool createEventExFails = false;              // CreateEventEx: EFI_OUT_OF_RESOURCES
  bool registerProtocolNotifyFails = false;     // EFI_OUT_OF_RESOURCES
  bool signalEventFails = false;                // EFI_INVALID_PARAMETER, nothing signalled
  bool closeEventFails = false;                 // EFI_INVALID_PARAMETER, the event stays open
  bool allocatePoolFails = false;               // EFI_OUT_OF_RESOURCES
  bool installConfigurationTableFails = false;  // EFI_OUT_OF_RESOURCES
  bool installProtocolInterfaceFails = false;   // EFI_OUT_OF_RESOURCES
  bool handleProtocolFails = false;             // EFI_INVALID_PARAMETER
  bool loadedImageMissing = false;              // at start: the image handle carries no loaded-image protocol
  bool smmBase2Missing = false;                 // at start: SMM Base2 is not installed
  bool inSmmFails = false;                      // InSmm: EFI_INVALID_PARAMETER
  bool registerPointerFails = false;            // pointer conversion RegisterPointer: EFI_OUT_OF_RESOURCES
  bool dxeServicesTableMissing = false;         // at start: no DXE services configuration table
  bool hobListMissing = false;                  // at start: no HOB list configuration table
  bool getMemorySpaceDescriptorFails = false;   // EFI_NOT_FOUND
  bool setMemorySpaceAttributesFails = false;   // EFI_ACCESS_DENIED
};

// What the configuration database answers a getter or setter about a token
// it does not hold. The standard defines no answer; each is recorded as a
// defect, and the answer is one a real platform may give:
enum class PcdUndefinedAnswer : uint8_t {
  Zero,     // 0, NULL, or EFI_NOT_FOUND from a setter
  Garbage,  // an arbitrary value, size and pointer; a setter claims success and stores nothing
  Hang,     // the service never returns: the driver's run ends there (DxeCore::hang)
};

struct DxeConfig {
  // Main memory from address 0, as the GCD map and the HOB list describe it.
  uint64_t dramSize = 0x40000000;
  // How the driver's image was loaded: EfiBootServicesCode or EfiRuntimeServicesCode.
  efi::EFI_MEMORY_TYPE imageCodeType = efi::EfiBootServicesCode;
  // The BOOLEAN SMM Base2 InSmm answers: FALSE, TRUE, or another nonzero
  // byte, as a core that sets it from a flag's bits may leave.
  efi::BOOLEAN inSmm = efi::FALSE;
  // Present when the driver starts; otherwise installed by the methods below, or never.
  bool pointerConversionAtStart = true;
  bool variableArchAtStart = true;
  // The TSC frequency in Hz the PEI phase left in a GUID HOB, and the one
  // already published as a configuration table; absent when unset.
  std::optional<uint64_t> tscFrequencyHob;
  std::optional<uint64_t> tscFrequencyTable;
  // A HOB list to hand over byte for byte instead of the one the core builds.
  std::optional<std::vector<uint8_t>> rawHobList;
  // The database the PCD protocols serve, owned by the caller so that values
  // set in one boot are there in the next; nullptr: the platform's shipped
  // database (the default flash part table), one of the core's own.
  PcdDatabase* pcd = nullptr;
  bool tokenPcdAtStart = true;  // the token-number PCD protocol: installed at start or never
  bool efiPcdAtStart = true;    // the PCD protocol: installed at start or never
  PcdUndefinedAnswer pcdUndefinedAnswer = PcdUndefinedAnswer::Zero;
  // The SPI flash access protocol is installed at start when both are set.
  const SpiFlashPart* spiFlashPart = nullptr;
  bool spiFlashProtocolAtStart = true;
  DxeFaults faults;
};

struct DxeServiceCall {
  uint64_t time;
  std::string service;  // a boot or DXE service, a protocol member, "notify", or what the core did
  std::string detail;
  efi::EFI_STATUS status;
  bool byCore = false;  // the core or another driver acting, not a call of the driver
  std::vector<uint8_t> bytes;  // what the call handed back to the driver, where that is data (SPI flash reads)
};

// Misuses a real core would not survive or would silently get wrong.
enum class DxeDefect : uint8_t {
  DoubleClose,           // CloseEvent of an event already closed
  UnknownEvent,          // an event handle the core never handed out
  ClosedEventUsed,       // SignalEvent or RegisterProtocolNotify on a closed event
  BadFreePool,           // FreePool of a pointer the pool did not hand out, or handed out and freed
  UnknownHandle,         // a handle the core never handed out
  UnknownRegistration,   // LocateProtocol with a key that is no live registration for that protocol
  UnsupportedService,    // a service this core does not provide
  TplMisuse,             // RaiseTPL lowering, RestoreTPL raising, or a level above TPL_HIGH_LEVEL
  BootServiceAfterExit,  // a boot service called after ExitBootServices
  UnknownPcdToken,       // a token number the PCD database does not hold
  WrongInstance,         // a protocol member called with an interface that is not its own
};

struct DxeDefectRecord {
  uint64_t time;
  DxeDefect kind;
  std::string detail;
};

// A service that never returned: what was asked, and the module functions
// that were waiting for it, innermost first.
struct ServiceHang {
  uint64_t time;
  std::string service;
  std::string detail;
  std::vector<std::string> moduleFrames;
};

// A RegisterPointer or UnregisterPointer call on the pointer-conversion protocol.
struct PointerConversionCall {
  uint64_t time;
  bool registering;
  void** variable;
  std::string where;  // the variable's place, e.g. "libBoardDxe.so+0x5010"
  efi::EFI_STATUS status;
};

// One pointer variable converted at the switch to virtual addressing.
struct PointerConversion {
  void** variable;
  std::string where;
  uint64_t before;
  uint64_t after;
};

class DxeCore {
 public:
  DxeCore(Board& board, DxeConfig config);
  ~DxeCore();
  DxeCore(const DxeCore&) = delete;
  DxeCore& operator=(const DxeCore&) = delete;

  // What a DXE driver's entry point is given.
  efi::EFI_HANDLE imageHandle() const;
  efi::EFI_SYSTEM_TABLE* systemTable() const;
  efi::EFI_DXE_SERVICES* dxeServices() const;
  // The HOB list the core handed over (also without its configuration table), or nullptr.
  const void* hobList() const;
  // The image's loaded-image protocol, e.g. to fill in where the module was loaded.
  efi::EFI_LOADED_IMAGE_PROTOCOL& loadedImage();
  DxeConfig& config() { return config_; }
  // The database the PCD protocols serve: the configuration's, or the core's own.
  PcdDatabase& pcdDatabase();

  // Another driver installs a protocol on a new handle; the notifies of the
  // registrations for its GUID run before this returns. Returns the handle.
  efi::EFI_HANDLE installProtocol(const efi::EFI_GUID& guid, void* interface, std::string name = {});
  void installPointerConversion();
  // Installed, as on real firmware, with a NULL interface.
  void installVariableArch();

  // Signals every event of a group, as the core does for its own groups.
  void signalEventGroup(const efi::EFI_GUID& group);
  void exitBootServices();
  // Signals the virtual-address-change group, then adds `offset` to every
  // pointer variable registered with the pointer-conversion protocol that
  // does not hold NULL. Returns what was converted.
  std::vector<PointerConversion> switchToVirtual(uint64_t offset);

  efi::EFI_TPL currentTpl() const;
  size_t openEvents() const;
  size_t queuedNotifies() const;
  size_t protocolNotifiesFor(const efi::EFI_GUID& guid) const;
  size_t poolAllocations() const;
  bool bootServicesExited() const;
  const GcdMemoryMap& gcd() const;

  // What happened, in time order.
  const std::vector<DxeServiceCall>& calls() const { return calls_; }
  int callsTo(const std::string& service) const;
  const std::vector<DxeDefectRecord>& defects() const { return defects_; }
  size_t defectsOf(DxeDefect kind) const;
  size_t doubleCloses() const { return defectsOf(DxeDefect::DoubleClose); }
  // Set when a service hung: the driver code that called it was abandoned
  // on its module stack and never resumes.
  const std::optional<ServiceHang>& hang() const { return hang_; }
  const std::vector<PointerConversionCall>& pointerCalls() const;
  const std::vector<void**>& registeredPointers() const;

  struct Impl;  // the tables, the protocol instances and the core's state; public only to the service functions

 private:
  void record(std::string service, std::string detail, efi::EFI_STATUS status, bool byCore = false,
              std::vector<uint8_t> bytes = {});
  void defect(DxeDefect kind, std::string detail);
  void setUpTables();
  void installStartupProtocols();
  void publishStartupTables();

  Board& board_;
  DxeConfig config_;
  std::unique_ptr<Impl> impl_;
  std::vector<DxeServiceCall> calls_;
  std::vector<DxeDefectRecord> defects_;
  std::optional<ServiceHang> hang_;
};

std::string DxeDefectName(DxeDefect kind);
// The CRC-32 that table headers carry (reflected, polynomial 0x04C11DB7).
uint32_t EfiCrc32(const void* data, size_t size);
std::string EfiStatusName(efi::EFI_STATUS status);
// A code or data address as a module and offset ("libBoardDxe.so+0x1a40"),
// which stays the same from run to run; the symbol when one starts there.
std::string DescribeHostAddress(const void* address);

}  // namespace sim
