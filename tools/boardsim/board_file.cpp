#include "tools/boardsim/board_file.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <set>

#include "tools/boardsim/input_error.h"

namespace boardsim {

namespace {

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Reads one table, refusing keys it does not know.
class TableReader {
 public:
  TableReader(const std::string& source, const toml::table& table, std::string name)
      : source_(source), table_(table), name_(std::move(name)) {}

  void allow(std::initializer_list<const char*> keys) {
    for (auto&& [key, node] : table_) {
      bool known = false;
      for (const char* k : keys) known = known || key.str() == k;
      if (!known) fail(node, fmt::format("unknown key '{}' in {}", key.str(), name_));
    }
  }

  std::optional<uint64_t> number(const char* key, uint64_t min, uint64_t max) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const auto value = node->value<int64_t>();
    if (!node->is_integer() || !value) fail(*node, fmt::format("{} must be a whole number", key));
    if (*value < 0 || static_cast<uint64_t>(*value) < min || static_cast<uint64_t>(*value) > max) {
      fail(*node, fmt::format("{} {:#x} is out of range ({:#x} to {:#x})", key, *value, min, max));
    }
    return static_cast<uint64_t>(*value);
  }

  std::optional<std::string> text(const char* key, std::initializer_list<const char*> choices) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const auto value = node->value<std::string>();
    if (!node->is_string() || !value) fail(*node, fmt::format("{} must be a string", key));
    for (const char* c : choices) {
      if (*value == c) return value;
    }
    std::string allowed;
    for (const char* c : choices) allowed += (allowed.empty() ? "" : ", ") + std::string(c);
    fail(*node, fmt::format("{} '{}' is not one of: {}", key, *value, allowed));
  }

  // A table whose keys are numbers (0xF6 = 0x86): byte address -> byte value.
  template <typename Address>
  std::map<Address, uint8_t> byteMap(uint64_t maxAddress, const char* what) {
    std::map<Address, uint8_t> bytes;
    for (auto&& [key, node] : table_) {
      const ParsedNumber address = ParseNumber(std::string(key.str()), maxAddress);
      if (!address.ok) fail(node, fmt::format("{} address '{}' is not a number", what, key.str()));
      if (!address.inRange) {
        fail(node, fmt::format("{} address {} is out of range (0 to {:#x})", what, key.str(), maxAddress));
      }
      const auto value = node.template value<int64_t>();
      if (!node.is_integer() || !value || *value < 0 || *value > 0xFF) {
        fail(node, fmt::format("{} byte {} must be a number from 0 to 0xff", what, key.str()));
      }
      bytes[static_cast<Address>(address.value)] = static_cast<uint8_t>(*value);
    }
    return bytes;
  }

  const toml::table* subtable(const char* key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) fail(*node, fmt::format("{} must be a table", key));
    return node->as_table();
  }

  [[noreturn]] void fail(const toml::node& node, const std::string& problem) const {
    throw InputError(source_, LineOf(node), problem);
  }

 private:
  const std::string& source_;
  const toml::table& table_;
  std::string name_;
};

void ReadPit(const std::string& source, const toml::table& table, sim::PitConfig& pit) {
  TableReader r(source, table, "[pit]");
  r.allow({"counter2-control", "counter2-count", "fault"});
  if (auto control = r.number("counter2-control", 0x80, 0xBF)) pit.counter2Control = static_cast<uint8_t>(*control);
  if (auto count = r.number("counter2-count", 0, 0xFFFF)) pit.counter2Count = static_cast<uint16_t>(*count);
  if (auto fault = r.text("fault", {"none", "output-never-rises"})) {
    pit.fault = *fault == "none" ? sim::PitFault::None : sim::PitFault::OutputNeverRises;
  }
}

void ReadI2c(const std::string& source, const toml::table& table, sim::I2cControllerConfig& i2c) {
  TableReader r(source, table, "[i2c]");
  r.allow({"presence", "vendor-id", "device-id", "bar", "fault"});
  if (auto presence = r.text("presence", {"present", "config-hidden", "absent"})) {
    i2c.presence = *presence == "present"         ? sim::I2cPresence::Present
                   : *presence == "config-hidden" ? sim::I2cPresence::ConfigHidden
                                                  : sim::I2cPresence::Absent;
  }
  if (auto vendor = r.number("vendor-id", 0, 0xFFFF)) i2c.vendorId = static_cast<uint16_t>(*vendor);
  if (auto device = r.number("device-id", 0, 0xFFFF)) i2c.deviceId = static_cast<uint16_t>(*device);
  if (auto bar = r.number("bar", 0, 0xFFFFF000)) {
    if (*bar % 0x1000 != 0) r.fail(*table.get("bar"), "bar must be a multiple of 0x1000 (a 4 KiB window)");
    i2c.bar = *bar;
  }
  if (auto fault = r.text("fault", {"none", "enable-never-sets", "enable-never-clears"})) {
    i2c.fault = *fault == "none"                ? sim::I2cFault::None
                : *fault == "enable-never-sets" ? sim::I2cFault::EnableStatusNeverSets
                                                : sim::I2cFault::EnableStatusNeverClears;
  }
}

void ReadPmc(const std::string& source, const toml::table& table, sim::PmcConfig& pmc) {
  TableReader r(source, table, "[pmc]");
  r.allow({"presence", "device-id", "base", "trace-hub"});
  if (auto presence = r.text("presence", {"present", "absent"})) pmc.present = *presence == "present";
  if (auto device = r.number("device-id", 0, 0xFFFF)) pmc.deviceId = static_cast<uint16_t>(*device);
  if (auto base = r.number("base", 0, 0xFFFF0000)) {
    if (*base % 0x10000 != 0) r.fail(*table.get("base"), "base must be a multiple of 0x10000 (a 64 KiB window)");
    pmc.base = static_cast<uint32_t>(*base);
  }
  if (auto hub = r.text("trace-hub", {"enabled", "disabled"})) pmc.traceHubDisabled = *hub == "disabled";
}

void ReadTrace(const std::string& source, const toml::table& table, sim::TraceHubConfig& trace) {
  TableReader r(source, table, "[trace]");
  r.allow({"hub"});
  if (auto hub = r.text("hub", {"on", "off"})) trace.on = *hub == "on";
}

sim::HidTouchpadConfig ReadTouchpad(const std::string& source, const toml::table& table) {
  TableReader r(source, table, "a [[touchpad]]");
  r.allow({"address", "descriptor-register", "vendor-id", "product-id", "fitting", "descriptor"});
  sim::HidTouchpadConfig touchpad;
  const auto address = r.number("address", 0x08, 0x77);
  const auto vendor = r.number("vendor-id", 0, 0xFFFF);
  if (!address || !vendor) r.fail(table, "a touchpad needs address and vendor-id");
  touchpad.address = static_cast<uint8_t>(*address);
  touchpad.descriptorRegister = static_cast<uint16_t>(r.number("descriptor-register", 0, 0xFFFF).value_or(0x0001));
  const auto product = static_cast<uint16_t>(r.number("product-id", 0, 0xFFFF).value_or(0x0001));
  touchpad.descriptor = sim::MakeHidDescriptor(static_cast<uint16_t>(*vendor), product, touchpad.descriptorRegister);
  if (auto fitting = r.text("fitting", {"fitted", "absent", "refuses-data"})) {
    touchpad.fitting = *fitting == "fitted"   ? sim::TouchpadFitting::Fitted
                       : *fitting == "absent" ? sim::TouchpadFitting::Absent
                                              : sim::TouchpadFitting::RefusesData;
  }
  if (const toml::node* bytes = table.get("descriptor")) {
    const toml::array* list = bytes->as_array();
    if (list == nullptr || list->size() != touchpad.descriptor.size()) {
      r.fail(*bytes, "descriptor must be a list of 30 bytes");
    }
    for (size_t i = 0; i < list->size(); ++i) {
      const auto value = (*list)[i].value<int64_t>();
      if (!value || *value < 0 || *value > 0xFF) r.fail((*list)[i], "descriptor bytes run from 0 to 0xff");
      touchpad.descriptor[i] = static_cast<uint8_t>(*value);
    }
  }
  return touchpad;
}

// [flash]: a pattern repeated over the whole window, then bytes at
// addresses (address = byte or address = [bytes]).
void ReadFlash(const std::string& source, const toml::table& table, std::vector<sim::FlashBytes>& flash) {
  TableReader r(source, table, "[flash]");
  const auto byteList = [&](const toml::node& node) {
    std::vector<uint8_t> bytes;
    if (const toml::array* list = node.as_array()) {
      for (const toml::node& item : *list) {
        const auto value = item.value<int64_t>();
        if (!item.is_integer() || *value < 0 || *value > 0xFF) r.fail(item, "flash bytes run from 0 to 0xff");
        bytes.push_back(static_cast<uint8_t>(*value));
      }
    } else {
      const auto value = node.value<int64_t>();
      if (!node.is_integer() || *value < 0 || *value > 0xFF) r.fail(node, "a flash byte runs from 0 to 0xff");
      bytes.push_back(static_cast<uint8_t>(*value));
    }
    if (bytes.empty()) r.fail(node, "flash bytes may not be an empty list");
    return bytes;
  };
  if (const toml::node* pattern = table.get("pattern")) {
    const std::vector<uint8_t> unit = byteList(*pattern);
    std::vector<uint8_t> window(sim::FlashWindow::kSize);
    for (size_t i = 0; i < window.size(); ++i) window[i] = unit[i % unit.size()];
    flash.push_back({sim::FlashWindow::kBase, std::move(window)});
  }
  for (auto&& [key, node] : table) {
    if (key.str() == "pattern") continue;
    const ParsedNumber address = ParseNumber(std::string(key.str()), 0xFFFFFFFF);
    if (!address.ok) r.fail(node, fmt::format("unknown key '{}' in [flash] (pattern, or an address)", key.str()));
    std::vector<uint8_t> bytes = byteList(node);
    if (address.value < sim::FlashWindow::kBase || address.value + bytes.size() - 1 > sim::FlashWindow::kLast) {
      r.fail(node, fmt::format("flash bytes at {} lie outside the flash window (0x{:08X} to 0x{:08X})", key.str(),
                               sim::FlashWindow::kBase, sim::FlashWindow::kLast));
    }
    flash.push_back({address.value, std::move(bytes)});
  }
}

sim::DeviceKind DeviceNamed(const std::string& name) {
  if (name == "pit") return sim::DeviceKind::Pit;
  if (name == "i2c") return sim::DeviceKind::I2c;
  if (name == "flash") return sim::DeviceKind::Flash;
  if (name == "pmc") return sim::DeviceKind::Pmc;
  if (name == "trace-hub") return sim::DeviceKind::TraceHub;
  if (name == "cmos") return sim::DeviceKind::Cmos;
  if (name == "ec") return sim::DeviceKind::Ec;
  if (name == "io-delay") return sim::DeviceKind::DelayPort;
  if (name == "post-code") return sim::DeviceKind::PostCode;
  if (name == "pci") return sim::DeviceKind::PciConfig;
  return sim::DeviceKind::Sideband;
}

}  // namespace

sim::BoardSetup DefaultBoard() {
  sim::BoardSetup board;
  board.name = "default LP laptop";
  board.config.pchFamily = sim::PchFamily::LP;
  board.config.pchDeviceId = 0x9D4E;
  return board;
}

sim::BoardSetup ParseBoard(const std::string& text, const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    throw InputError(source, static_cast<int>(error.source().begin.line), std::string(error.description()));
  }
  sim::BoardSetup board = DefaultBoard();
  TableReader top(source, root, "the board file");
  top.allow({"name", "pch", "cpu", "ec", "devices", "cmos", "ec-ram", "memory", "pit", "i2c", "touchpad", "flash",
             "pmc", "trace"});
  if (const toml::node* name = root.get("name")) {
    if (!name->is_string()) top.fail(*name, "name must be a string");
    board.name = *name->value<std::string>();
  }
  if (const toml::table* pch = top.subtable("pch")) {
    TableReader r(source, *pch, "[pch]");
    r.allow({"family", "device-id"});
    if (auto family = r.text("family", {"LP", "H"})) {
      board.config.pchFamily = *family == "LP" ? sim::PchFamily::LP : sim::PchFamily::H;
    }
    if (auto id = r.number("device-id", 0, 0xFFFF)) board.config.pchDeviceId = static_cast<uint16_t>(*id);
  }
  if (const toml::table* cpu = top.subtable("cpu")) {
    TableReader r(source, *cpu, "[cpu]");
    r.allow({"tsc-mhz", "count"});
    if (auto mhz = r.number("tsc-mhz", 1, 100'000)) board.config.tscHz = *mhz * 1'000'000;
    if (auto count = r.number("count", 1, 64)) board.cpuCount = static_cast<unsigned>(*count);
  }
  if (const toml::table* memory = top.subtable("memory")) {
    TableReader r(source, *memory, "[memory]");
    r.allow({"dram-mib", "smram"});
    // Main memory ends below the 32-bit firmware tables at 1 GiB.
    if (auto mib = r.number("dram-mib", 1, 1024)) board.dramSize = *mib << 20;
    if (const toml::node* smram = memory->get("smram")) {
      const toml::array* list = smram->as_array();
      if (list == nullptr) r.fail(*smram, "smram must be a list of { start = ..., size = ... }");
      board.smram.clear();
      for (const toml::node& item : *list) {
        const toml::table* range = item.as_table();
        if (range == nullptr) r.fail(item, "each smram range is { start = ..., size = ... }");
        TableReader rr(source, *range, "an smram range");
        rr.allow({"start", "size"});
        const auto start = rr.number("start", 0, 0xFFFFFFFF);
        const auto size = rr.number("size", 1, 0x40000000);
        if (!start || !size) r.fail(item, "an smram range needs start and size");
        board.smram.push_back({*start, *size});
      }
    }
  }
  std::sort(board.smram.begin(), board.smram.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  for (size_t i = 0; i < board.smram.size(); ++i) {
    const sim::SmramRange& range = board.smram[i];
    const bool overlaps = i + 1 < board.smram.size() && range.start + range.size > board.smram[i + 1].start;
    if (range.start + range.size > board.dramSize || overlaps) {
      const toml::node* where = root.at_path("memory.smram").node();
      throw InputError(source, where ? LineOf(*where) : 0,
                       fmt::format("smram range 0x{:X}+0x{:X} must lie inside main memory and not overlap another",
                                   range.start, range.size));
    }
  }
  if (const toml::table* ec = top.subtable("ec")) {
    TableReader r(source, *ec, "[ec]");
    r.allow({"latency-ns", "fault", "status-extra-bits"});
    if (auto latency = r.number("latency-ns", 0, 1'000'000'000)) board.config.ecLatencyNs = *latency;
    if (auto fault = r.text("fault", {"none", "ibf-stuck", "obf-never-set"})) {
      board.config.ecFault = *fault == "ibf-stuck"       ? sim::EcFault::IbfStuck
                             : *fault == "obf-never-set" ? sim::EcFault::ObfNeverSet
                                                         : sim::EcFault::None;
    }
    if (auto bits = r.number("status-extra-bits", 0, 0xFC))
      board.config.ecExtraStatusBits = static_cast<uint8_t>(*bits);
  }
  if (const toml::table* devices = top.subtable("devices")) {
    TableReader r(source, *devices, "[devices]");
    r.allow({"absent"});
    if (const toml::node* absent = devices->get("absent")) {
      const toml::array* list = absent->as_array();
      if (list == nullptr) r.fail(*absent, "absent must be a list of device names");
      for (const toml::node& item : *list) {
        const auto name = item.value<std::string>();
        static const std::set<std::string> known = {"cmos", "ec",  "io-delay", "post-code", "pci",      "sideband",
                                                    "pit",  "i2c", "flash",    "pmc",       "trace-hub"};
        if (!item.is_string() || !known.contains(*name)) {
          r.fail(item,
                 "absent devices are: cmos, ec, io-delay, post-code, pci, sideband, pit, i2c, flash, pmc, trace-hub");
        }
        board.config.absent.insert(DeviceNamed(*name));
      }
    }
  }
  if (const toml::table* pit = top.subtable("pit")) ReadPit(source, *pit, board.config.pit);
  if (const toml::table* i2c = top.subtable("i2c")) ReadI2c(source, *i2c, board.config.i2c);
  if (const toml::table* pmc = top.subtable("pmc")) ReadPmc(source, *pmc, board.config.pmc);
  if (const toml::table* trace = top.subtable("trace")) ReadTrace(source, *trace, board.config.traceHub);
  if (const toml::node* touchpads = root.get("touchpad")) {
    const toml::array* list = touchpads->as_array();
    if (list == nullptr) top.fail(*touchpads, "touchpad must be a list of [[touchpad]] tables");
    board.config.touchpads.clear();
    for (const toml::node& item : *list) {
      const toml::table* table = item.as_table();
      if (table == nullptr) top.fail(item, "each touchpad is a [[touchpad]] table");
      board.config.touchpads.push_back(ReadTouchpad(source, *table));
    }
  }
  if (const toml::table* flash = top.subtable("flash")) ReadFlash(source, *flash, board.config.flash);
  if (const toml::table* cmos = top.subtable("cmos")) {
    board.cmos = TableReader(source, *cmos, "[cmos]").byteMap<uint8_t>(0xFF, "CMOS");
  }
  if (const toml::table* ecRam = top.subtable("ec-ram")) {
    board.ecRam = TableReader(source, *ecRam, "[ec-ram]").byteMap<uint16_t>(0xFFFF, "EC RAM");
  }
  return board;
}

sim::BoardSetup LoadBoardFile(const std::string& path) { return ParseBoard(ReadInputFile(path), path); }

}  // namespace boardsim
