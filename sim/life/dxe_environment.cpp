#include "sim/life/dxe_environment.h"

#include <algorithm>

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

}  // namespace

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
  for (const std::string& name : step.faultNames) {
    for (const FaultName& f : kFaults) {
      if (name == f.name) config.faults.*(f.flag) = true;
    }
  }
  return config;
}

}  // namespace sim
