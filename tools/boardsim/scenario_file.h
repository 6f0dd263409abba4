// The scenario format: one step per line, '#' starts a comment; the comment
// lines before the first step describe the scenario.
#pragma once

#include <string>

#include "sim/life/scenario.h"

namespace boardsim {

// Throws InputError naming the source and line of the first bad step.
sim::Scenario ParseScenario(const std::string& text, const std::string& source);

}  // namespace boardsim
