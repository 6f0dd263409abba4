// The protocol database of the simulated DXE core: handles carrying protocol
// interfaces, and protocol-notify registrations. Installing an interface
// signals the event of every registration for its GUID, and each
// registration keeps the instances installed since it was made until
// LocateProtocol with its key hands them out, one per call, oldest first.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sim/cores/dxe_events.h"

namespace sim {

struct DxeInterface {
  efi::EFI_GUID guid;
  void* interface;  // may be NULL: architectural protocols carry none
  efi::EFI_HANDLE handle;
  std::string name;
};

struct DxeProtocolRegistration {
  unsigned number = 0;
  efi::EFI_GUID guid{};
  DxeEvent* event = nullptr;
  std::deque<size_t> fresh;  // installed since, not handed out yet: indices into the interfaces
  bool active = true;        // false once its event is closed
};

class DxeProtocolDatabase {
 public:
  explicit DxeProtocolDatabase(DxeEvents& events) : events_(events) {}

  efi::EFI_HANDLE newHandle();
  // 1, 2, ... in creation order, or 0 for a pointer that is no handle of this database.
  unsigned handleNumber(const void* handle) const;

  // Installs on an existing handle; false when the handle already carries
  // the GUID. Signals the registrations' events, does not dispatch them.
  bool install(efi::EFI_HANDLE handle, const efi::EFI_GUID& guid, void* interface, std::string name);
  const DxeInterface* onHandle(const void* handle, const efi::EFI_GUID& guid) const;
  const DxeInterface* first(const efi::EFI_GUID& guid) const;

  DxeProtocolRegistration& addRegistration(const efi::EFI_GUID& guid, DxeEvent& event);
  // The registration behind a key, inactive ones included; nullptr for anything else.
  DxeProtocolRegistration* findRegistration(const void* key);
  // The next instance for a registration, or nullptr when none is new.
  const DxeInterface* next(DxeProtocolRegistration& registration);
  void dropRegistrationsOf(const DxeEvent& event);
  size_t registrationsFor(const efi::EFI_GUID& guid) const;

  // The name an installer gave the GUID, or its well-known name.
  std::string nameOf(const efi::EFI_GUID& guid) const;

 private:
  DxeEvents& events_;
  std::deque<DxeInterface> interfaces_;  // in install order; references stay valid
  std::vector<std::unique_ptr<uint8_t>> handles_;
  std::unordered_map<const void*, unsigned> handleNumbers_;
  std::vector<std::unique_ptr<DxeProtocolRegistration>> registrations_;
};

// The name of a GUID the DXE side knows, or its registry form.
std::string DxeGuidName(const efi::EFI_GUID& guid);

}  // namespace sim
