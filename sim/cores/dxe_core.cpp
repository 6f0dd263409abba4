/*
 * Sets up what a DXE driver is started with and then plays the firmware's part around it. The
 * constructor creates the Impl, makes it the served core, wires the service tables, installs the
 * startup protocols and publishes the configuration tables, in that order. Later steps such as a
 * protocol install or ExitBootServices record themselves first, then signal, then dispatch the
 * waiting notifies, so the driver's reactions follow their cause in the call list. Calls and
 * defects carry virtual time, and a service that hangs ends the driver's run by abandoning its
 * stack. The helpers at the end turn codes and addresses into readable names.
 */
#include "sim/cores/dxe_core.h"

#include <cxxabi.h>
#include <zlib.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "platform/efi/efi_guids.h"
#include "sim/cores/dxe_core_impl.h"
#include "sim/cores/dxe_hob_list.h"
#include "sim/module_frames.h"
#include "sim/module_stack.h"
#include "sim/cpu/emulated_processor.h"

namespace sim {

namespace {

using efi::EFI_GUID;
using efi::EFI_HANDLE;
using efi::EFI_STATUS;

constexpr uint32_t kLoadedImageRevision = 0x1000;
constexpr uint32_t kFirmwareRevision = 0x00010000;
char16_t kFirmwareVendor[] = u"boardsim";

// A GUID HOB of another component, placed ahead of the TSC one: a walker
// that takes the first GUID HOB instead of matching names reads this.
constexpr EFI_GUID kPlatformInfoHobGuid = {
    0x6A4B1F30, 0x2D7C, 0x4E19, {0x9B, 0x42, 0x5C, 0x0E, 0x81, 0x77, 0xA3, 0x16}};
constexpr uint64_t kPlatformInfoHobData = 0x0000'0001'0000'0002ULL;

// The memory the PEI phase handed over, at the top of low main memory.
constexpr uint64_t kHandoffMemorySize = 0x04000000;
constexpr uint8_t kProcessorAddressBits = 39;
constexpr uint8_t kProcessorIoBits = 16;

// Process-wide, so one core at a time can be served: the constructor sets it, and the destructor
// clears it.
DxeCore::Impl* gServedCore = nullptr;

}  // namespace

DxeCore::Impl& ServedDxeCore() {
  if (gServedCore == nullptr) throw std::logic_error("a DXE protocol was called with no DXE core");
  return *gServedCore;
}

DxeCore::DxeCore(Board& board, DxeConfig config) : board_(board), config_(std::move(config)) {
  // Reads config_, not the parameter, which has already been moved from.
  impl_ = std::make_unique<Impl>(*this, config_.dramSize);
  impl_->pcdDatabase = config_.pcd != nullptr ? config_.pcd : &impl_->ownPcdDatabase;
  // Both registrations come before the startup steps below, so that a service reached while those
  // run finds this core.
  ServeDxeCore(impl_.get());
  gServedCore = impl_.get();
  setUpTables();
  installStartupProtocols();
  publishStartupTables();
}

DxeCore::~DxeCore() {
  // The members are destroyed only after this body, so the pointers are cleared while the Impl
  // still exists and never dangle.
  gServedCore = nullptr;
  ServeDxeCore(nullptr);
}

void DxeCore::setUpTables() {
  Impl& c = *impl_;
  WireServices(c);
  WirePcdProtocols(c);
  WireSpiFlashProtocol(c);
  // A UEFI table header carries a CRC over its whole table, so the service pointers have to be
  // wired before the headers are sealed.
  SealHeader(c.bootServices, efi::EFI_BOOT_SERVICES_SIGNATURE, efi::EFI_SYSTEM_TABLE_REVISION);
  SealHeader(c.runtimeServices, efi::EFI_RUNTIME_SERVICES_SIGNATURE, efi::EFI_SYSTEM_TABLE_REVISION);
  SealHeader(c.dxeServices, efi::DXE_SERVICES_SIGNATURE, efi::DXE_SERVICES_REVISION);

  c.systemTable.FirmwareVendor = kFirmwareVendor;
  c.systemTable.FirmwareRevision = kFirmwareRevision;
  c.systemTable.BootServices = &c.bootServices;
  c.systemTable.RuntimeServices = reinterpret_cast<efi::EFI_RUNTIME_SERVICES*>(&c.runtimeServices);
  c.publishConfigurationTables();

  c.loadedImage.Revision = kLoadedImageRevision;
  c.loadedImage.SystemTable = &c.systemTable;
  c.loadedImage.ImageCodeType = config_.imageCodeType;
  c.loadedImage.ImageDataType =
      config_.imageCodeType == efi::EfiRuntimeServicesCode ? efi::EfiRuntimeServicesData : efi::EfiBootServicesData;
}

void DxeCore::installStartupProtocols() {
  Impl& c = *impl_;
  // Created even when the loaded-image protocol is to be missing: the driver still gets a valid
  // handle, just without that protocol on it.
  c.imageHandle = c.protocols.newHandle();
  if (!config_.faults.loadedImageMissing) {
    record("protocol install", "loaded image on the image handle", efi::EFI_SUCCESS, true);
    // Installed directly, because installProtocol would put it on a new handle instead of the
    // image handle.
    c.protocols.install(c.imageHandle, efi::EFI_LOADED_IMAGE_PROTOCOL_GUID, &c.loadedImage, {});
  }
  if (!config_.faults.smmBase2Missing) installProtocol(efi::EFI_SMM_BASE2_PROTOCOL_GUID, &c.smmBase2);
  if (config_.pointerConversionAtStart) installPointerConversion();
  if (config_.variableArchAtStart) installVariableArch();
  if (config_.tokenPcdAtStart) installProtocol(efi::TOKEN_PCD_PROTOCOL_GUID, &c.tokenPcd);
  if (config_.efiPcdAtStart) installProtocol(efi::EFI_PCD_PROTOCOL_GUID, &c.pcd);
  if (config_.spiFlashPart != nullptr && config_.spiFlashProtocolAtStart) {
    // Set before the install, so that the protocol has its part by the time anything can find it.
    c.spiFlashPart = config_.spiFlashPart;
    installProtocol(efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, &c.spiFlash);
  }
}

void DxeCore::publishStartupTables() {
  Impl& c = *impl_;
  // The HOB list describes memory only up to the MMIO hole, even when dramSize is larger.
  const uint64_t lowMemoryTop = std::min(config_.dramSize, kGcdMmioHoleBase);
  if (config_.rawHobList) {
    const auto& raw = *config_.rawHobList;
    // Rounded up to whole 8-byte units and zero-filled: a 13-byte list takes 2 units, and its last
    // 3 bytes are 0.
    c.hobStorage.assign((raw.size() + 7) / 8, 0);
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    if (!raw.empty()) std::memcpy(c.hobStorage.data(), raw.data(), raw.size());
  } else {
    HobListBuilder hobs;
    // With lowMemoryTop = 0x40000000 the handoff memory starts at 0x3C000000. The inner min keeps
    // the subtraction from wrapping when there is less memory than the handoff size: the start is
    // then 0.
    hobs.handoff(0, lowMemoryTop - std::min(lowMemoryTop, kHandoffMemorySize), lowMemoryTop)
        .resourceDescriptor(efi::EFI_RESOURCE_SYSTEM_MEMORY, 0, lowMemoryTop)
        .guidExtension(kPlatformInfoHobGuid, HobData64(kPlatformInfoHobData));
    if (config_.tscFrequencyHob) hobs.guidExtension(efi::TSC_FREQUENCY_TABLE_GUID, HobData64(*config_.tscFrequencyHob));
    hobs.cpu(kProcessorAddressBits, kProcessorIoBits).end();
    // Sized first, then written where it lives, so that the handoff HOB can point at the end HOB.
    c.hobStorage.assign((hobs.bytesAt(0).size() + 7) / 8, 0);
    // The list now holds addresses inside hobStorage, so the storage must not be resized or moved
    // after this.
    const auto placed = hobs.bytesAt(reinterpret_cast<uintptr_t>(c.hobStorage.data()));
    std::memcpy(c.hobStorage.data(), placed.data(), placed.size());
  }
  // An empty raw list yields nullptr, which is still published below unless hobListMissing is set.
  c.hobList = c.hobStorage.empty() ? nullptr : c.hobStorage.data();

  const auto publish = [&](const EFI_GUID& guid, void* table) {
    c.addConfigurationTable(guid, table);
    record("configuration table", DxeGuidName(guid) + " added", efi::EFI_SUCCESS, true);
  };
  if (!config_.faults.dxeServicesTableMissing) publish(efi::EFI_DXE_SERVICES_TABLE_GUID, &c.dxeServices);
  if (!config_.faults.hobListMissing) publish(efi::EFI_HOB_LIST_GUID, const_cast<void*>(c.hobList));
  if (config_.tscFrequencyTable) {
    // Copied into the Impl, so that the published pointer does not depend on config_, which
    // callers can change through config().
    c.tscFrequencyTable = *config_.tscFrequencyTable;
    publish(efi::TSC_FREQUENCY_TABLE_GUID, &c.tscFrequencyTable);
  }
}

efi::EFI_HANDLE DxeCore::imageHandle() const { return impl_->imageHandle; }
efi::EFI_SYSTEM_TABLE* DxeCore::systemTable() const { return &impl_->systemTable; }
efi::EFI_DXE_SERVICES* DxeCore::dxeServices() const { return &impl_->dxeServices; }
const void* DxeCore::hobList() const { return impl_->hobList; }
efi::EFI_LOADED_IMAGE_PROTOCOL& DxeCore::loadedImage() { return impl_->loadedImage; }
PcdDatabase& DxeCore::pcdDatabase() { return *impl_->pcdDatabase; }

efi::EFI_HANDLE DxeCore::installProtocol(const efi::EFI_GUID& guid, void* interface, std::string name) {
  Impl& c = *impl_;
  const EFI_HANDLE handle = c.protocols.newHandle();
  // A copy, because name is moved into the protocol database below, after the record has used it.
  const std::string shown = name.empty() ? c.protocols.nameOf(guid) : name;
  // Recorded before the install, so that calls made by the notifies come after it in the list.
  record("protocol install", fmt::format("{} on {}", shown, c.handleName(handle)), efi::EFI_SUCCESS, true);
  c.protocols.install(handle, guid, interface, std::move(name));
  // Runs the waiting notifies now, so a driver registered for this GUID has reacted before the
  // caller gets the handle.
  c.events.dispatch();
  return handle;
}

void DxeCore::installPointerConversion() {
  installProtocol(efi::POINTER_CONVERSION_PROTOCOL_GUID, &impl_->pointerConversion);
}

void DxeCore::installVariableArch() { installProtocol(efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID, nullptr); }

void DxeCore::signalEventGroup(const efi::EFI_GUID& group) {
  record("signal group", DxeGuidName(group), efi::EFI_SUCCESS, true);
  impl_->events.signalGroup(group, "the " + DxeGuidName(group));
  impl_->events.dispatch();
}

void DxeCore::exitBootServices() {
  record("ExitBootServices", "", efi::EFI_SUCCESS, true);
  impl_->events.signalGroup(efi::EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, "ExitBootServices");
  impl_->events.dispatch();
  // Set only after the notifies have run, so bootServicesExited() is still false inside them.
  impl_->exited = true;
}

std::vector<PointerConversion> DxeCore::switchToVirtual(uint64_t offset) {
  Impl& c = *impl_;
  record("switch to virtual", fmt::format("offset 0x{:X}", offset), efi::EFI_SUCCESS, true);
  // The notifies run while the variables still hold their old values, and the list is walked only
  // afterwards, so pointers they register or unregister are taken into account.
  c.events.signalGroup(efi::EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE, "the switch to virtual addressing");
  c.events.dispatch();
  std::vector<PointerConversion> converted;
  for (void** variable : c.registeredPointers) {
    const auto before = reinterpret_cast<uint64_t>(*variable);
    // NULL stays NULL, so that a driver's null checks still hold after the switch.
    if (before == 0) continue;
    // The sum wraps at 64 bits, so an offset can also move pointers down: 0x5000 +
    // 0xFFFFFFFFFFFFF000 gives 0x4000.
    const uint64_t after = before + offset;
    *variable = reinterpret_cast<void*>(after);
    converted.push_back({variable, DescribeHostAddress(variable), before, after});
    record("convert pointer", converted.back().where, efi::EFI_SUCCESS, true);
  }
  return converted;
}

efi::EFI_TPL DxeCore::currentTpl() const { return impl_->events.currentTpl(); }
size_t DxeCore::openEvents() const { return impl_->events.openEvents(); }
size_t DxeCore::queuedNotifies() const { return impl_->events.queuedNotifies(); }
size_t DxeCore::protocolNotifiesFor(const efi::EFI_GUID& guid) const { return impl_->protocols.registrationsFor(guid); }
size_t DxeCore::poolAllocations() const { return impl_->pool.size(); }
bool DxeCore::bootServicesExited() const { return impl_->exited; }
const GcdMemoryMap& DxeCore::gcd() const { return impl_->gcd; }
const std::vector<PointerConversionCall>& DxeCore::pointerCalls() const { return impl_->pointerCalls; }
const std::vector<void**>& DxeCore::registeredPointers() const { return impl_->registeredPointers; }

// Counts exact name matches among the driver's own calls; entries marked byCore are left out.
int DxeCore::callsTo(const std::string& service) const {
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(), [&](const DxeServiceCall& call) {
    return call.service == service && !call.byCore;
  }));
}

size_t DxeCore::defectsOf(DxeDefect kind) const {
  return static_cast<size_t>(
      std::count_if(defects_.begin(), defects_.end(), [&](const DxeDefectRecord& d) { return d.kind == kind; }));
}

void DxeCore::record(std::string service, std::string detail, efi::EFI_STATUS status, bool byCore,
                     std::vector<uint8_t> bytes) {
  // Reads the clock without charging it, so recording does not move virtual time.
  calls_.push_back({board_.clock().now(), std::move(service), std::move(detail), status, byCore, std::move(bytes)});
}

void DxeCore::defect(DxeDefect kind, std::string detail) {
  defects_.push_back({board_.clock().now(), kind, std::move(detail)});
}

void DxeCore::Impl::hang(std::string service, std::string detail) {
  // Passes copies, since both strings are needed again for the hang report. The recorded
  // EFI_SUCCESS is a placeholder, as the driver never receives a status.
  record(service, detail + "; never returns", efi::EFI_SUCCESS);
  // The frames must be gathered before the stack is abandoned. Those of an emulated processor's
  // guest code follow the host's.
  std::vector<std::string> frames = ModuleFramesOnStack();
  for (std::string& frame : EmulatedProcessor::GuestFrames()) frames.push_back(std::move(frame));
  // Stored before the stack check, so hang() reports the service even when the throw below is
  // taken.
  owner.hang_ = ServiceHang{now(), std::move(service), std::move(detail), std::move(frames)};
  ModuleStack* stack = ModuleStack::current();
  if (stack == nullptr) {
    // Takes the name from hang_ because service was moved from above.
    throw std::logic_error(owner.hang_->service + " hangs, and the driver does not run on a module stack to abandon");
  }
  stack->abandon();
}

uint32_t EfiCrc32(const void* data, size_t size) {
  // zlib takes the length as uInt, so size has to fit in that type.
  return static_cast<uint32_t>(crc32(0, static_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

std::string DxeDefectName(DxeDefect kind) {
  switch (kind) {
    case DxeDefect::DoubleClose: return "double close";
    case DxeDefect::UnknownEvent: return "unknown event";
    case DxeDefect::ClosedEventUsed: return "closed event used";
    case DxeDefect::BadFreePool: return "bad FreePool";
    case DxeDefect::UnknownHandle: return "unknown handle";
    case DxeDefect::UnknownRegistration: return "unknown registration";
    case DxeDefect::UnsupportedService: return "unsupported service";
    case DxeDefect::TplMisuse: return "TPL misuse";
    case DxeDefect::BootServiceAfterExit: return "boot service after ExitBootServices";
    case DxeDefect::UnknownPcdToken: return "unknown PCD token";
    case DxeDefect::WrongInstance: return "wrong protocol instance";
  }
  // Reached only for a value that is no enumerator, since each one returns above.
  return "defect";
}

std::string EfiStatusName(efi::EFI_STATUS status) {
  static const std::pair<efi::EFI_STATUS, const char*> kNames[] = {
      {efi::EFI_SUCCESS, "EFI_SUCCESS"},
      {efi::EFI_INVALID_PARAMETER, "EFI_INVALID_PARAMETER"},
      {efi::EFI_UNSUPPORTED, "EFI_UNSUPPORTED"},
      {efi::EFI_BUFFER_TOO_SMALL, "EFI_BUFFER_TOO_SMALL"},
      {efi::EFI_NOT_READY, "EFI_NOT_READY"},
      {efi::EFI_DEVICE_ERROR, "EFI_DEVICE_ERROR"},
      {efi::EFI_OUT_OF_RESOURCES, "EFI_OUT_OF_RESOURCES"},
      {efi::EFI_NOT_FOUND, "EFI_NOT_FOUND"},
      {efi::EFI_ACCESS_DENIED, "EFI_ACCESS_DENIED"},
      {efi::EFI_TIMEOUT, "EFI_TIMEOUT"},
      {efi::EFI_ABORTED, "EFI_ABORTED"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == status) return name;
  }
  // Sixteen digits, because EFI error codes set the top bit of a 64-bit status. A status outside
  // the table, such as 4, shows as 0x0000000000000004.
  return fmt::format("0x{:016X}", status);
}

std::string DescribeHostAddress(const void* address) {
  // A shipped image on an emulated processor is named from its link map.
  if (const EmulatedProcessor* processor = EmulatedProcessor::Owning(reinterpret_cast<uintptr_t>(address))) {
    // An address the processor owns but cannot describe gives an empty string and does not fall
    // through to the host lookup.
    return processor->describe(reinterpret_cast<uintptr_t>(address)).value_or("");
  }
  Dl_info info{};
  // NULL, or an address in no loaded object such as the heap, is shown as a bare number, which can
  // differ from run to run.
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return fmt::format("0x{:X}", reinterpret_cast<uintptr_t>(address));
  }
  const std::string module = std::filesystem::path(info.dli_fname).filename().string();
  // dladdr reports the nearest symbol at or below the address, so the name is used only when the
  // symbol starts exactly there; an address inside a function gets the offset form.
  if (info.dli_sname != nullptr && info.dli_saddr == address) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Demangling fails for plain C names, which are then used as they are.
    std::string name = status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    // The demangler's buffer comes from malloc and belongs to the caller. The text has been copied
    // by now, and free accepts the null left by a failure.
    std::free(demangled);
    return module + "!" + name;
  }
  // Subtracting the load base removes the effect of where the loader put the module: base
  // 0x7F0000000000 and address 0x7F0000005010 give +0x5010.
  return fmt::format("{}+0x{:X}", module,
                     reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(info.dli_fbase));
}

}  // namespace sim
