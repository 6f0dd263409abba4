#include "tools/boardsim/scenario_file.h"

#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "tools/boardsim/input_error.h"

namespace boardsim {

namespace {

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class LineParser {
 public:
  LineParser(const std::string& source, int line, std::vector<std::string> words)
      : source_(source), line_(line), words_(std::move(words)) {}

  sim::StepAction parse() {
    const std::string& verb = words_[0];
    if (verb == "boot") return boot();
    if (verb == "cmos") {
      expectArguments(2, "cmos <index> <value>");
      return sim::SetCmosStep{static_cast<uint8_t>(number(1, "CMOS index", 0xFF)),
                              static_cast<uint8_t>(number(2, "CMOS value", 0xFF))};
    }
    if (verb == "ec-ram") {
      expectArguments(2, "ec-ram <address> <value>");
      return sim::SetEcRamStep{static_cast<uint16_t>(number(1, "EC RAM address", 0xFFFF)),
                               static_cast<uint8_t>(number(2, "EC RAM value", 0xFF))};
    }
    fail(fmt::format("unknown step '{}' (steps: boot, cmos, ec-ram)", verb));
  }

 private:
  sim::StepAction boot() {
    if (words_.size() < 2 || words_.size() > 3) fail("usage: boot <cold|s3|s4|s5|boot mode> [get-boot-mode-fails]");
    sim::BootStep step{};
    const std::string& mode = words_[1];
    if (mode == "cold")
      step.bootMode = 0x00;
    else if (mode == "s3")
      step.bootMode = 0x11;
    else if (mode == "s4")
      step.bootMode = 0x05;
    else if (mode == "s5")
      step.bootMode = 0x06;
    else
      step.bootMode = static_cast<uint32_t>(number(1, "boot mode", 0xFFFFFFFF));
    if (words_.size() == 3) {
      if (words_[2] != "get-boot-mode-fails") fail(fmt::format("unknown boot option '{}'", words_[2]));
      step.getBootModeFails = true;
    }
    return step;
  }

  void expectArguments(size_t count, const char* usage) {
    if (words_.size() != count + 1) fail(fmt::format("usage: {}", usage));
  }

  uint64_t number(size_t index, const char* what, uint64_t max) {
    const ParsedNumber n = ParseNumber(words_[index], max);
    if (!n.ok) fail(fmt::format("{} '{}' is not a number", what, words_[index]));
    if (!n.inRange) fail(fmt::format("{} {} is out of range (0 to {:#x})", what, words_[index], max));
    return n.value;
  }

  [[noreturn]] void fail(const std::string& problem) { throw InputError(source_, line_, problem); }

  const std::string& source_;
  int line_;
  std::vector<std::string> words_;
};

}  // namespace

sim::Scenario ParseScenario(const std::string& text, const std::string& source) {
  sim::Scenario scenario;
  scenario.source = source;
  std::istringstream in(text);
  int lineNumber = 0;
  for (std::string line; std::getline(in, line);) {
    ++lineNumber;
    const size_t hash = line.find('#');
    if (hash != std::string::npos) {
      if (scenario.steps.empty() && line.find_first_not_of(" \t") == hash) {
        const size_t start = line.find_first_not_of(" \t#", hash);
        if (start != std::string::npos) {
          if (!scenario.description.empty()) scenario.description += ' ';
          scenario.description += line.substr(start);
        }
      }
      line.erase(hash);
    }
    std::vector<std::string> words = Words(line);
    if (words.empty()) continue;
    scenario.steps.push_back({LineParser(source, lineNumber, std::move(words)).parse(), lineNumber});
  }
  if (scenario.steps.empty()) throw InputError(source, 0, "the scenario has no steps");
  return scenario;
}

}  // namespace boardsim
