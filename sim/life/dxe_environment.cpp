#include "sim/life/dxe_environment.h"

#include <algorithm>
#include <cstring>

#include "platform/efi/efi_guids.h"
#include "platform/efi/hob.h"
#include "sim/cores/dxe_hob_list.h"

namespace sim {

namespace {

struct FaultName {
  const char* name;
  bool DxeFaults::*flag;
};

constexpr FaultName kFaults[] = {
    {"create-event-fails", &DxeFaults::createEventFails},
    {"create-event-ex-fails", &DxeFaults::createEventExFails},
    {"register-protocol-notify-fails", &DxeFaults::registerProtocolNotifyFails},
    {"signal-event-fails", &DxeFaults::signalEventFails},
    {"close-event-fails", &DxeFaults::closeEventFails},
    {"allocate-pool-fails", &DxeFaults::allocatePoolFails},
    {"install-configuration-table-fails", &DxeFaults::installConfigurationTableFails},
    {"install-protocol-interface-fails", &DxeFaults::installProtocolInterfaceFails},
    {"handle-protocol-fails", &DxeFaults::handleProtocolFails},
    {"loaded-image-missing", &DxeFaults::loadedImageMissing},
    {"smm-base2-missing", &DxeFaults::smmBase2Missing},
    {"in-smm-fails", &DxeFaults::inSmmFails},
    {"register-pointer-fails", &DxeFaults::registerPointerFails},
    {"dxe-services-table-missing", &DxeFaults::dxeServicesTableMissing},
    {"hob-list-missing", &DxeFaults::hobListMissing},
    {"get-memory-space-descriptor-fails", &DxeFaults::getMemorySpaceDescriptorFails},
    {"set-memory-space-attributes-fails", &DxeFaults::setMemorySpaceAttributesFails},
};

// A HOB header of any type and length, for lists that break the rules.
std::vector<uint8_t> HobHeader(uint16_t type, uint16_t length) {
  std::vector<uint8_t> bytes(8, 0);
  std::memcpy(bytes.data(), &type, 2);
  std::memcpy(bytes.data() + 2, &length, 2);
  return bytes;
}

std::vector<uint8_t> GuidBytes(const efi::EFI_GUID& guid) {
  std::vector<uint8_t> bytes(sizeof guid);
  std::memcpy(bytes.data(), &guid, sizeof guid);
  return bytes;
}

// Malformed lists, each with a TSC-frequency HOB's worth of bait a careless
// walker would read; every one ends in an end-of-list HOB that a sound walk
// may or may not reach.
struct HobListForm {
  const char* name;
  std::vector<uint8_t> (*bytes)();
};

const HobListForm kHobListForms[] = {
    // A HOB whose length is 0: a walk that adds lengths stands still.
    {"zero-length",
     [] {
       HobListBuilder list;
       list.raw(HobHeader(efi::EFI_HOB_TYPE_GUID_EXTENSION, 0)).end();
       return list.bytesAt(0);
     }},
    // A HOB shorter than its own header.
    {"short-header",
     [] {
       HobListBuilder list;
       list.raw(HobHeader(efi::EFI_HOB_TYPE_GUID_EXTENSION, 4)).end();
       return list.bytesAt(0);
     }},
    // A GUID HOB cut off inside its name.
    {"truncated-guid",
     [] {
       HobListBuilder list;
       std::vector<uint8_t> name = GuidBytes(efi::TSC_FREQUENCY_TABLE_GUID);
       name.resize(8);
       list.raw(HobHeader(efi::EFI_HOB_TYPE_GUID_EXTENSION, 16)).raw(name).end();
       return list.bytesAt(0);
     }},
    // The TSC-frequency HOB with 4 of its 8 data bytes, the end-of-list HOB
    // right after them (not on an 8-byte boundary).
    {"short-tsc-data",
     [] {
       HobListBuilder list;
       const uint8_t data[4] = {0x00, 0x18, 0x0D, 0x8F};
       list.raw(HobHeader(efi::EFI_HOB_TYPE_GUID_EXTENSION, 28))
           .raw(GuidBytes(efi::TSC_FREQUENCY_TABLE_GUID))
           .raw(data)
           .raw(HobHeader(efi::EFI_HOB_TYPE_END_OF_HOB_LIST, 8));
       return list.bytesAt(0);
     }},
};

}  // namespace

std::vector<std::string> HobListFormNames() {
  std::vector<std::string> names;
  for (const HobListForm& f : kHobListForms) names.emplace_back(f.name);
  return names;
}

bool IsHobListForm(const std::string& name) {
  return std::any_of(std::begin(kHobListForms), std::end(kHobListForms),
                     [&](const HobListForm& f) { return name == f.name; });
}

std::vector<std::string> DxeFaultNames() {
  std::vector<std::string> names;
  for (const FaultName& f : kFaults) names.emplace_back(f.name);
  return names;
}

bool IsDxeFaultName(const std::string& name) {
  return std::any_of(std::begin(kFaults), std::end(kFaults), [&](const FaultName& f) { return name == f.name; });
}

DxeConfig DxeEnvironment(const DxeStartStep& step, uint64_t dramSize) {
  DxeConfig config;
  config.dramSize = dramSize;
  config.imageCodeType = step.runtimeImage ? efi::EfiRuntimeServicesCode : efi::EfiBootServicesCode;
  config.inSmm = step.insideSmram;
  config.variableArchAtStart = step.variableArch == Availability::AtLoad;
  config.pointerConversionAtStart = step.pointerConversion == Availability::AtLoad;
  config.spiFlashProtocolAtStart = step.flashProtocol;
  config.tokenPcdAtStart = step.tokenPcd;
  config.efiPcdAtStart = step.efiPcd;
  config.tscFrequencyTable = step.tscTableHz;
  config.tscFrequencyHob = step.tscHobHz;
  for (const HobListForm& form : kHobListForms) {
    if (step.hobListForm == form.name) config.rawHobList = form.bytes();
  }
  for (const std::string& name : step.faultNames) {
    for (const FaultName& f : kFaults) {
      if (name == f.name) config.faults.*(f.flag) = true;
    }
  }
  return config;
}

}  // namespace sim
