// Every fault the simulated board and its cores offer, as one catalogue: each
// knows how to put itself into a life (a step added, a step's options, the
// board's description) and what the firmware is meant to do about it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/life/life.h"

namespace campaign {

struct Fault {
  // "none", or "<where>:<name>": device:<device>:<fault>, absent:<device>,
  // pei:<fault>, smm:<fault>, dxe:<fault>, hob:<form>, pcd:<answer or layout>.
  std::string name;
  // The phase it strikes ("board" when it is the board itself).
  std::string phase;
  // The post code the firmware halts with when the fault strikes; none: it must carry on.
  std::optional<uint8_t> haltCode;
};

// The whole catalogue, "none" first, in a fixed order.
const std::vector<Fault>& AllFaults();
const Fault* FindFault(const std::string& name);

// The scenario's text with the fault in it: nullopt when the scenario has
// no step the fault could strike (its life would be the fault-free one).
std::optional<std::string> WithFault(const std::string& scenarioText, const Fault& fault);
// The board with the fault in it (board-level faults; others leave it as it is).
void ApplyToBoard(const Fault& fault, sim::BoardSetup& board);

}  // namespace campaign
