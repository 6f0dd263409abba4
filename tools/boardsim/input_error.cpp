#include "tools/boardsim/input_error.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace boardsim {

std::string ReadInputFile(const std::string& path) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) throw InputError(path, 0, "is a folder, not a file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path, 0, std::string("cannot open: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ParsedNumber ParseNumber(const std::string& text, uint64_t max) {
  int base = 10;
  size_t start = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    start = 2;
  }
  uint64_t value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + text.size();
  const auto [end, error] = std::from_chars(first, last, value, base);
  // Trailing characters make it no number: "12k" stops at the k. "0x" alone counts as decimal and
  // stops at the x.
  if (first == last || end != last) return {false, false, 0};
  if (error == std::errc::result_out_of_range) return {true, false, 0};
  if (error != std::errc()) return {false, false, 0};
  return {true, value <= max, value};
}

}  // namespace boardsim
