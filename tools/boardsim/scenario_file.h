// The scenario format: one step per line, '#' starts a comment; the comment
// lines before the first step describe the scenario.
#pragma once

#include <string>
#include <vector>

#include "sim/life/life.h"
#include "sim/life/scenario.h"

namespace boardsim {

// Throws InputError naming the source and line of the first bad step.
sim::Scenario ParseScenario(const std::string& text, const std::string& source);

// The board the scenario's board step names; the built-in board without one
// (or with `board default`).
sim::BoardSetup ScenarioBoard(const sim::Scenario& scenario);
// What the scenario asks of the board it runs on: a pad event's GPI must exist
// in the board's PCH family. Throws InputError naming the step's line.
void CheckScenarioOnBoard(const sim::Scenario& scenario, const sim::BoardSetup& board);

// The SMM services an smm-start step can make missing or failing.
std::vector<std::string> SmmFaultNames();

}  // namespace boardsim
