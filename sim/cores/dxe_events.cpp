/*
 * Queues notify functions by TPL and runs them in priority order. Signalling marks an event and,
 * if its type has EVT_NOTIFY_SIGNAL, appends it to the queue of its TPL; the function runs only in
 * dispatch(), which restore() calls itself and which has to follow signal() separately. While a
 * notify runs, the current TPL is its own, so a nested dispatch() takes only higher queues. Closed
 * events stay in the list, so their handles are still found and event numbers stay unique.
 */
#include "sim/cores/dxe_events.h"

#include "sim/cpu/firmware_call.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/efi/efi_guids.h"

namespace sim {

namespace {

using efi::EFI_STATUS;

constexpr uint32_t kNotifyKinds = efi::EVT_NOTIFY_SIGNAL | efi::EVT_NOTIFY_WAIT;
constexpr uint32_t kPlainTypeBits = efi::EVT_TIMER | efi::EVT_RUNTIME | kNotifyKinds;

// A notify function runs at one of the two notification levels: below them
// it would not preempt anything, at TPL_HIGH_LEVEL nothing else could run.
bool NotifyLevel(efi::EFI_TPL tpl) { return tpl == efi::TPL_CALLBACK || tpl == efi::TPL_NOTIFY; }

// The two special types are shorthands for membership of a group.
const efi::EFI_GUID* GroupOfSpecialType(uint32_t type) {
  if (type == efi::EVT_SIGNAL_EXIT_BOOT_SERVICES) return &efi::EFI_EVENT_GROUP_EXIT_BOOT_SERVICES;
  if (type == efi::EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return &efi::EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE;
  return nullptr;
}

}  // namespace

DxeEvents::DxeEvents(NotifyHook beforeNotify) : beforeNotify_(std::move(beforeNotify)) {}

EFI_STATUS DxeEvents::check(uint32_t type, efi::EFI_TPL notifyTpl, efi::EFI_EVENT_NOTIFY notify,
                            const efi::EFI_GUID* group, const efi::EFI_EVENT* event) {
  if (event == nullptr) return efi::EFI_INVALID_PARAMETER;
  // The special types are compared as whole values, before the mask test that their extra bits
  // would fail. Both contain EVT_NOTIFY_SIGNAL, so the function and TPL check further down applies
  // to them too.
  if (GroupOfSpecialType(type) != nullptr) {
    if (group != nullptr) return efi::EFI_INVALID_PARAMETER;
  } else if ((type & ~kPlainTypeBits) != 0 || (type & kNotifyKinds) == kNotifyKinds) {
    return efi::EFI_INVALID_PARAMETER;
  }
  if ((type & kNotifyKinds) != 0 && (notify == nullptr || !NotifyLevel(notifyTpl))) {
    return efi::EFI_INVALID_PARAMETER;
  }
  return efi::EFI_SUCCESS;
}

EFI_STATUS DxeEvents::create(uint32_t type, efi::EFI_TPL notifyTpl, efi::EFI_EVENT_NOTIFY notify, const void* context,
                             const efi::EFI_GUID* group, efi::EFI_EVENT* event) {
  const EFI_STATUS status = check(type, notifyTpl, notify, group, event);
  if (status != efi::EFI_SUCCESS) return status;
  if (const efi::EFI_GUID* implied = GroupOfSpecialType(type)) group = implied;

  auto created = std::make_unique<DxeEvent>();
  created->number = static_cast<unsigned>(events_.size() + 1);
  created->type = type;
  created->notifyTpl = notifyTpl;
  created->notify = notify;
  created->context = const_cast<void*>(context);
  if (group != nullptr) created->group = *group;
  // The handle is the address of the DxeEvent itself, which stays put when the vector grows.
  // Looking it up in the map lets find() reject a foreign pointer without dereferencing it.
  byHandle_[created.get()] = created.get();
  *event = created.get();
  events_.push_back(std::move(created));
  return efi::EFI_SUCCESS;
}

DxeEvent* DxeEvents::find(const void* handle) {
  const auto it = byHandle_.find(handle);
  return it != byHandle_.end() ? it->second : nullptr;
}

void DxeEvents::mark(DxeEvent& event, const std::string& cause) {
  // Repeated signals collapse into one pending notify, and the first cause is kept.
  if (event.closed || event.signalled) return;
  event.signalled = true;
  event.cause = cause;
  if ((event.type & efi::EVT_NOTIFY_SIGNAL) != 0) {
    event.queued = true;
    // check() admits only TPL_CALLBACK and TPL_NOTIFY for notify types, so the index is within the
    // array.
    queues_[event.notifyTpl].push_back(&event);
  }
}

void DxeEvents::signal(DxeEvent& event, const std::string& cause) {
  // For a grouped event this return skips the other members as well.
  if (event.signalled) return;
  if (event.group) {
    signalGroup(*event.group, cause);
  } else {
    mark(event, cause);
  }
}

void DxeEvents::signalGroup(const efi::EFI_GUID& group, const std::string& cause) {
  for (const auto& event : events_) {
    if (event->group && efi::SameGuid(*event->group, group)) mark(*event, cause);
  }
}

void DxeEvents::close(DxeEvent& event) {
  event.closed = true;
  // A pointer left in the queue would make dispatch() call the notify of a closed event.
  if (event.queued) {
    std::erase(queues_[event.notifyTpl], &event);
    event.queued = false;
  }
}

std::optional<efi::EFI_TPL> DxeEvents::highestQueued() const {
  // The decrement happens in the test, so the scan covers TPL_HIGH_LEVEL down to 0 without the
  // unsigned counter wrapping inside the body.
  for (efi::EFI_TPL tpl = queues_.size(); tpl-- > 0;) {
    if (!queues_[tpl].empty()) return tpl;
  }
  return std::nullopt;
}

void DxeEvents::dispatch() {
  const efi::EFI_TPL base = currentTpl_;
  // The top is looked up again each round because a notify may have queued more. From TPL 4 with
  // notifies queued at 8 and 16, 16 is drained first, then 8; from TPL 8 only 16 runs.
  for (auto top = highestQueued(); top && *top > base; top = highestQueued()) {
    currentTpl_ = *top;
    // Notifies queued at this TPL meanwhile join the end of this queue;
    // higher ones have run nested in their SignalEvent already.
    auto& queue = queues_[*top];
    while (!queue.empty()) {
      DxeEvent* event = queue.front();
      // The event leaves the queue before its function is called, so a notify that closes its own
      // event has nothing left to remove.
      queue.pop_front();
      event->queued = false;
      event->signalled = false;  // a signal from inside its own notify queues it again
      beforeNotify_(*event);
      CallFirmware(event->notify, event, event->context);
    }
  }
  currentTpl_ = base;
}

efi::EFI_TPL DxeEvents::raise(efi::EFI_TPL newTpl) {
  const efi::EFI_TPL old = currentTpl_;
  currentTpl_ = newTpl;
  return old;
}

// The TPL must drop first, since dispatch() compares the queues with the current one.
void DxeEvents::restore(efi::EFI_TPL oldTpl) {
  currentTpl_ = oldTpl;
  dispatch();
}

size_t DxeEvents::openEvents() const {
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [](const auto& e) { return !e->closed; }));
}

size_t DxeEvents::queuedNotifies() const {
  size_t n = 0;
  for (const auto& queue : queues_) n += queue.size();
  return n;
}

std::string TplName(efi::EFI_TPL tpl) {
  switch (tpl) {
    case efi::TPL_APPLICATION: return "TPL_APPLICATION";
    case efi::TPL_CALLBACK: return "TPL_CALLBACK";
    case efi::TPL_NOTIFY: return "TPL_NOTIFY";
    case efi::TPL_HIGH_LEVEL: return "TPL_HIGH_LEVEL";
    default: return fmt::format("TPL {}", tpl);
  }
}

}  // namespace sim
