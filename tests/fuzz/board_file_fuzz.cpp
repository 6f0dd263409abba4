// The board-file parser on any text: bad input must come back as an
// InputError (any other exception or a crash is a finding). A text the
// parser takes must also be one the board view takes.
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/show_board.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "board_file property failed: %s\n", what);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  const std::string text(reinterpret_cast<const char*>(input), size);
  sim::BoardSetup board;
  try {
    board = boardsim::ParseBoard(text, "fuzz.toml");
  } catch (const boardsim::InputError& error) {
    if (std::string(error.what()).rfind("fuzz.toml", 0) != 0) Fail("an input error that does not name the file");
    return 0;
  }
  std::string shown;
  try {
    shown = boardsim::ShowBoard(text, "fuzz.toml");
  } catch (const boardsim::InputError&) {
    Fail("the board view refused a board the parser took");
  }
  if (shown.empty()) Fail("the board view is empty");
  (void)board;
  return 0;
}
