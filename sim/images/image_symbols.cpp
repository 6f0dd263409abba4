/*
 * Reads an image's symbols from JSON into lists of functions, data symbols and stack roots, then
 * answers lookups by address or name. Small helpers fetch each field and check its type and range,
 * and the first problem found ends the parse with an exception that says which entry it lies in.
 * Functions are sorted by start during the parse, which the address lookup relies on. Loading from
 * a file adds the path to any parse error.
 */
#include "sim/images/image_symbols.h"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sim {
namespace {

using Json = nlohmann::json;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("image symbols: " + what); }

// The reference points into `object`, so the parsed document must outlive it. `where` serves the
// error text alone.
const Json& Field(const Json& object, const char* key, const std::string& where) {
  const auto found = object.find(key);
  if (found == object.end()) Fail(fmt::format("{} has no \"{}\"", where, key));
  return *found;
}

std::string Text(const Json& object, const char* key, const std::string& where) {
  const Json& value = Field(object, key, where);
  if (!value.is_string()) Fail(fmt::format("\"{}\" of {} is not a string", key, where));
  return value.get<std::string>();
}

uint64_t Number(const Json& object, const char* key, const std::string& where, uint64_t limit) {
  const Json& value = Field(object, key, where);
  // Accepts a signed integer as well when it is not negative; -1 and 4096.0 are both refused.
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<int64_t>() >= 0)) {
    Fail(fmt::format("\"{}\" of {} is not a whole number of at least 0", key, where));
  }
  const uint64_t number = value.get<uint64_t>();
  if (number > limit) Fail(fmt::format("\"{}\" of {} is too large: {}", key, where, number));
  return number;
}

// The limit keeps the narrowing cast from losing bits.
uint32_t Rva(const Json& object, const char* key, const std::string& where) {
  return static_cast<uint32_t>(Number(object, key, where, std::numeric_limits<uint32_t>::max()));
}

const Json& List(const Json& document, const char* key) {
  const Json& value = Field(document, key, "the file");
  if (!value.is_array()) Fail(fmt::format("\"{}\" is not a list", key));
  return value;
}

}  // namespace

ImageSymbols ImageSymbols::Parse(std::string_view text) {
  Json document;
  try {
    document = Json::parse(text);
  } catch (const Json::exception& error) {
    // JSON exceptions do not derive from std::runtime_error, so they are converted here; otherwise
    // they would slip past the handler in Load that adds the path.
    Fail(error.what());
  }
  if (!document.is_object()) Fail("the file is not a JSON object");
  ImageSymbols symbols;
  symbols.image_ = Text(document, "image", "the file");
  const std::string machine = Text(document, "machine", "the file");
  if (machine != "x64" && machine != "ia32") Fail(fmt::format("unknown machine \"{}\"", machine));
  symbols.is64_ = machine == "x64";
  // The machine must be known first, since it sets the limit: 0x100000000 is accepted for x64 and
  // refused for ia32.
  symbols.preferredBase_ = Number(document, "preferred_base", "the file",
                                  symbols.is64_ ? std::numeric_limits<uint64_t>::max() : UINT32_MAX);
  for (const Json& entry : List(document, "functions")) {
    // The count so far is the entry's zero-based index in the file, as the entry is appended after
    // its checks.
    const std::string where = fmt::format("function {}", symbols.functions_.size());
    ImageFunction function{Rva(entry, "rva", where), Rva(entry, "end", where), Text(entry, "name", where)};
    // An end equal to the start is accepted; such an empty function is never returned by
    // functionAt().
    if (function.end < function.rva) Fail(fmt::format("{} ({}) ends before it starts", where, function.name));
    symbols.functions_.push_back(std::move(function));
  }
  // functionAt() searches by start; a file out of order would lose functions.
  std::stable_sort(symbols.functions_.begin(), symbols.functions_.end(),
                   [](const ImageFunction& a, const ImageFunction& b) { return a.rva < b.rva; });
  for (const Json& entry : List(document, "data")) {
    const std::string where = fmt::format("data symbol {}", symbols.data_.size());
    symbols.data_.push_back({Rva(entry, "rva", where), Text(entry, "name", where), Text(entry, "symbol", where)});
  }
  for (const Json& entry : List(document, "roots")) {
    const std::string where = fmt::format("root {}", symbols.roots_.size());
    symbols.roots_.push_back({Text(entry, "name", where), Rva(entry, "rva", where), Rva(entry, "bytes", where)});
  }
  return symbols;
}

ImageSymbols ImageSymbols::Load(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(fmt::format("cannot open {}", path.string()));
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) Fail(fmt::format("cannot read {}", path.string()));
  try {
    return Parse(text);
  } catch (const std::runtime_error& error) {
    throw std::runtime_error(fmt::format("{}: {}", path.string(), error.what()));
  }
}

const ImageFunction* ImageSymbols::functionAt(uint32_t rva) const {
  // Finds the first function starting after `rva`; the one before it is the sole candidate. With
  // functions at [0x1000, 0x1040) and [0x1080, 0x10A0), 0x1080 gives the second, while 0x1050
  // picks the first and fails its end check, as it lies in the gap.
  auto after = std::upper_bound(functions_.begin(), functions_.end(), rva,
                                [](uint32_t value, const ImageFunction& function) { return value < function.rva; });
  if (after == functions_.begin()) return nullptr;
  const ImageFunction& candidate = *std::prev(after);
  return rva < candidate.end ? &candidate : nullptr;
}

std::optional<uint32_t> ImageSymbols::functionRva(std::string_view name) const {
  // When several functions share a name, the one with the lowest RVA wins, because the list is
  // sorted.
  for (const ImageFunction& function : functions_) {
    if (function.name == name) return function.rva;
  }
  return std::nullopt;
}

std::optional<uint32_t> ImageSymbols::dataRva(std::string_view name) const {
  // Data symbols keep the file's order, so the first entry matching under either spelling wins.
  for (const ImageDataSymbol& symbol : data_) {
    if (symbol.name == name || symbol.symbol == name) return symbol.rva;
  }
  return std::nullopt;
}

}  // namespace sim
