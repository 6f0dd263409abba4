// The DXE environment a dxe step asks for, as the simulated DXE core's
// configuration, and the names of the core's faults a scenario may use.
#pragma once

#include <string>
#include <vector>

#include "sim/cores/dxe_core.h"
#include "sim/life/scenario.h"

namespace sim {

DxeConfig DxeEnvironment(const DxeStartStep& step, uint64_t dramSize);
// Every fault name a dxe step accepts, in the order docs/boardsim.md lists them.
std::vector<std::string> DxeFaultNames();
// The malformed HOB lists a dxe step can hand BoardDxe (`hob-list <form>`).
std::vector<std::string> HobListFormNames();
bool IsHobListForm(const std::string& name);

}  // namespace sim
