// Events of the simulated DXE core: creation with the checks a real core
// makes, event groups, and notify functions queued by TPL. A notify whose TPL
// is above the current one runs at once, nested in whatever signalled it;
// one at or below the current TPL waits until the TPL drops to below it, so
// two notifies of one TPL never nest.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/efi/system_table.h"

namespace sim {

struct DxeEvent {
  unsigned number = 0;  // 1, 2, ... in creation order, for reports
  uint32_t type = 0;
  efi::EFI_TPL notifyTpl = 0;
  efi::EFI_EVENT_NOTIFY notify = nullptr;
  void* context = nullptr;
  std::optional<efi::EFI_GUID> group;
  bool closed = false;
  bool signalled = false;
  bool queued = false;
  std::string cause;  // what signalled it last
};

class DxeEvents {
 public:
  // Called just before a notify function runs, with the TPL it runs at.
  using NotifyHook = std::function<void(const DxeEvent&)>;
  explicit DxeEvents(NotifyHook beforeNotify);

  // The checks CreateEventEx makes (a NULL group makes it CreateEvent):
  // EFI_INVALID_PARAMETER for no place for the handle, an unknown type, a
  // notify type without a function or at a TPL that is no notification
  // level, a group given with a type that implies one.
  static efi::EFI_STATUS check(uint32_t type, efi::EFI_TPL notifyTpl, efi::EFI_EVENT_NOTIFY notify,
                               const efi::EFI_GUID* group, const efi::EFI_EVENT* event);
  // Creates the event when the checks pass.
  efi::EFI_STATUS create(uint32_t type, efi::EFI_TPL notifyTpl, efi::EFI_EVENT_NOTIFY notify, const void* context,
                         const efi::EFI_GUID* group, efi::EFI_EVENT* event);

  // The event behind a handle, closed ones included; nullptr for anything
  // this core never handed out. Handles are never reused.
  DxeEvent* find(const void* handle);

  // Signals an event: every member of its group when it has one. An event
  // already signalled (its notify still queued) is left as it is. The
  // notifies are queued, not run: see dispatch().
  void signal(DxeEvent& event, const std::string& cause);
  void signalGroup(const efi::EFI_GUID& group, const std::string& cause);
  // Takes a closed event out of the queue; it stays known as closed.
  void close(DxeEvent& event);

  // Runs the queued notifies above the current TPL, highest TPL first, each
  // with the TPL raised to its own.
  void dispatch();

  efi::EFI_TPL currentTpl() const { return currentTpl_; }
  // RaiseTPL and RestoreTPL; the caller has checked the direction.
  efi::EFI_TPL raise(efi::EFI_TPL newTpl);
  void restore(efi::EFI_TPL oldTpl);

  size_t openEvents() const;
  size_t queuedNotifies() const;

 private:
  void mark(DxeEvent& event, const std::string& cause);
  std::optional<efi::EFI_TPL> highestQueued() const;

  NotifyHook beforeNotify_;
  std::vector<std::unique_ptr<DxeEvent>> events_;
  std::unordered_map<const void*, DxeEvent*> byHandle_;
  std::array<std::deque<DxeEvent*>, efi::TPL_HIGH_LEVEL + 1> queues_;
  efi::EFI_TPL currentTpl_ = efi::TPL_APPLICATION;
};

std::string TplName(efi::EFI_TPL tpl);

}  // namespace sim
