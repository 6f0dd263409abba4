/*
 * Runs the BoardSmm entry point inside a simulated SMM core and records what the module registers
 * and which callbacks it reaches. Constructing an `SmmRig` builds the board and core, zeroes the
 * module's globals and hooks three dispatchers; that has to happen before `start()`, or
 * registrations would go unseen. The records and the module's globals are shared by the whole
 * process, so only one rig may be live at a time. The remaining helpers plant CMOS, EC and memory
 * contents, raise SMIs and build expected access sequences.
 */
#include "tests/smm/smm_test_support.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/ec/ec.h"
#include "platform/ec/ec_mailbox.h"
#include "platform/efi/efi_guids.h"

namespace smm_testing {

using namespace expect;

std::vector<CallbackCall> callbackCalls;
std::vector<RegisterCall> registerCalls;

namespace {

// Stands in for a dispatcher's Register: forwards to the core's own and records the call.
template <typename Protocol, typename Context>
struct RegisterSpy {
  // Static per template instantiation, so each protocol type keeps its own saved pointer and the
  // plain-function `Register` can find it without a capture.
  static inline decltype(Protocol::Register) original = nullptr;
  static inline const char* dispatcher = "";

  static efi::EFI_STATUS EFIAPI Register(const Protocol* This, efi::EFI_MM_HANDLER_ENTRY_POINT handler,
                                         const Context* context, efi::EFI_HANDLE* handle) {
    // Forwarding comes first so that the record holds the status the module receives. Only the
    // context pointer is kept, so it is readable only while the registrant's context lives.
    const efi::EFI_STATUS status = original(This, handler, context, handle);
    registerCalls.push_back({dispatcher, handler, context, status});
    return status;
  }

  static void Install(efi::EFI_MM_SYSTEM_TABLE* smst, const efi::EFI_GUID& guid, const char* name) {
    efi::VOID* interface = nullptr;
    if (efi::EFI_ERROR(smst->MmLocateProtocol(&guid, nullptr, &interface))) return;  // a dispatcher left out
    auto* protocol = static_cast<Protocol*>(interface);
    // Saved before the overwrite; installing twice on one protocol object would save the spy
    // itself and recurse without end.
    original = protocol->Register;
    dispatcher = name;
    protocol->Register = &Register;
  }
};

}  // namespace

std::vector<RegisterCall> RegisterCallsTo(const std::string& dispatcher) {
  std::vector<RegisterCall> calls;
  std::copy_if(registerCalls.begin(), registerCalls.end(), std::back_inserter(calls),
               [&](const RegisterCall& call) { return call.dispatcher == dispatcher; });
  return calls;
}

void PrintTo(const CallbackCall& call, std::ostream* os) {
  *os << fmt::format("{}{}({:#x}, {:#x})", call.kind, call.id, call.first, call.second);
}

void ResetBoardSmm() {
  using namespace board_smm;
  imageHandle = nullptr;
  systemTable = nullptr;
  bootServices = nullptr;
  runtimeServices = nullptr;
  smmBase2 = nullptr;
  smst = nullptr;
  smmVariable = nullptr;
  smramMap = {0, nullptr, efi::FALSE};

  std::fill(std::begin(gpiNumbers), std::end(gpiNumbers), efi::EFI_SMM_GPI_REGISTER_CONTEXT{0});
  for (auto& row : gpiCallbacks) std::fill(std::begin(row), std::end(row), nullptr);
  std::fill(std::begin(swValues), std::end(swValues), 0);
  for (auto& row : swCallbacks) std::fill(std::begin(row), std::end(row), nullptr);
  for (auto& row : sxCallbacks) std::fill(std::begin(row), std::end(row), nullptr);
  std::fill(std::begin(powerButtonCallbacks), std::end(powerButtonCallbacks), nullptr);
  gpiDispatch = nullptr;
  sxDispatch = nullptr;
  swDispatch = nullptr;
  powerButtonDispatch = nullptr;

  sharedAreaAddress = 0;
  ecSmiGuardActive = 0;
  ecSmiExtraGuard = {};
  // Set to a named constant rather than zero, so a limit changed during one test does not reach
  // the next.
  ecWaitPollLimit = EC_WAIT_POLL_LIMIT;
  callbackCalls.clear();
  registerCalls.clear();
}

sim::BoardConfig InstantEcBoard() {
  sim::BoardConfig config;
  // With no latency each successful EC wait ends on its first poll, which gives access sequences a
  // fixed length.
  config.ecLatencyNs = 0;
  return config;
}

SmmRig::SmmRig(sim::SmmConfig smm, const sim::BoardConfig& board)
    : board_(board, "BoardSmm"), core_(*board_, std::move(smm)) {
  ResetBoardSmm();
  RegisterSpy<efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL, efi::EFI_SMM_GPI_REGISTER_CONTEXT>::Install(
      core_.smst(), efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID, "gpi");
  RegisterSpy<efi::EFI_SMM_SX_DISPATCH2_PROTOCOL, efi::EFI_SMM_SX_REGISTER_CONTEXT>::Install(
      core_.smst(), efi::EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, "sx");
  RegisterSpy<efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL, efi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT>::Install(
      core_.smst(), efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID, "power-button");
}

// The body runs before the members are destroyed, so the module's globals are cleared while the
// core and board still exist. It also empties both record lists.
SmmRig::~SmmRig() { ResetBoardSmm(); }

// `status_` is assigned only if the entry point returns; after an abandoned run `status()` still
// gives its earlier value, initially all ones.
sim::StackRun SmmRig::start() {
  sim::ModuleStack stack;
  sim::StackRun run{};
  core_.runInSmm(
      [&] { run = stack.run([&] { status_ = BoardSmmModuleEntry(core_.imageHandle(), core_.systemTable()); }); });
  return run;
}

sim::RamDevice& SmmRig::mapRam(uint64_t first, uint64_t last, std::optional<uint8_t> fill) {
  rams_.push_back(std::make_unique<sim::RamDevice>());
  sim::RamDevice& ram = *rams_.back();
  if (fill) {
    // The end test follows the write because `last` is inclusive: a `last` of the highest 64-bit
    // address would make a `<=` loop endless.
    for (uint64_t address = first;; ++address) {
      ram.setByte(address, *fill);
      if (address == last) break;
    }
  }
  board_->bus().map(sim::Space::Memory, first, last, ram, fmt::format("ram {:#x}", first));
  return ram;
}

// For 0x12345677, bytes 0xE0 to 0xE3 become 77, 56, 34, 12.
void SmmRig::setAreaAddress(uint32_t address) {
  for (uint8_t i = 0; i < 4; ++i) board_->cmos().setByte(0xE0 + i, static_cast<uint8_t>(address >> (8 * i)));
}

void SmmRig::setEcTelemetry(uint16_t value) {
  board_->ec().setRam(0x0830, static_cast<uint8_t>(value));
  board_->ec().setRam(0x0831, static_cast<uint8_t>(value >> 8));
}

void SmmRig::raisePad70() {
  const auto pad = core_.padOfGpi(board_smm::TELEMETRY_PAD_NUMBER);
  if (!pad) throw std::logic_error("the board has no GPI 70");
  core_.raisePadEvent(*pad);
}

namespace {

// The handler is a plain function pointer, so the body reaches it through this global. Calls to
// `duringSwSmi` must not nest, since the inner one replaces and then clears it.
std::function<void()> gSwSmiBody;

efi::EFI_STATUS EFIAPI RunSwSmiBody(efi::EFI_HANDLE, const efi::VOID*, efi::VOID*, efi::UINTN*) {
  gSwSmiBody();
  return efi::EFI_SUCCESS;
}

}  // namespace

void SmmRig::duringSwSmi(uint8_t value, unsigned cpu, const std::function<void()>& body) {
  efi::VOID* interface = nullptr;
  if (efi::EFI_ERROR(core_.smst()->MmLocateProtocol(&efi::EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID, nullptr, &interface))) {
    throw std::logic_error("no SW dispatcher");
  }
  auto* sw = static_cast<efi::EFI_SMM_SW_DISPATCH2_PROTOCOL*>(interface);
  const efi::EFI_SMM_SW_REGISTER_CONTEXT context{value};
  efi::EFI_HANDLE handle = nullptr;
  if (sw->Register(sw, &RunSwSmiBody, &context, &handle) != efi::EFI_SUCCESS) throw std::logic_error("SW Register");
  gSwSmiBody = body;
  core_.raiseSwSmi(value, cpu);
  gSwSmiBody = nullptr;
  // Removing the handler lets a later call use the same value without this one still attached.
  sw->UnRegister(sw, handle);
}

// For address 0x0831 the command 0x80 carries 08 then 31. The single status read returning 0x01
// assumes an EC without latency, and the flags value 0x2 has the interrupt bit clear, so no
// re-enable is expected at the end.
std::vector<Step> EcRamReadInSmi(uint16_t address, uint8_t answer) {
  constexpr uint64_t kGuardRegister = 0xFDAE01A8;
  return Concat({
      {Cpu(sim::CpuOp::ReadFlags, 0x2), Cpu(sim::CpuOp::InterruptsOff), MemRead32(kGuardRegister, 0)},
      EcSend(0x80, {static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)}),
      {IoWrite8(0xED, 0), IoRead8(0x25D, 0x01), IoRead8(0x25C, answer)},
  });
}

std::vector<sim::Access> MemoryWrites(const std::vector<sim::Access>& log) {
  std::vector<sim::Access> writes;
  std::copy_if(log.begin(), log.end(), std::back_inserter(writes),
               [](const sim::Access& a) { return a.kind == sim::AccessKind::MemWrite; });
  return writes;
}

}  // namespace smm_testing
