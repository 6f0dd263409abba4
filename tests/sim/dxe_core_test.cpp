// The simulated DXE core, called through the tables it hands out as a driver
// calls them: events and TPLs, the protocol database, pool, configuration
// tables, the GCD map, the HOB list, faults and recorded misuse.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "platform/efi/efi_guids.h"
#include "platform/efi/protocols/platform_protocols.h"
#include "platform/efi/protocols/smm_base_access.h"
#include "sim/cores/dxe_core.h"
#include "sim/cores/dxe_events.h"
#include "sim/cores/dxe_hob_list.h"

namespace {

using namespace efi;
using sim::DxeDefect;

// Test-only GUIDs. The widget one serves in turn as a protocol, an event group and a configuration
// table.
constexpr EFI_GUID kWidgetGuid = {0x3E1A5C27, 0x90B4, 0x4F6D, {0xA1, 0x0C, 0x2B, 0x77, 0x4D, 0x19, 0xE8, 0x05}};
constexpr EFI_GUID kGadgetGuid = {0x7D02F6E1, 0x44A8, 0x4B3C, {0x8E, 0x51, 0x0F, 0x6A, 0xC2, 0x93, 0x1B, 0x7E}};

// What ran, in order: "<name>@<TPL>" when a notify starts, "<name> done" when it returns.
std::vector<std::string> gRan;
// A notify receives only its event and context, so ProbeNotify reaches the core through this
// pointer. start() sets it and TearDown clears it.
sim::DxeCore* gCore = nullptr;

// Passed to the core as a notify context by address, so a probe must outlive any run of its event.
// An empty action means that the run is only recorded.
struct Probe {
  std::string name;
  std::function<void(EFI_EVENT)> action;
};

// The action runs between the two records, so notifies that it triggers at once appear nested
// between this probe's start and its "done" line.
VOID EFIAPI ProbeNotify(EFI_EVENT event, VOID* context) {
  auto* probe = static_cast<Probe*>(context);
  gRan.push_back(probe->name + "@" + sim::TplName(gCore->currentTpl()));
  if (probe->action) probe->action(event);
  gRan.push_back(probe->name + " done");
}

// A test calls start() before it touches bs or the core. Events, protocols and tables then live in
// that core until the next start() replaces it.
class DxeCoreTest : public ::testing::Test {
 public:
  // The record is global and would otherwise carry over from the test before.
  void SetUp() override { gRan.clear(); }
  void TearDown() override { gCore = nullptr; }

  // May be called several times in one test. Each call gives a fresh core with no events or
  // defects from the last one, but the board and its clock carry on.
  void start(sim::DxeConfig config = {}) {
    core.reset();
    core.emplace(board, std::move(config));
    // Both pointers refer to the new core. Copies that a test took from the previous core are
    // stale after this.
    gCore = &*core;
    bs = core->systemTable()->BootServices;
  }

  // Goes through CreateEventEx, so call counts and faults for that service apply here. A failed
  // creation is reported but does not stop the test, and the caller then gets the null handle.
  EFI_EVENT event(Probe* probe, EFI_TPL tpl = TPL_CALLBACK, const EFI_GUID* group = nullptr,
                  UINT32 type = EVT_NOTIFY_SIGNAL) {
    EFI_EVENT created = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, &ProbeNotify, probe, group, &created), EFI_SUCCESS);
    return created;
  }

  // The cast gives the table slot its function type before the call. The result is the level that
  // was current before.
  EFI_TPL raiseTpl(EFI_TPL tpl) { return reinterpret_cast<EFI_RAISE_TPL>(bs->RaiseTPL)(tpl); }
  void restoreTpl(EFI_TPL tpl) { reinterpret_cast<EFI_RESTORE_TPL>(bs->RestoreTPL)(tpl); }

  void* locate(const EFI_GUID& guid, EFI_STATUS expected = EFI_SUCCESS, void* registration = nullptr) {
    // A recognisable non-null start value tells a null stored by the service from an output that
    // was left untouched.
    void* interface = reinterpret_cast<void*>(0x1);  // must be overwritten
    EXPECT_EQ(bs->LocateProtocol(&guid, registration, &interface), expected);
    return interface;
  }

  // Scans the live table as a driver would, so it sees additions and deletions at once. Null means
  // that no entry carries the GUID.
  void* configurationTable(const EFI_GUID& guid) {
    const EFI_SYSTEM_TABLE* st = core->systemTable();
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
      if (SameGuid(st->ConfigurationTable[i].VendorGuid, guid)) return st->ConfigurationTable[i].VendorTable;
    }
    return nullptr;
  }

  template <typename Table>
  static bool CrcHolds(const Table& table) {
    // The checksum is defined over the table with its own CRC field zeroed, so the work is done on
    // a copy and the live table is not disturbed.
    Table copy = table;
    copy.Hdr.CRC32 = 0;
    // The header size is compared first because the CRC is computed over sizeof(Table) bytes.
    return table.Hdr.HeaderSize == sizeof(Table) && sim::EfiCrc32(&copy, sizeof(copy)) == table.Hdr.CRC32;
  }

  // Declared before the core, which is built on it, so that the core is destroyed first.
  sim::Board board;
  std::optional<sim::DxeCore> core;
  EFI_BOOT_SERVICES* bs = nullptr;
};

// ---- Tables ----

TEST(EfiCrc32, MatchesTheStandardCheckValue) {
  // The nine ASCII digits are the customary test input for CRC-32, and this is its published
  // result.
  EXPECT_EQ(sim::EfiCrc32("123456789", 9), 0xCBF43926u);
  // With no input the all-ones start value is only inverted at the end, which gives zero.
  EXPECT_EQ(sim::EfiCrc32("", 0), 0u);
}

TEST_F(DxeCoreTest, TablesCarryTheirSignaturesAndCrcs) {
  start();
  const EFI_SYSTEM_TABLE* st = core->systemTable();
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(st->Hdr.Revision, EFI_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  // The runtime table is viewed only as a header, so its signature is checked but its CRC is not.
  const auto* runtime = reinterpret_cast<const EFI_TABLE_HEADER*>(st->RuntimeServices);
  EXPECT_EQ(runtime->Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  auto* dxe = static_cast<EFI_DXE_SERVICES*>(configurationTable(EFI_DXE_SERVICES_TABLE_GUID));
  // The published entry must be the same object that the core hands out, not a copy. It is
  // asserted because the pointer is dereferenced next.
  ASSERT_EQ(dxe, core->dxeServices());
  EXPECT_EQ(dxe->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_TRUE(CrcHolds(*st));
  EXPECT_TRUE(CrcHolds(*bs));
  EXPECT_TRUE(CrcHolds(*dxe));
}

TEST_F(DxeCoreTest, ServicesTheCoreDoesNotProvideAnswerUnsupportedAndAreRecorded) {
  start();
  using NoArguments = EFI_STATUS(EFIAPI*)();
  // The slot is called without arguments, since the answer must not depend on them.
  EXPECT_EQ(reinterpret_cast<NoArguments>(bs->LoadImage)(), EFI_UNSUPPORTED);
  EXPECT_EQ(reinterpret_cast<NoArguments>(core->dxeServices()->Dispatch)(), EFI_UNSUPPORTED);
  // This slot is empty, unlike the services above that answer with a status.
  EXPECT_EQ(bs->Reserved, nullptr);
  ASSERT_EQ(core->defectsOf(DxeDefect::UnsupportedService), 2u);
  // Defects keep the order of the calls, so the boot service comes before the DXE service.
  EXPECT_EQ(core->defects()[0].detail, "LoadImage");
  EXPECT_EQ(core->calls().back().service, "Dispatch");
  // A refused service appears in the call record too, with the status that the caller received.
  EXPECT_EQ(core->calls().back().status, EFI_UNSUPPORTED);
}

// ---- Events ----

TEST_F(DxeCoreTest, CreateEventChecksItsArguments) {
  start();
  // The two flags choose between a real pointer and null for the notify function and the output
  // handle. A row with a group is tried through CreateEventEx only.
  struct Case {
    const char* what;
    UINT32 type;
    EFI_TPL tpl;
    bool withNotify;
    bool withHandle;
    const EFI_GUID* group;
    EFI_STATUS expected;
  };
  // The refused rows mostly change one thing in an accepted one. Level 12, for example, lies
  // between TPL_CALLBACK (8) and TPL_NOTIFY (16) and is refused although both neighbours pass.
  const Case cases[] = {
      {"notify-signal at TPL_CALLBACK", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, nullptr, EFI_SUCCESS},
      {"notify-signal at TPL_NOTIFY", EVT_NOTIFY_SIGNAL, TPL_NOTIFY, true, true, nullptr, EFI_SUCCESS},
      {"notify-signal without a function", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, true, nullptr,
       EFI_INVALID_PARAMETER},
      {"notify at TPL_APPLICATION", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, true, nullptr, EFI_INVALID_PARAMETER},
      {"notify at TPL_HIGH_LEVEL", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, true, nullptr, EFI_INVALID_PARAMETER},
      {"notify at a level between", EVT_NOTIFY_SIGNAL, 12, true, true, nullptr, EFI_INVALID_PARAMETER},
      {"notify-wait without a function", EVT_NOTIFY_WAIT, TPL_CALLBACK, false, true, nullptr, EFI_INVALID_PARAMETER},
      {"no place for the handle", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, nullptr, EFI_INVALID_PARAMETER},
      {"wait and signal at once", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, true, nullptr,
       EFI_INVALID_PARAMETER},
      {"an unknown type bit", EVT_NOTIFY_SIGNAL | 0x400, TPL_CALLBACK, true, true, nullptr, EFI_INVALID_PARAMETER},
      {"a plain event needs neither function nor TPL", 0, 0, false, true, nullptr, EFI_SUCCESS},
      {"exit-boot-services type", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, true, nullptr, EFI_SUCCESS},
      {"exit-boot-services type with a group", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, true,
       &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, EFI_INVALID_PARAMETER},
      {"a group member", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, &kWidgetGuid, EFI_SUCCESS},
  };
  Probe probe{"p", {}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EFI_EVENT created = nullptr;
    EFI_EVENT_NOTIFY notify = c.withNotify ? &ProbeNotify : nullptr;
    EFI_EVENT* out = c.withHandle ? &created : nullptr;
    // Events from earlier rows stay open, so the count is compared with its value just before this
    // call.
    const size_t before = core->openEvents();
    EXPECT_EQ(bs->CreateEventEx(c.type, c.tpl, notify, &probe, c.group, out), c.expected);
    // A refused creation must not leave a half-made event behind.
    EXPECT_EQ(core->openEvents(), before + (c.expected == EFI_SUCCESS ? 1 : 0));
    // CreateEvent has no group parameter, so only rows without one can be repeated through it.
    // This runs after the count check, and its event is included in the next row's starting count.
    if (c.group == nullptr) {
      EXPECT_EQ(bs->CreateEvent(c.type, c.tpl, notify, &probe, out), c.expected);
    }
  }
}

TEST_F(DxeCoreTest, SignallingOneMemberOfAGroupRunsEveryMemberHighestTplFirst) {
  start();
  Probe a{"a", {}}, b{"b", {}}, other{"other", {}}, single{"single", {}};
  // This member joins by naming the group, while the next one joins through its event type. Both
  // must land in the same group.
  EFI_EVENT eventA = event(&a, TPL_CALLBACK, &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES);
  EFI_EVENT eventB = nullptr;  // a member through its type
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, &ProbeNotify, &b, &eventB), EFI_SUCCESS);
  // A member of another group, which must stay silent throughout.
  event(&other, TPL_CALLBACK, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);
  EFI_EVENT eventSingle = event(&single, TPL_CALLBACK, nullptr);  // CreateEventEx without a group: on its own

  ASSERT_EQ(bs->SignalEvent(eventA), EFI_SUCCESS);
  // Event a was signalled, yet b runs first because TPL_NOTIFY is higher than TPL_CALLBACK.
  EXPECT_EQ(gRan, (std::vector<std::string>{"b@TPL_NOTIFY", "b done", "a@TPL_CALLBACK", "a done"}));
  gRan.clear();
  ASSERT_EQ(bs->SignalEvent(eventSingle), EFI_SUCCESS);
  EXPECT_EQ(gRan, (std::vector<std::string>{"single@TPL_CALLBACK", "single done"}));
  gRan.clear();

  // Closing b must take it out of the group before the core signals that group itself.
  ASSERT_EQ(bs->CloseEvent(eventB), EFI_SUCCESS);
  core->exitBootServices();
  EXPECT_EQ(gRan, (std::vector<std::string>{"a@TPL_CALLBACK", "a done"}));
  // The notify ran at TPL_CALLBACK, and the level must drop back once it is done.
  EXPECT_EQ(core->currentTpl(), TPL_APPLICATION);

  // Boot services are over: a driver still calling them is caught.
  void* buffer = nullptr;
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_UNSUPPORTED);
  EXPECT_EQ(core->defectsOf(DxeDefect::BootServiceAfterExit), 1u);
}

TEST_F(DxeCoreTest, SignallingAGroupMemberStillQueuedSignalsNoOneAgain) {
  start();
  Probe waiting{"waiting", {}}, urgent{"urgent", {}};
  EFI_EVENT waitingEvent = event(&waiting, TPL_CALLBACK, &kWidgetGuid);
  event(&urgent, TPL_NOTIFY, &kWidgetGuid);
  // At this level the TPL_NOTIFY member can still run at once, but the TPL_CALLBACK member has to
  // wait in the queue.
  raiseTpl(TPL_CALLBACK);
  ASSERT_EQ(bs->SignalEvent(waitingEvent), EFI_SUCCESS);
  // The event is still queued, so this signal is absorbed before it reaches the group. Otherwise
  // "urgent", which has already finished, would run again.
  ASSERT_EQ(bs->SignalEvent(waitingEvent), EFI_SUCCESS);
  restoreTpl(TPL_APPLICATION);
  // Lowering the level releases the waiting member. Each probe shows up once despite two signals.
  EXPECT_EQ(gRan, (std::vector<std::string>{"urgent@TPL_NOTIFY", "urgent done", "waiting@TPL_CALLBACK",
                                            "waiting done"}));
}

TEST_F(DxeCoreTest, NotifiesOfOneTplDoNotNestAndHigherOnesRunAtOnce) {
  start();
  Probe later{"later", {}}, urgent{"urgent", {}};
  // Both events are created before the outer probe, whose action uses them by reference.
  EFI_EVENT laterEvent = event(&later, TPL_CALLBACK);
  EFI_EVENT urgentEvent = event(&urgent, TPL_NOTIFY);
  Probe outer{"outer", [&](EFI_EVENT) {
                // Same level as the running notify, so this one is only queued until the outer
                // notify returns.
                EXPECT_EQ(bs->SignalEvent(laterEvent), EFI_SUCCESS);
                // A higher level interrupts: the urgent notify has finished before this call
                // returns.
                EXPECT_EQ(bs->SignalEvent(urgentEvent), EFI_SUCCESS);
                gRan.push_back("outer signalled both");
              }};
  EFI_EVENT outerEvent = event(&outer, TPL_CALLBACK);

  ASSERT_EQ(bs->SignalEvent(outerEvent), EFI_SUCCESS);
  // The urgent pair lies inside the outer one, and the later pair follows "outer done".
  EXPECT_EQ(gRan, (std::vector<std::string>{"outer@TPL_CALLBACK", "urgent@TPL_NOTIFY", "urgent done",
                                            "outer signalled both", "outer done", "later@TPL_CALLBACK", "later done"}));
  EXPECT_EQ(core->currentTpl(), TPL_APPLICATION);
}

TEST_F(DxeCoreTest, AnEventSignalledTwiceBeforeItsNotifyRunsIsQueuedOnce) {
  start();
  Probe probe{"p", {}};
  EFI_EVENT e = event(&probe, TPL_CALLBACK, &kWidgetGuid);
  // Raising returns the old level. From here a TPL_CALLBACK notify can be queued but not run.
  EXPECT_EQ(raiseTpl(TPL_NOTIFY), TPL_APPLICATION);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  // A third signal, this time through the group that the event belongs to. It must not add a
  // second entry either.
  core->signalEventGroup(kWidgetGuid);
  EXPECT_TRUE(gRan.empty()) << "nothing runs at or below the raised TPL";
  // Three signals have left a single queue entry.
  EXPECT_EQ(core->queuedNotifies(), 1u);
  restoreTpl(TPL_APPLICATION);
  EXPECT_EQ(gRan, (std::vector<std::string>{"p@TPL_CALLBACK", "p done"}));

  // Once its notify has run the event can be signalled again.
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  // Two entries from the first run and two from this one.
  EXPECT_EQ(gRan.size(), 4u);
}

TEST_F(DxeCoreTest, TplMovesTheWrongWayAreIgnoredAndRecorded) {
  start();
  raiseTpl(TPL_NOTIFY);
  // A raise to a lower level changes nothing and still answers with the current level.
  EXPECT_EQ(raiseTpl(TPL_CALLBACK), TPL_NOTIFY);
  EXPECT_EQ(core->currentTpl(), TPL_NOTIFY);
  // A restore to a higher level is the opposite mistake. It returns no status, so the unchanged
  // level and the defect are the only signs.
  restoreTpl(TPL_HIGH_LEVEL);
  EXPECT_EQ(core->currentTpl(), TPL_NOTIFY);
  EXPECT_EQ(core->defectsOf(DxeDefect::TplMisuse), 2u);
}

TEST_F(DxeCoreTest, ClosingAQueuedEventTakesItsNotifyOutOfTheQueue) {
  start();
  Probe probe{"p", {}};
  EFI_EVENT e = event(&probe, TPL_CALLBACK);
  // Keeps the signal below from running the notify at once, so that there is something in the
  // queue to remove.
  raiseTpl(TPL_NOTIFY);
  ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  ASSERT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  EXPECT_EQ(core->queuedNotifies(), 0u);
  // Lowering the level would run anything still queued, so an empty record afterwards shows that
  // the entry is really gone.
  restoreTpl(TPL_APPLICATION);
  EXPECT_TRUE(gRan.empty());
}

TEST_F(DxeCoreTest, UsingAClosedOrUnknownEventIsRefusedAndRecorded) {
  start();
  Probe probe{"p", {}};
  EFI_EVENT e = event(&probe);
  ASSERT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  // The core still recognises a handle that it has closed, and counts this as a double close
  // rather than as an unknown event.
  EXPECT_EQ(bs->CloseEvent(e), EFI_INVALID_PARAMETER);
  EXPECT_EQ(core->doubleCloses(), 1u);

  EXPECT_EQ(bs->SignalEvent(e), EFI_INVALID_PARAMETER);
  void* registration = nullptr;
  EXPECT_EQ(bs->RegisterProtocolNotify(&kWidgetGuid, e, &registration), EFI_INVALID_PARAMETER);
  // One for the signal and one for the registration. The second close has its own counter and is
  // not included.
  EXPECT_EQ(core->defectsOf(DxeDefect::ClosedEventUsed), 2u);

  // Its address was never handed out by the core, so it is told apart from an event that was once
  // valid.
  uint64_t notAnEvent = 0;
  EXPECT_EQ(bs->CloseEvent(&notAnEvent), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->SignalEvent(nullptr), EFI_INVALID_PARAMETER);
  // The foreign address and the null handle both count as unknown.
  EXPECT_EQ(core->defectsOf(DxeDefect::UnknownEvent), 2u);
  // Closing something that was never an event does not raise the double-close count.
  EXPECT_EQ(core->doubleCloses(), 1u);
  EXPECT_TRUE(gRan.empty());
}

// ---- Protocols ----

TEST_F(DxeCoreTest, InstallingAProtocolSignalsTheEventsRegisteredForIt) {
  start();
  Probe probe{"watch", {}};
  EFI_EVENT e = event(&probe);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kWidgetGuid, e, &registration), EFI_SUCCESS);
  EXPECT_TRUE(gRan.empty()) << "registering signals nothing";

  int widget = 0, gadget = 0;
  // A different protocol must not wake the watcher.
  core->installProtocol(kGadgetGuid, &gadget, "gadget");
  EXPECT_TRUE(gRan.empty());
  core->installProtocol(kWidgetGuid, &widget, "widget");
  EXPECT_EQ(gRan, (std::vector<std::string>{"watch@TPL_CALLBACK", "watch done"}));
  EFI_HANDLE handle = nullptr;
  // The driver's own way to install has to signal watchers just as the core's helper does.
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kWidgetGuid, EFI_NATIVE_INTERFACE, &widget), EFI_SUCCESS);
  EXPECT_EQ(gRan.size(), 4u);
  // Searched from the back to find the latest notify, the one caused by the install just above.
  const auto notify = std::find_if(core->calls().rbegin(), core->calls().rend(),
                                   [](const sim::DxeServiceCall& c) { return c.service == "notify"; });
  ASSERT_NE(notify, core->calls().rend());
  // That install passed no name, yet the record still says "widget", the label given to the
  // earlier installProtocol call.
  EXPECT_NE(notify->detail.find("signalled by install of widget"), std::string::npos) << notify->detail;

  // Closing the event ends its registration.
  ASSERT_EQ(bs->CloseEvent(e), EFI_SUCCESS);
  // The registration goes away with its event, so the install below has nobody to signal.
  EXPECT_EQ(core->protocolNotifiesFor(kWidgetGuid), 0u);
  core->installProtocol(kWidgetGuid, &widget, "widget");
  EXPECT_EQ(gRan.size(), 4u);
}

TEST_F(DxeCoreTest, InstallProtocolInterfaceRefusesWhatARealCoreRefuses) {
  start();
  int widget = 0;
  EFI_HANDLE handle = nullptr;
  // A null handle asks for a new one, which is written back and used again below.
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kWidgetGuid, EFI_NATIVE_INTERFACE, &widget), EFI_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // One handle can carry a given protocol only once.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kWidgetGuid, EFI_NATIVE_INTERFACE, &widget), EFI_INVALID_PARAMETER);
  // EFI_NATIVE_INTERFACE is 0, so 1 is an interface type that the core refuses.
  EXPECT_EQ(bs->InstallProtocolInterface(&handle, &kGadgetGuid, 1, &widget), EFI_INVALID_PARAMETER);
  // A second, different protocol on the same handle is fine. It also shows that the refused
  // attempt above did not add this GUID.
  ASSERT_EQ(bs->InstallProtocolInterface(&handle, &kGadgetGuid, EFI_NATIVE_INTERFACE, &widget), EFI_SUCCESS);
  void* found = nullptr;
  EXPECT_EQ(bs->HandleProtocol(handle, &kGadgetGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &widget);
  // An address that the core never gave out as a handle.
  EFI_HANDLE stranger = &widget;
  EXPECT_EQ(bs->InstallProtocolInterface(&stranger, &kGadgetGuid, EFI_NATIVE_INTERFACE, &widget),
            EFI_INVALID_PARAMETER);
  // The duplicate and the wrong type are refused without a defect. Only the foreign handle is
  // recorded.
  EXPECT_EQ(core->defectsOf(DxeDefect::UnknownHandle), 1u);
}

TEST_F(DxeCoreTest, LocateProtocolWithARegistrationHandsEachNewInstanceOnce) {
  start();
  // Only the addresses matter: they tell the four instances apart.
  int first = 1, second = 2, third = 3, fourth = 4;
  core->installProtocol(kWidgetGuid, &first);
  EFI_EVENT plain = nullptr;  // no notify: only the key matters here
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  void* registration = nullptr;
  ASSERT_EQ(bs->RegisterProtocolNotify(&kWidgetGuid, plain, &registration), EFI_SUCCESS);

  EXPECT_EQ(locate(kWidgetGuid, EFI_NOT_FOUND, registration), nullptr) << "installed before the registration";
  core->installProtocol(kWidgetGuid, &second);
  core->installProtocol(kWidgetGuid, &third);
  // Instances come in the order of installation, and each lookup moves this key on by one.
  EXPECT_EQ(locate(kWidgetGuid, EFI_SUCCESS, registration), &second);
  EXPECT_EQ(locate(kWidgetGuid, EFI_SUCCESS, registration), &third);
  // The key is used up, although three instances are still installed.
  EXPECT_EQ(locate(kWidgetGuid, EFI_NOT_FOUND, registration), nullptr);
  EXPECT_EQ(locate(kWidgetGuid), &first) << "without a key: the first instance";
  // A used-up key stays valid and picks up instances that are installed later.
  core->installProtocol(kWidgetGuid, &fourth);
  EXPECT_EQ(locate(kWidgetGuid, EFI_SUCCESS, registration), &fourth);

  // Keys that are no registration for the protocol find nothing and are recorded.
  int bogus = 0;
  // A genuine key, but for another protocol.
  locate(kGadgetGuid, EFI_NOT_FOUND, registration);
  // An address that was never returned as a key.
  locate(kWidgetGuid, EFI_NOT_FOUND, &bogus);
  ASSERT_EQ(bs->CloseEvent(plain), EFI_SUCCESS);
  core->installProtocol(kWidgetGuid, &first);
  // The key ended with its event, so even the instance just installed is not found through it.
  locate(kWidgetGuid, EFI_NOT_FOUND, registration);
  EXPECT_EQ(core->defectsOf(DxeDefect::UnknownRegistration), 3u);
}

TEST_F(DxeCoreTest, TheImageHandleCarriesTheLoadedImageOfTheConfiguredType) {
  // Each type gets its own core, which is why the defect count at the end of the loop body is one
  // both times.
  for (EFI_MEMORY_TYPE type : {EfiBootServicesCode, EfiRuntimeServicesCode}) {
    SCOPED_TRACE(static_cast<int>(type));
    sim::DxeConfig config;
    config.imageCodeType = type;
    start(config);
    void* interface = nullptr;
    ASSERT_EQ(bs->HandleProtocol(core->imageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    const auto* image = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(interface);
    EXPECT_EQ(image->ImageCodeType, type);
    EXPECT_EQ(image->SystemTable, core->systemTable());
    // The handle is known but lacks this protocol, which gives a different status from a handle
    // that is not known at all.
    EXPECT_EQ(bs->HandleProtocol(core->imageHandle(), &EFI_SMM_BASE2_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);
    // The output still held the loaded image from the call before, so the failed call must have
    // cleared it.
    EXPECT_EQ(interface, nullptr);
    // The address of a local variable stands in for a handle that the core does not know.
    EXPECT_EQ(bs->HandleProtocol(&interface, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_INVALID_PARAMETER);
    EXPECT_EQ(core->defectsOf(DxeDefect::UnknownHandle), 1u);
  }
}

TEST_F(DxeCoreTest, SmmBase2AnswersInSmmAsConfigured) {
  for (bool inSmm : {false, true}) {
    sim::DxeConfig config;
    config.inSmm = inSmm;
    start(config);
    auto* base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(locate(EFI_SMM_BASE2_PROTOCOL_GUID));
    ASSERT_NE(base2, nullptr);
    // Neither TRUE nor FALSE, so an answer that was never written fails in both rounds.
    BOOLEAN answer = 2;
    EXPECT_EQ(base2->InSmm(base2, &answer), EFI_SUCCESS);
    EXPECT_EQ(answer, inSmm ? TRUE : FALSE);
  }
}

TEST_F(DxeCoreTest, TheVariableArchitecturalProtocolHasNoInterface) {
  start();
  // The lookup succeeds with a null interface. For this protocol a caller has to go by the status,
  // not by the pointer.
  EXPECT_EQ(locate(EFI_VARIABLE_ARCH_PROTOCOL_GUID, EFI_SUCCESS), nullptr);

  sim::DxeConfig later;
  later.variableArchAtStart = false;
  start(later);
  locate(EFI_VARIABLE_ARCH_PROTOCOL_GUID, EFI_NOT_FOUND);
  Probe probe{"setup", {}};
  void* registration = nullptr;
  // Registered while the protocol is still absent, so the notify can only come from the
  // installation below.
  ASSERT_EQ(bs->RegisterProtocolNotify(&EFI_VARIABLE_ARCH_PROTOCOL_GUID, event(&probe), &registration), EFI_SUCCESS);
  core->installVariableArch();
  // An installation without an interface signals its watchers like any other.
  EXPECT_EQ(gRan, (std::vector<std::string>{"setup@TPL_CALLBACK", "setup done"}));
}

// The driver's way of waiting for the pointer-conversion protocol: a watch
// event signalled once at once, whose notify closes it when the protocol is there.
void* gConvertedPointer = nullptr;
// The watch notify is created without a context, so the test has to set this before it signals the
// event.
EFI_BOOT_SERVICES* gWatchServices = nullptr;
// Counts every entry into the notify, including the ones that find no protocol yet.
int gWatchRuns = 0;

// The same function serves the first manual signal and every later one. While the protocol is
// absent it returns with the event still open, so that the next installation can signal it again.
VOID EFIAPI OnPointerConversion(EFI_EVENT event, VOID*) {
  ++gWatchRuns;
  void* interface = nullptr;
  if (EFI_ERROR(gWatchServices->LocateProtocol(&POINTER_CONVERSION_PROTOCOL_GUID, nullptr, &interface))) return;
  // The address of the variable is registered, not its value, so the variable must live as long as
  // the core may rewrite it. That is why it is global.
  static_cast<POINTER_CONVERSION_PROTOCOL*>(interface)->RegisterPointer(&gConvertedPointer);
  // An event may be closed from inside its own notify. Left open, it would register the pointer
  // again at the next installation.
  gWatchServices->CloseEvent(event);
}

TEST_F(DxeCoreTest, ADriverWatchingForPointerConversionRegistersWhenItArrives) {
  sim::DxeConfig config;
  config.pointerConversionAtStart = false;
  start(config);
  gWatchServices = bs;
  gWatchRuns = 0;
  EFI_EVENT watch = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &OnPointerConversion, nullptr, &watch), EFI_SUCCESS);
  void* registration = nullptr;
  // Registering comes before the first signal, so that no installation can slip in between the
  // check and the watch.
  ASSERT_EQ(bs->RegisterProtocolNotify(&POINTER_CONVERSION_PROTOCOL_GUID, watch, &registration), EFI_SUCCESS);
  // A registration reports only later installations. This signal covers a protocol that is already
  // there.
  ASSERT_EQ(bs->SignalEvent(watch), EFI_SUCCESS);
  EXPECT_EQ(gWatchRuns, 1) << "signalled at TPL_APPLICATION, the notify runs before SignalEvent returns";
  EXPECT_TRUE(core->pointerCalls().empty());

  core->installPointerConversion();
  // The installation signals the watch, and this second run finds the protocol.
  EXPECT_EQ(gWatchRuns, 2);
  ASSERT_EQ(core->pointerCalls().size(), 1u);
  EXPECT_EQ(core->pointerCalls()[0].variable, &gConvertedPointer);
  // No event is left: the watch closed itself and was the only one created here.
  EXPECT_EQ(core->openEvents(), 0u);
  EXPECT_EQ(core->doubleCloses(), 0u);
  core->installPointerConversion();  // a second instance: the watch is closed
  EXPECT_EQ(gWatchRuns, 2);
}

TEST_F(DxeCoreTest, SwitchToVirtualConvertsRegisteredPointersOnly) {
  start();
  auto* conversion = static_cast<POINTER_CONVERSION_PROTOCOL*>(locate(POINTER_CONVERSION_PROTOCOL_GUID));
  ASSERT_NE(conversion, nullptr);
  // Four variables for four cases: registered, never registered, registered while null, and
  // registered then withdrawn. The addresses are only numbers and are not dereferenced.
  void* registered = reinterpret_cast<void*>(0x7F001000);
  void* unregistered = reinterpret_cast<void*>(0x7F002000);
  void* empty = nullptr;
  void* withdrawn = reinterpret_cast<void*>(0x7F003000);
  EXPECT_EQ(conversion->RegisterPointer(&registered), EFI_SUCCESS);
  // Registering the same variable twice is accepted but must not convert it twice.
  EXPECT_EQ(conversion->RegisterPointer(&registered), EFI_SUCCESS);
  EXPECT_EQ(conversion->RegisterPointer(&empty), EFI_SUCCESS);
  EXPECT_EQ(conversion->RegisterPointer(&withdrawn), EFI_SUCCESS);
  EXPECT_EQ(conversion->UnregisterPointer(&withdrawn), EFI_SUCCESS);
  // Only a registered variable can be withdrawn.
  EXPECT_EQ(conversion->UnregisterPointer(&unregistered), EFI_NOT_FOUND);
  EXPECT_EQ(conversion->RegisterPointer(nullptr), EFI_INVALID_PARAMETER);

  // Drivers' own virtual-address-change notifies run first, on unconverted pointers.
  Probe early{"early", [&](EFI_EVENT) { EXPECT_EQ(registered, reinterpret_cast<void*>(0x7F001000)); }};
  // Placed in the group that switchToVirtual signals before it converts anything.
  event(&early, TPL_NOTIFY, &EFI_EVENT_GROUP_VIRTUAL_ADDRESS_CHANGE);

  const auto converted = core->switchToVirtual(0xFFFF800000000000ULL);
  // One conversion remains: the duplicate collapses, the null pointer is skipped and the withdrawn
  // one is gone.
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(converted[0].variable, &registered);
  // The offset is added to the old value: 0xFFFF800000000000 + 0x7F001000 = 0xFFFF80007F001000. A
  // second addition would not give this.
  EXPECT_EQ(registered, reinterpret_cast<void*>(0xFFFF80007F001000ULL));
  EXPECT_EQ(unregistered, reinterpret_cast<void*>(0x7F002000));
  EXPECT_EQ(withdrawn, reinterpret_cast<void*>(0x7F003000));
  EXPECT_EQ(empty, nullptr);
  // The start and end of the early notify, so the check inside its action really ran.
  EXPECT_EQ(gRan.size(), 2u);
  // Five register and two unregister calls. The refused ones are recorded as well.
  EXPECT_EQ(core->pointerCalls().size(), 7u);
}

// ---- Pool and configuration tables ----

TEST_F(DxeCoreTest, PoolAllocationsAreTrackedAndBadFreesRecorded) {
  start();
  void* buffer = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buffer), EFI_SUCCESS);
  // Pool memory has to be aligned to at least 8 bytes, so that a driver can store 64-bit fields in
  // it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer) % 8, 0u);
  void* empty = nullptr;
  // A request for zero bytes still returns a distinct block that counts as allocated.
  EXPECT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 0, &empty), EFI_SUCCESS);
  EXPECT_NE(empty, nullptr);
  EXPECT_EQ(core->poolAllocations(), 2u);
  // The refused calls receive the live pointer as their output. It must survive them, because it
  // is freed below.
  EXPECT_EQ(bs->AllocatePool(EfiConventionalMemory, 8, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiMaxMemoryType, 8, &buffer), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);

  EXPECT_EQ(bs->FreePool(buffer), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePool(buffer), EFI_INVALID_PARAMETER);
  uint64_t local = 0;
  // A stack address that did not come from the pool.
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  // The repeated free and the foreign address make two.
  EXPECT_EQ(core->defectsOf(DxeDefect::BadFreePool), 2u);
  // The zero-byte block has not been freed and is still tracked.
  EXPECT_EQ(core->poolAllocations(), 1u);
}

TEST_F(DxeCoreTest, ConfigurationTablesAreAddedReplacedAndDeleted) {
  start();
  EFI_SYSTEM_TABLE* st = core->systemTable();
  // The core publishes tables of its own, so the counts below are taken relative to this one.
  const UINTN atStart = st->NumberOfTableEntries;
  Probe waiter{"waiter", {}};
  event(&waiter, TPL_CALLBACK, &kWidgetGuid);  // the table's GUID names an event group
  uint64_t one = 1, two = 2;

  ASSERT_EQ(bs->InstallConfigurationTable(&kWidgetGuid, &one), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, atStart + 1);
  EXPECT_EQ(configurationTable(kWidgetGuid), &one);
  // Installing a table signals the event group named by its GUID, which is how a driver can wait
  // for a table.
  EXPECT_EQ(gRan, (std::vector<std::string>{"waiter@TPL_CALLBACK", "waiter done"}));
  // The entry count is part of the system table, so each change calls for a new CRC.
  EXPECT_TRUE(CrcHolds(*st));

  ASSERT_EQ(bs->InstallConfigurationTable(&kWidgetGuid, &two), EFI_SUCCESS);
  // The same GUID again replaces the pointer in place and adds no second entry.
  EXPECT_EQ(st->NumberOfTableEntries, atStart + 1);
  EXPECT_EQ(configurationTable(kWidgetGuid), &two);

  // A null table pointer means deletion.
  ASSERT_EQ(bs->InstallConfigurationTable(&kWidgetGuid, nullptr), EFI_SUCCESS);
  EXPECT_EQ(st->NumberOfTableEntries, atStart);
  EXPECT_EQ(configurationTable(kWidgetGuid), nullptr);
  EXPECT_NE(configurationTable(EFI_HOB_LIST_GUID), nullptr) << "the others stay";
  EXPECT_TRUE(CrcHolds(*st));
  // With the entry already gone, a deletion has nothing to remove.
  EXPECT_EQ(bs->InstallConfigurationTable(&kWidgetGuid, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &one), EFI_INVALID_PARAMETER);
}

TEST_F(DxeCoreTest, StartupTablesFollowTheConfiguration) {
  struct Case {
    const char* what;
    // Applied to a default configuration, so each row states only what it changes.
    std::function<void(sim::DxeConfig&)> configure;
    const EFI_GUID* guid;
    bool present;
  };
  const Case cases[] = {
      {"DXE services by default", [](sim::DxeConfig&) {}, &EFI_DXE_SERVICES_TABLE_GUID, true},
      {"HOB list by default", [](sim::DxeConfig&) {}, &EFI_HOB_LIST_GUID, true},
      {"no TSC table by default", [](sim::DxeConfig&) {}, &TSC_FREQUENCY_TABLE_GUID, false},
      {"TSC table when configured", [](sim::DxeConfig& c) { c.tscFrequencyTable = 2'400'000'000; },
       &TSC_FREQUENCY_TABLE_GUID, true},
      {"DXE services missing", [](sim::DxeConfig& c) { c.faults.dxeServicesTableMissing = true; },
       &EFI_DXE_SERVICES_TABLE_GUID, false},
      {"HOB list missing", [](sim::DxeConfig& c) { c.faults.hobListMissing = true; }, &EFI_HOB_LIST_GUID, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::DxeConfig config;
    c.configure(config);
    // A new core for each row, because the tables are published while it starts.
    start(config);
    void* table = configurationTable(*c.guid);
    EXPECT_EQ(table != nullptr, c.present);
    // Only the TSC entry has contents to compare. It points at a plain 64-bit frequency in hertz.
    if (table != nullptr && SameGuid(*c.guid, TSC_FREQUENCY_TABLE_GUID)) {
      EXPECT_EQ(*static_cast<uint64_t*>(table), 2'400'000'000u);
    }
  }
}

// ---- HOB list ----

std::vector<const EFI_HOB_GENERIC_HEADER*> WalkHobs(const void* list) {
  std::vector<const EFI_HOB_GENERIC_HEADER*> hobs;
  const auto* p = static_cast<const uint8_t*>(list);
  // The bound keeps a damaged list without an end marker from running on for ever.
  for (int guard = 0; guard < 64; ++guard) {
    const auto* header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p);
    // Stored before the stop test, so the last element is the HOB that ended the walk, normally
    // the end marker.
    hobs.push_back(header);
    // A length shorter than the header cannot lead to a next HOB, and a length of zero would keep
    // the walk on the same spot.
    if (header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || header->HobLength < sizeof(*header)) break;
    p += header->HobLength;
  }
  return hobs;
}

TEST_F(DxeCoreTest, TheHobListStartsWithTheHandoffAndCarriesTheTscFrequency) {
  sim::DxeConfig config;
  config.tscFrequencyHob = 1'800'000'000;
  start(config);
  const void* list = configurationTable(EFI_HOB_LIST_GUID);
  // The published table is the list itself, at the same address, so pointers inside it stay
  // correct.
  ASSERT_EQ(list, core->hobList());
  const auto hobs = WalkHobs(list);
  std::vector<UINT16> types;
  for (const auto* hob : hobs) {
    types.push_back(hob->HobType);
    // Each length is rounded to 8 bytes, which keeps every following header aligned.
    EXPECT_EQ(hob->HobLength % 8, 0u);
  }
  EXPECT_EQ(types,
            (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_GUID_EXTENSION,
                                 EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_CPU, EFI_HOB_TYPE_END_OF_HOB_LIST}));
  const auto* handoff = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(hobs[0]);
  // The handoff HOB stores the address of the end marker itself, not the address behind it.
  EXPECT_EQ(handoff->EfiEndOfHobList, reinterpret_cast<uintptr_t>(hobs.back()));
  EXPECT_LE(handoff->EfiMemoryTop, core->config().dramSize);

  const auto* other = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hobs[2]);
  const auto* tsc = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hobs[3]);
  // A reader that takes the first GUID HOB without comparing names would pick up the wrong data.
  EXPECT_FALSE(SameGuid(other->Name, TSC_FREQUENCY_TABLE_GUID)) << "another GUID HOB comes first";
  ASSERT_TRUE(SameGuid(tsc->Name, TSC_FREQUENCY_TABLE_GUID));
  // The frequency is the only payload: 8 bytes right behind the GUID header.
  ASSERT_EQ(tsc->Header.HobLength, sizeof(EFI_HOB_GUID_TYPE) + 8);
  uint64_t hz = 0;
  // tsc + 1 points just past the header. Copying the bytes out avoids reading them through an
  // unrelated type.
  std::memcpy(&hz, tsc + 1, sizeof(hz));
  EXPECT_EQ(hz, 1'800'000'000u);

  // Only the frequency HOB is optional here, so the list shrinks from six entries to five.
  start();
  EXPECT_EQ(WalkHobs(core->hobList()).size(), 5u) << "no TSC HOB unless configured";
}

TEST_F(DxeCoreTest, ARawHobListIsHandedOverByteForByte) {
  // A zero-length HOB and no end: a walker must not trust it.
  std::vector<uint8_t> raw = sim::HobListBuilder()
                                 .guidExtension(TSC_FREQUENCY_TABLE_GUID, sim::HobData64(1))
                                 .raw(std::vector<uint8_t>{0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0})
                                 .bytesAt(0);
  sim::DxeConfig config;
  // The configuration takes a copy, and raw stays unchanged for the comparison at the end.
  config.rawHobList = raw;
  start(config);
  const auto* list = static_cast<const uint8_t*>(configurationTable(EFI_HOB_LIST_GUID));
  ASSERT_NE(list, nullptr);
  // The source is a byte vector, but the list that is handed over still has to be aligned for
  // 64-bit fields.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(list) % 8, 0u);
  // The length comes from the test's own copy, because this list has no end marker to stop at.
  EXPECT_EQ(std::vector<uint8_t>(list, list + raw.size()), raw);
}

// ---- GCD ----

TEST_F(DxeCoreTest, GetMemorySpaceDescriptorReturnsTheDescriptorHoldingTheAddress) {
  start();
  struct Case {
    // The address is what is asked for. The base and length describe the whole descriptor around
    // it, which usually starts lower.
    uint64_t address;
    uint64_t base;
    uint64_t length;
    EFI_GCD_MEMORY_TYPE type;
    uint64_t attributes;
  };
  // Several rows probe the edges. 0x3FFFFFFF is the last byte of the 1 GiB of memory and
  // 0x40000000 the first byte of the gap, which runs for 0xA0000000 bytes up to 0xE0000000.
  const Case cases[] = {
      {0x0, 0x0, 0x40000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
      {0x3FFFFFFF, 0x0, 0x40000000, EfiGcdMemoryTypeSystemMemory, EFI_MEMORY_WB},
      {0x40000000, 0x40000000, 0xA0000000, EfiGcdMemoryTypeNonExistent, 0},
      {0xE0100000, 0xE0000000, 0x10000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFD6A0000, 0xFD000000, 0x01000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFE020000, 0xFE000000, 0x01000000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFF000000, 0xFF000000, 0x00A00000, EfiGcdMemoryTypeNonExistent, 0},
      {0xFFA00000, 0xFFA00000, 0x00600000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0xFFFFFFFF, 0xFFA00000, 0x00600000, EfiGcdMemoryTypeMemoryMappedIo, EFI_MEMORY_UC},
      {0x100000000, 0x100000000, (uint64_t(1) << 39) - 0x100000000, EfiGcdMemoryTypeNonExistent, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("0x{:X}", c.address));
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    ASSERT_EQ(core->dxeServices()->GetMemorySpaceDescriptor(c.address, &d), EFI_SUCCESS);
    EXPECT_EQ(d.BaseAddress, c.base);
    EXPECT_EQ(d.Length, c.length);
    EXPECT_EQ(d.GcdMemoryType, c.type);
    EXPECT_EQ(d.Attributes, c.attributes);
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR flash{};
  core->dxeServices()->GetMemorySpaceDescriptor(0xFFA00000, &flash);
  // Capabilities list what may be set, not what is set. The mask lets the flash range offer more
  // than these three, which the attribute tests below rely on.
  EXPECT_EQ(flash.Capabilities & (EFI_MEMORY_UC | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME),
            EFI_MEMORY_UC | EFI_MEMORY_WP | EFI_MEMORY_RUNTIME);
  // The address space ends at 1 << 39, so this is the first address that no descriptor holds.
  EXPECT_EQ(core->dxeServices()->GetMemorySpaceDescriptor(uint64_t(1) << 39, &flash), EFI_NOT_FOUND);
  EXPECT_EQ(core->dxeServices()->GetMemorySpaceDescriptor(0, nullptr), EFI_INVALID_PARAMETER);
}

TEST(GcdMemoryMap, MainMemoryAboveTheHoleIsRemappedAbove4GiB) {
  // Of the 6 GiB, 3.5 GiB fit below 0xE0000000. The other 2.5 GiB (0xA0000000 bytes) reappear from
  // 4 GiB upwards.
  const sim::GcdMemoryMap map = sim::BoardGcdMap(uint64_t(6) << 30);
  uint64_t next = 0;
  for (const auto& d : map.descriptors()) {
    // Each descriptor has to begin exactly where the one before it ended.
    EXPECT_EQ(d.BaseAddress, next) << "sorted, without gaps or overlaps";
    next = d.BaseAddress + d.Length;
  }
  // Together with the loop this shows that the whole address space is covered.
  EXPECT_EQ(next, sim::GcdMemoryMap::kAddressLimit);
  EXPECT_EQ(map.find(0)->Length, 0xE0000000u);
  const auto* high = map.find(0x100000000);
  EXPECT_EQ(high->GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(high->Length, (uint64_t(6) << 30) - 0xE0000000);
}

TEST_F(DxeCoreTest, SetMemorySpaceAttributesSplitsDescriptorsAtTheRangesEnds) {
  start();
  EFI_DXE_SERVICES* ds = core->dxeServices();
  const size_t before = core->gcd().descriptors().size();
  // 0xFFA00000 + 0x600000 is 4 GiB, so the range matches the flash descriptor exactly.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFFA00000, 0x600000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(core->gcd().descriptors().size(), before) << "the whole descriptor: no split";

  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFFB00000, 0x100000, EFI_MEMORY_WP | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  // A range in the middle leaves a piece on either side: one descriptor becomes three, which adds
  // two.
  ASSERT_EQ(core->gcd().descriptors().size(), before + 2);
  struct Piece {
    uint64_t base, length, attributes;
  };
  for (const Piece& p : {Piece{0xFFA00000, 0x100000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME},
                         Piece{0xFFB00000, 0x100000, EFI_MEMORY_WP | EFI_MEMORY_RUNTIME},
                         Piece{0xFFC00000, 0x400000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME}}) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    // Asks for an address inside the piece rather than at its start, so the base that comes back
    // must be that of the split.
    ASSERT_EQ(ds->GetMemorySpaceDescriptor(p.base + 0x1000, &d), EFI_SUCCESS);
    EXPECT_EQ(d.BaseAddress, p.base);
    EXPECT_EQ(d.Length, p.length);
    EXPECT_EQ(d.Attributes, p.attributes);
    EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeMemoryMappedIo);
  }
  // A range over two descriptors whose capabilities both allow it.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(0xFDFFF000, 0x2000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  // The range takes the last page below 0xFE000000 and the first page above it. Each of the two
  // descriptors splits once, which adds two more, and the equal neighbours are not merged.
  EXPECT_EQ(core->gcd().descriptors().size(), before + 4);
}

TEST_F(DxeCoreTest, SetMemorySpaceAttributesRefusesAndChangesNothing) {
  start();
  struct Case {
    const char* what;
    uint64_t base, length, attributes;
    EFI_STATUS expected;
  };
  // The write-protect row starts at 0xFF9FF000, one page below the flash. The flash page alone
  // would allow it, but a single unsuitable descriptor makes the whole range fail.
  const Case cases[] = {
      {"an empty range", 0xFFA00000, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"off page boundaries", 0xFFA00800, 0x1000, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
      {"beyond the address space", (uint64_t(1) << 39) - 0x1000, 0x2000, 0, EFI_UNSUPPORTED},
      {"write-back on PCI configuration space", 0xE0000000, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
      {"write-protect over non-existent memory and flash", 0xFFFFF000 - 0x600000, 0x2000, EFI_MEMORY_WP,
       EFI_UNSUPPORTED},
      {"anything on non-existent memory", 0x80000000, 0x1000, EFI_MEMORY_UC, EFI_UNSUPPORTED},
  };
  // A copy, not a reference, since the live map could change under the comparison.
  const auto descriptorsBefore = core->gcd().descriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(core->dxeServices()->SetMemorySpaceAttributes(c.base, c.length, c.attributes), c.expected);
    // The sizes have to match before the two lists can be compared by index.
    ASSERT_EQ(core->gcd().descriptors().size(), descriptorsBefore.size());
    for (size_t i = 0; i < descriptorsBefore.size(); ++i) {
      EXPECT_EQ(core->gcd().descriptors()[i].Attributes, descriptorsBefore[i].Attributes);
    }
  }
  // Refused calls are recorded too, one for each row.
  EXPECT_EQ(core->callsTo("SetMemorySpaceAttributes"), static_cast<int>(std::size(cases)));
}

// ---- Faults ----

TEST_F(DxeCoreTest, EachFaultReachesTheCaller) {
  using Call = std::function<EFI_STATUS(DxeCoreTest&)>;
  struct Case {
    const char* what;
    // A pointer to member lets one loop switch any of the flags on and off.
    bool sim::DxeFaults::*fault;
    // Takes the fixture as a parameter, so the rows need no captures to reach the services.
    Call call;
    EFI_STATUS expected;
  };
  // Static, so the lambdas can use both without a capture. The event registered for the widget
  // protocol also stays open, and a later row that installs this protocol runs its notify with
  // this probe.
  static Probe probe{"p", {}};
  static int widget = 0;
  const Case cases[] = {
      {"CreateEvent", &sim::DxeFaults::createEventFails,
       [](DxeCoreTest& t) {
         EFI_EVENT e = nullptr;
         return t.bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &ProbeNotify, &probe, &e);
       },
       EFI_OUT_OF_RESOURCES},
      {"CreateEventEx", &sim::DxeFaults::createEventExFails,
       [](DxeCoreTest& t) {
         EFI_EVENT e = nullptr;
         return t.bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, &ProbeNotify, &probe,
                                    &EFI_EVENT_GROUP_EXIT_BOOT_SERVICES, &e);
       },
       EFI_OUT_OF_RESOURCES},
      {"RegisterProtocolNotify", &sim::DxeFaults::registerProtocolNotifyFails,
       [](DxeCoreTest& t) {
         void* registration = nullptr;
         // The event is created first, by another service. This works because only one fault is on
         // at a time.
         return t.bs->RegisterProtocolNotify(&kWidgetGuid, t.event(&probe), &registration);
       },
       EFI_OUT_OF_RESOURCES},
      {"SignalEvent", &sim::DxeFaults::signalEventFails,
       [](DxeCoreTest& t) { return t.bs->SignalEvent(t.event(&probe)); }, EFI_INVALID_PARAMETER},
      {"CloseEvent", &sim::DxeFaults::closeEventFails, [](DxeCoreTest& t) { return t.bs->CloseEvent(t.event(&probe)); },
       EFI_INVALID_PARAMETER},
      {"AllocatePool", &sim::DxeFaults::allocatePoolFails,
       [](DxeCoreTest& t) {
         void* buffer = nullptr;
         return t.bs->AllocatePool(EfiBootServicesData, 8, &buffer);
       },
       EFI_OUT_OF_RESOURCES},
      {"InstallConfigurationTable", &sim::DxeFaults::installConfigurationTableFails,
       [](DxeCoreTest& t) { return t.bs->InstallConfigurationTable(&kWidgetGuid, &widget); }, EFI_OUT_OF_RESOURCES},
      {"InstallProtocolInterface", &sim::DxeFaults::installProtocolInterfaceFails,
       [](DxeCoreTest& t) {
         // A fresh null handle on each call, so the second installation is not refused as a
         // duplicate.
         EFI_HANDLE handle = nullptr;
         return t.bs->InstallProtocolInterface(&handle, &kWidgetGuid, EFI_NATIVE_INTERFACE, &widget);
       },
       EFI_OUT_OF_RESOURCES},
      {"HandleProtocol", &sim::DxeFaults::handleProtocolFails,
       [](DxeCoreTest& t) {
         void* interface = nullptr;
         return t.bs->HandleProtocol(t.core->imageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
       },
       EFI_INVALID_PARAMETER},
      {"InSmm", &sim::DxeFaults::inSmmFails,
       [](DxeCoreTest& t) {
         auto* base2 = static_cast<EFI_SMM_BASE2_PROTOCOL*>(t.locate(EFI_SMM_BASE2_PROTOCOL_GUID));
         BOOLEAN inSmm = FALSE;
         return base2->InSmm(base2, &inSmm);
       },
       EFI_INVALID_PARAMETER},
      {"RegisterPointer", &sim::DxeFaults::registerPointerFails,
       [](DxeCoreTest& t) {
         // The core keeps the address after the lambda has returned, so the variable must not be
         // on its stack.
         static void* variable = nullptr;
         auto* conversion = static_cast<POINTER_CONVERSION_PROTOCOL*>(t.locate(POINTER_CONVERSION_PROTOCOL_GUID));
         return conversion->RegisterPointer(&variable);
       },
       EFI_OUT_OF_RESOURCES},
      {"GetMemorySpaceDescriptor", &sim::DxeFaults::getMemorySpaceDescriptorFails,
       [](DxeCoreTest& t) {
         EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
         return t.core->dxeServices()->GetMemorySpaceDescriptor(sim::kGcdFlashBase, &d);
       },
       EFI_NOT_FOUND},
      {"SetMemorySpaceAttributes", &sim::DxeFaults::setMemorySpaceAttributesFails,
       [](DxeCoreTest& t) {
         // Covers exactly the flash descriptor and asks for attributes it supports, so only the
         // fault can make it fail.
         return t.core->dxeServices()->SetMemorySpaceAttributes(sim::kGcdFlashBase, 0x600000,
                                                                EFI_MEMORY_UC | EFI_MEMORY_RUNTIME);
       },
       EFI_ACCESS_DENIED},
  };
  // One core serves all the rows, so each flag has to be cleared again before the next row.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Shows first that the arguments are valid. The failure after it can then only come from the
    // fault.
    EXPECT_EQ(c.call(*this), EFI_SUCCESS) << "works without the fault";
    // Set on the running core: the faults are looked up at each call, not just at the start.
    core->config().faults.*c.fault = true;
    EXPECT_EQ(c.call(*this), c.expected);
    core->config().faults.*c.fault = false;
  }
  // An injected failure is not the caller's mistake, so it must not show up as misuse.
  EXPECT_TRUE(core->defects().empty());
}

TEST_F(DxeCoreTest, SignalAndCloseFaultsLeaveTheEventAsItWas) {
  start();
  Probe probe{"p", {}};
  EFI_EVENT e = event(&probe);
  core->config().faults.signalEventFails = true;
  core->config().faults.closeEventFails = true;
  // The statuses are covered by the table of faults above. Here only the effect on the event
  // counts.
  bs->SignalEvent(e);
  bs->CloseEvent(e);
  EXPECT_TRUE(gRan.empty());
  // The failed close has left the event open.
  EXPECT_EQ(core->openEvents(), 1u);
  // Clears both faults in one go.
  core->config().faults = {};
  EXPECT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  // The start and end of one run: the failed signal left nothing behind that would run as well.
  EXPECT_EQ(gRan.size(), 2u);
}

TEST_F(DxeCoreTest, MissingProtocolsAreNotFound) {
  struct Case {
    const char* what;
    std::function<void(sim::DxeConfig&)> configure;
    const EFI_GUID* guid;
  };
  const Case cases[] = {
      {"SMM Base2", [](sim::DxeConfig& c) { c.faults.smmBase2Missing = true; }, &EFI_SMM_BASE2_PROTOCOL_GUID},
      {"pointer conversion", [](sim::DxeConfig& c) { c.pointerConversionAtStart = false; },
       &POINTER_CONVERSION_PROTOCOL_GUID},
      {"variable arch", [](sim::DxeConfig& c) { c.variableArchAtStart = false; }, &EFI_VARIABLE_ARCH_PROTOCOL_GUID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A default core first, to show that it is the row's setting that takes the protocol away.
    start();
    // Only the status is checked, since the variable protocol is present with a null interface.
    locate(*c.guid, EFI_SUCCESS);
    sim::DxeConfig config;
    c.configure(config);
    start(config);
    EXPECT_EQ(locate(*c.guid, EFI_NOT_FOUND), nullptr);
  }
  sim::DxeConfig config;
  // The image handle still exists and only its protocol is missing, hence "unsupported" rather
  // than "invalid parameter".
  config.faults.loadedImageMissing = true;
  start(config);
  void* interface = nullptr;
  EXPECT_EQ(bs->HandleProtocol(core->imageHandle(), &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface), EFI_UNSUPPORTED);
}

// ---- Record ----

TEST_F(DxeCoreTest, TheRecordShowsCallsAndNotifiesInTimeOrder) {
  start();
  Probe probe{"p", {}};
  EFI_EVENT e = event(&probe, TPL_NOTIFY);
  // Moves the clock off zero, so a time that was never filled in would be noticed.
  board.clock().advance(1000);
  bs->SignalEvent(e);
  const auto& calls = core->calls();
  ASSERT_GE(calls.size(), 3u);
  // The notify runs inside SignalEvent, but the call is recorded on entry and so comes just before
  // it.
  const auto& signal = calls[calls.size() - 2];
  const auto& notify = calls.back();
  EXPECT_EQ(signal.service, "SignalEvent");
  EXPECT_FALSE(signal.byCore);
  EXPECT_EQ(notify.service, "notify");
  // Marks entries made by the core itself, as opposed to calls that a driver makes through the
  // tables.
  EXPECT_TRUE(notify.byCore);
  // Exactly 1000: neither the service call nor the notify moves the virtual clock.
  EXPECT_EQ(notify.time, 1000u);
  // The text names the level, the event and the cause, so a notify can be traced back to the call
  // that led to it.
  EXPECT_NE(notify.detail.find("at TPL_NOTIFY for event #1, signalled by SignalEvent of event #1"), std::string::npos)
      << notify.detail;
  // Equal times are allowed, because several entries can fall on the same tick.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i - 1].time, calls[i].time);
  EXPECT_EQ(core->callsTo("CreateEventEx"), 1);
}

}  // namespace
