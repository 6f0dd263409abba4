// What BoardDxe's flash support did in one DXE entry, put together for the
// account: the SPI controller layer's result, each candidate of the flash
// part walk with what it asked of the hardware, and the part identified.
// Built from the core's service records (the part table's reads, the SPI
// flash protocol's reads), the accesses to the flash window and the module's
// flash state after its constructors.
#pragma once

#include <span>
#include <vector>

#include "sim/cores/dxe_core.h"
#include "sim/cores/flash_part_table.h"
#include "sim/life/events.h"

namespace sim {

struct FlashAccountInput {
  const DxeFlashView& view;
  std::span<const DxeServiceCall> calls;  // the core's records of the entry
  std::span<const Access> accesses;       // the board's log during the entry
  const PcdDatabase& pcd;
  const std::vector<FlashPartEntry>& table;  // for the parts' names
  uint64_t spiFlashSize;                     // the descriptor's total, 0 without a controller
  uint32_t rememberedBefore;
  uint64_t end;  // when the entry point returned
};

// An account event and where it belongs among the core's records: before
// the record with this index (the records' count: after the last).
struct PlacedEvent {
  size_t beforeCall;
  Event event;
};

// The events in order.
std::vector<PlacedEvent> FlashAccount(const FlashAccountInput& input);

}  // namespace sim
