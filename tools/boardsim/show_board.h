// The resolved board as text: every value a board file can set, the ones the
// file left out marked with where they came from.
#pragma once

#include <string>

namespace boardsim {

// Throws InputError as LoadBoardFile does.
std::string ShowBoard(const std::string& text, const std::string& source);
std::string ShowDefaultBoard();

}  // namespace boardsim
