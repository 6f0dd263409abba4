// Board descriptions in TOML: PCH family and device id, TSC frequency, EC
// latency and faults, absent devices, and the CMOS and EC RAM bytes present
// at power-on.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/life/life.h"

namespace boardsim {

// The LPC/eSPI bridge id a board of this family has unless its file gives one.
uint16_t DefaultPchDeviceId(sim::PchFamily family);

// The family whose PCHs carry this LPC/eSPI bridge id; nullopt for another maker's.
std::optional<sim::PchFamily> FamilyOfPchDeviceId(uint16_t id);

// The devices a board can leave off (`[devices] absent`), by name.
std::vector<std::string> AbsentDeviceNames();
std::optional<sim::DeviceKind> DeviceKindNamed(const std::string& name);

// The board used when none is given: an LP-family laptop.
sim::BoardSetup DefaultBoard();

// Throws InputError naming the file and line of the first problem.
sim::BoardSetup LoadBoardFile(const std::string& path);
sim::BoardSetup ParseBoard(const std::string& text, const std::string& source);

}  // namespace boardsim
