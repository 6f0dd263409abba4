/*
 * Builds one fixed list of named faults and puts a chosen one into a life by one of two routes:
 * WithFault rewrites the scenario's text line by line, and ApplyToBoard changes the board's
 * description. The prefix of the fault's name picks the route: "absent:" and "pcd:" faults change
 * the board and pass the text through as it is, the other prefixes change the text and leave the
 * board alone. Calling both is therefore right for any fault in the list. The list is built on
 * first use and shared by reference afterwards.
 */
#include "tools/campaign/faults.h"

#include <sstream>

#include "sim/life/dxe_environment.h"
#include "sim/life/scenario.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/scenario_file.h"

namespace campaign {

namespace {

// The SMM services BoardSmm cannot do without, and the code it halts with.
std::optional<uint8_t> SmmHaltCode(const std::string& fault) {
  static const std::pair<const char*, uint8_t> kHalts[] = {
      {"base2-missing", 0xF1},         {"get-smst-fails", 0xF5},         {"variable-missing", 0xF5},
      {"gpi-dispatch-missing", 0xF7},  {"sx-dispatch-missing", 0xF8},    {"sw-dispatch-missing", 0xF9},
      {"power-button-dispatch-missing", 0xFA}, {"sx-register-fails", 0xFC}, {"power-button-register-fails", 0xFE},
  };
  for (const auto& [name, code] : kHalts) {
    if (fault == name) return code;
  }
  // No entry means no halt is expected: the firmware must carry on with this SMM fault.
  return std::nullopt;
}

std::vector<Fault> Catalogue() {
  std::vector<Fault> faults = {{"none", "", std::nullopt}};
  for (const auto& [device, kind] : {std::pair{"pit", sim::FaultyDevice::Pit}, std::pair{"i2c", sim::FaultyDevice::I2c},
                                     std::pair{"ec", sim::FaultyDevice::Ec}}) {
    for (const std::string& f : sim::DeviceFaultNames(kind)) {
      // The head of the list already is the fault-free life, so a device's own "none" would repeat
      // it.
      if (f != "none") faults.push_back({std::string("device:") + device + ":" + f, "board", std::nullopt});
    }
  }
  for (const std::string& d : boardsim::AbsentDeviceNames()) faults.push_back({"absent:" + d, "board", std::nullopt});
  faults.push_back({"pei:get-boot-mode-fails", "pei", std::nullopt});
  for (const std::string& f : boardsim::SmmFaultNames()) faults.push_back({"smm:" + f, "smm-start", SmmHaltCode(f)});
  for (const std::string& f : sim::DxeFaultNames()) faults.push_back({"dxe:" + f, "dxe", std::nullopt});
  for (const char* f : {"flash-protocol-absent", "token-pcd-absent", "pcd-absent"}) {
    faults.push_back({std::string("dxe:") + f, "dxe", std::nullopt});
  }
  for (const std::string& f : sim::HobListFormNames()) faults.push_back({"hob:" + f, "dxe", std::nullopt});
  for (const char* f : {"hang", "garbage", "no-part-table"}) faults.push_back({std::string("pcd:") + f, "board", std::nullopt});
  return faults;
}

// "a b # c" -> "a b", " # c"
std::pair<std::string, std::string> SplitComment(const std::string& line) {
  const size_t hash = line.find('#');
  std::string body = line.substr(0, hash);
  const std::string comment = hash == std::string::npos ? "" : " " + line.substr(hash);
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.pop_back();
  return {body, comment};
}

// Empty for a blank line or one holding just a comment, which lets WithFault pass over such lines.
std::string FirstWord(const std::string& body) {
  std::istringstream words(body);
  std::string first;
  words >> first;
  return first;
}

}  // namespace

const std::vector<Fault>& AllFaults() {
  // Built once and kept until the program ends, so the pointers FindFault hands out stay valid.
  static const std::vector<Fault> faults = Catalogue();
  return faults;
}

const Fault* FindFault(const std::string& name) {
  for (const Fault& f : AllFaults()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::optional<std::string> WithFault(const std::string& scenarioText, const Fault& fault) {
  if (fault.name == "none" || fault.name.starts_with("absent:") || fault.name.starts_with("pcd:")) return scenarioText;
  // The split is at the first colon, so "device:ec:x" gives where "device" and what "ec:x", which
  // deviceFault splits again into "device-fault ec x".
  const size_t colon = fault.name.find(':');
  const std::string where = fault.name.substr(0, colon);
  const std::string what = fault.name.substr(colon + 1);
  std::istringstream in(scenarioText);
  std::string out;
  std::string line;
  bool struck = false;
  // A device fault holds from the start of the life: right after the board step (or before the first step).
  const auto deviceFault = [&] {
    const size_t at = what.find(':');
    return "device-fault " + what.substr(0, at) + " " + what.substr(at + 1) + "\n";
  };
  while (std::getline(in, line)) {
    const auto [body, comment] = SplitComment(line);
    const std::string verb = FirstWord(body);
    // The first line with a step settles the place; `struck` keeps later steps from adding the
    // fault again.
    if (where == "device" && !struck && !verb.empty()) {
      if (verb == "board") {
        out += line + "\n" + deviceFault();
        struck = true;
        continue;
      }
      // No `continue` here: the step itself is still copied by the last branch below.
      out += deviceFault();
      struck = true;
    }
    // A boot step that already has the option is copied unchanged and does not count as struck, so
    // a scenario with no other boot step yields nullopt.
    if (where == "pei" && verb == "boot" && body.find("get-boot-mode-fails") == std::string::npos) {
      out += body + " get-boot-mode-fails" + comment + "\n";
      struck = true;
    } else if (where == "smm" && verb == "smm-start") {
      out += body + " " + what + comment + "\n";
      struck = true;
    } else if ((where == "dxe" || where == "hob") && verb == "dxe") {
      out += body + (where == "hob" ? " hob-list " : " ") + what + comment + "\n";
      struck = true;
    } else {
      out += line + "\n";
    }
  }
  if (!struck) return std::nullopt;
  return out;
}

void ApplyToBoard(const Fault& fault, sim::BoardSetup& board) {
  if (fault.name.starts_with("absent:")) {
    // 7 is the length of "absent:". A device name that is not known leaves the board unchanged.
    if (const auto kind = boardsim::DeviceKindNamed(fault.name.substr(7))) board.config.absent.insert(*kind);
  } else if (fault.name == "pcd:hang") {
    board.pcdUndefinedAnswer = sim::PcdUndefinedAnswer::Hang;
  } else if (fault.name == "pcd:garbage") {
    board.pcdUndefinedAnswer = sim::PcdUndefinedAnswer::Garbage;
  } else if (fault.name == "pcd:no-part-table") {
    board.flashPartTable = false;
  }
}

}  // namespace campaign
