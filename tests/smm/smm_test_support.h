// What the BoardSmm tests share: a board with the simulated SMM environment
// and the module's globals brought back to their load values, recording
// callbacks for the hub, and the access sequences of the CMOS and EC protocols.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/cores/smm_core.h"
#include "sim/module_stack.h"
#include "smm/board_smm.h"
#include "smm/smi_hub.h"
#include "smm/telemetry_pad.h"
#include "tests/support/access_expect.h"
#include "tests/support/board_fixture.h"
#include "tests/support/protocol_sequences.h"

namespace smm_testing {

// The module's globals as they are in a freshly loaded image (all zero).
void ResetBoardSmm();

sim::BoardConfig InstantEcBoard();

// Every Register call the module made on the GPI, Sx and power-button
// dispatchers, refused ones included, in order.
struct RegisterCall {
  std::string dispatcher;  // "gpi", "sx", "power-button"
  efi::EFI_MM_HANDLER_ENTRY_POINT handler;
  const void* context;
  efi::EFI_STATUS status;
};
extern std::vector<RegisterCall> registerCalls;
std::vector<RegisterCall> RegisterCallsTo(const std::string& dispatcher);

// One board, one SMM environment, and the module's globals reset. Start()
// runs the module entry point inside SMM, as the firmware core does, on a
// module stack of its own, so that a halt abandons the run instead of
// spinning for ever.
class SmmRig {
 public:
  explicit SmmRig(sim::SmmConfig smm = {}, const sim::BoardConfig& board = InstantEcBoard());
  ~SmmRig();

  sim::StackRun start();
  efi::EFI_STATUS status() const { return status_; }

  // Plain memory on the bus over [first, last], every byte set to fill.
  sim::RamDevice& mapRam(uint64_t first, uint64_t last, std::optional<uint8_t> fill = std::nullopt);
  // CMOS 0xE0..0xE3, little endian.
  void setAreaAddress(uint32_t address);
  void setEcTelemetry(uint16_t value);
  // An event of the pad behind GPI 70; its SMI follows when the pad's SMI is enabled.
  void raisePad70();
  // Runs `body` inside the SMI that processor `cpu` raises by writing `value`
  // to the SW SMI port, as another driver's SW handler would run.
  void duringSwSmi(uint8_t value, unsigned cpu, const std::function<void()>& body);

  sim::Board& operator*() { return *board_; }
  sim::Board* operator->() { return &*board_; }
  testing_support::AttachedBoard& board() { return board_; }
  sim::SmmCore& core() { return core_; }

 private:
  std::vector<std::unique_ptr<sim::RamDevice>> rams_;  // outlives the bus that points at it
  testing_support::AttachedBoard board_;
  sim::SmmCore core_;
  efi::EFI_STATUS status_ = ~efi::EFI_STATUS{0};
};

// Calls the hub made to the recording callbacks, in order.
struct CallbackCall {
  char kind;  // 'g' GPI, 's' SW, 'x' sleep type, 'p' power button
  int id;     // which recorder
  uint64_t first;
  uint64_t second;
  bool operator==(const CallbackCall&) const = default;
};
extern std::vector<CallbackCall> callbackCalls;
void PrintTo(const CallbackCall& call, std::ostream* os);

template <int Id>
void GpiRecorder(uint64_t gpi) {
  callbackCalls.push_back({'g', Id, gpi, 0});
}
template <int Id>
void SwRecorder(uint64_t value, uint64_t argument) {
  callbackCalls.push_back({'s', Id, value, argument});
}
template <int Id>
void SxRecorder(uint64_t sleepType) {
  callbackCalls.push_back({'x', Id, sleepType, 0});
}
template <int Id>
void PowerButtonRecorder() {
  callbackCalls.push_back({'p', Id, 0, 0});
}

// Distinct recorders, so that a test can tell every slot of a row apart.
inline constexpr size_t kRecorders = 24;
template <size_t... I>
constexpr std::array<board_smm::GpiCallback, sizeof...(I)> GpiRecorders(std::index_sequence<I...>) {
  return {&GpiRecorder<I>...};
}
template <size_t... I>
constexpr std::array<board_smm::SwCallback, sizeof...(I)> SwRecorders(std::index_sequence<I...>) {
  return {&SwRecorder<I>...};
}
template <size_t... I>
constexpr std::array<board_smm::SxCallback, sizeof...(I)> SxRecorders(std::index_sequence<I...>) {
  return {&SxRecorder<I>...};
}
template <size_t... I>
constexpr std::array<board_smm::PowerButtonCallback, sizeof...(I)> PowerButtonRecorders(std::index_sequence<I...>) {
  return {&PowerButtonRecorder<I>...};
}
inline constexpr auto kGpiRecorders = GpiRecorders(std::make_index_sequence<kRecorders>());
inline constexpr auto kSwRecorders = SwRecorders(std::make_index_sequence<kRecorders>());
inline constexpr auto kSxRecorders = SxRecorders(std::make_index_sequence<kRecorders>());
inline constexpr auto kPowerButtonRecorders = PowerButtonRecorders(std::make_index_sequence<kRecorders>());

using expect::CmosRead;
using expect::EcSend;
// A guarded EC RAM read run with interrupts off and the guard bit clear.
std::vector<expect::Step> EcRamReadInSmi(uint16_t address, uint8_t answer);

using expect::CountAccesses;
std::vector<sim::Access> MemoryWrites(const std::vector<sim::Access>& log);

}  // namespace smm_testing
