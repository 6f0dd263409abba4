// Bad input to boardsim: reported as "file:line: problem" and exit status 2.
#pragma once

#include <stdexcept>
#include <string>

namespace boardsim {

class InputError : public std::runtime_error {
 public:
  InputError(const std::string& file, int line, const std::string& problem)
      : std::runtime_error(line > 0 ? file + ":" + std::to_string(line) + ": " + problem : file + ": " + problem) {}
};

// Reads a whole file; a missing or unreadable one is an InputError.
std::string ReadInputFile(const std::string& path);

// An unsigned number in decimal or with a 0x prefix, at most `max`; nullopt
// when the text is not a number. Throws nothing.
struct ParsedNumber {
  bool ok;
  bool inRange;
  uint64_t value;
};
ParsedNumber ParseNumber(const std::string& text, uint64_t max);

}  // namespace boardsim
