// What the BoardDxe tests share:
//  - DxeRig: BoardDxe loaded afresh (its globals as in a new image) on a board
//    with the simulated DXE core, its entry point run on a module stack;
//  - DxeBoard: a board with this binary's copy of the module code attached as
//    "BoardDxe", for driving the module's operations one by one;
//  - board set-ups and log helpers.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sim/cores/dxe_core.h"
#include "sim/module_loader.h"
#include "sim/module_stack.h"
#include "tests/support/access_expect.h"
#include "tests/support/board_fixture.h"

namespace dxe_testing {

// An EC that takes every byte at once, the default devices otherwise.
sim::BoardConfig QuickBoard();

class DxeRig {
 public:
  explicit DxeRig(sim::DxeConfig dxe = {}, const sim::BoardConfig& board = QuickBoard());
  ~DxeRig();

  // Runs BoardDxeEntryPoint with the core's image handle and system table,
  // or with `systemTable` when given.
  efi::EFI_STATUS start(efi::EFI_SYSTEM_TABLE* systemTable = nullptr);
  const sim::StackRun& run() const { return run_; }

  sim::Board& board() { return *board_; }
  sim::DxeCore& core() { return *core_; }
  sim::Board* operator->() { return board_.get(); }
  // The value of a configuration table holding a 64-bit number, if installed.
  std::optional<uint64_t> tableValue(const efi::EFI_GUID& guid) const;
  // The loaded module's own TscFrequency, as it holds it after its constructors.
  uint64_t tscFrequency() const;
  // EC RAM writes to one address, in order.
  std::vector<uint8_t> ecWritesTo(uint16_t address);

 private:
  std::unique_ptr<sim::Board> board_;
  std::unique_ptr<sim::DxeCore> core_;
  std::unique_ptr<sim::LoadedModule> module_;
  sim::StackRun run_{};
};

// The module's public globals back at their load values.
void ResetBoardDxe();

class DxeBoard : public testing_support::AttachedBoard {
 public:
  explicit DxeBoard(const sim::BoardConfig& config = QuickBoard());
};

// The accesses of a log slice with Repeat entries unrolled (processor
// operations kept), so a table can be matched however long a wait took.
std::vector<sim::Access> Unrolled(const std::vector<sim::Access>& log);
// Bus accesses of one kind to one address.
size_t CountAccesses(const std::vector<sim::Access>& log, sim::AccessKind kind, uint64_t address);

// The values written to one upper-bank CMOS byte through the ports, in
// order: data-port writes made while the index port selected that byte.
// The 19-byte feature report BoardDxe writes to the 0x04F3 pad.
inline const std::vector<uint8_t> kTouchpadSetupCommand = {0x05, 0x00, 0x3D, 0x03, 0x06, 0x00, 0x07, 0x00, 0x0D, 0x14,
                                                           0x03, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

std::vector<uint8_t> CmosDataWrites(const std::vector<sim::Access>& log, uint8_t index);
// The EC RAM writes to one address, in order.
std::vector<sim::EcRamWrite> EcRamWritesTo(sim::Board& board, uint16_t address);

}  // namespace dxe_testing
