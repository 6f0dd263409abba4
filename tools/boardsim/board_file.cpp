/*
 * Turns the TOML text of a board file into a sim::BoardSetup. ParseBoard starts from DefaultBoard
 * and hands each section to a reader that overwrites just the settings the file gives, so a
 * section left out keeps its defaults. TableReader does the type and range checks and reports a
 * problem as an InputError with the source name and line. Once the sections are read, steps that
 * need several of them at once derive the flash descriptor and the family's device ids and check
 * that the flash part fits, which is why the order inside ParseBoard matters.
 */
#include "tools/boardsim/board_file.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <toml++/toml.h>
#include <algorithm>
#include <set>
#include <stdexcept>

#include "sim/devices/gpio_layout.h"
#include "sim/life/board_names.h"
#include "tools/boardsim/input_error.h"

namespace boardsim {

namespace {

// A node's whole number, or nullopt for any other kind. toml++ would turn a
// floating-point value into an integer too, and one beyond 64 bits is
// undefined behaviour there.
std::optional<int64_t> Integer(const toml::node& node) {
  if (!node.is_integer()) return std::nullopt;
  return node.value<int64_t>();
}

// Device ids of the H family's SPI controller (0:31:5), serial-IO I2C
// controller 1 (0:21:1) and PMC (0:31:2); the models' defaults are the LP ones.
constexpr uint16_t kHSpiControllerId = 0xA124;
constexpr uint16_t kHI2cControllerId = 0xA161;
constexpr uint16_t kHPmcId = 0xA121;

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// Reads one table, refusing keys it does not know.
class TableReader {
 public:
  // Keeps references to the source name and the table, so both must outlive the reader. The name
  // is used in the unknown-key message of allow.
  TableReader(const std::string& source, const toml::table& table, std::string name)
      : source_(source), table_(table), name_(std::move(name)) {}

  // The read methods look up one key at a time and would never notice a misspelt one, so a section
  // with fixed keys calls this before reading. It stops at the first unknown key.
  void allow(std::initializer_list<const char*> keys) {
    for (auto&& [key, node] : table_) {
      bool known = false;
      for (const char* k : keys) known = known || key.str() == k;
      if (!known) fail(node, fmt::format("unknown key '{}' in {}", key.str(), name_));
    }
  }

  // Returns nullopt only when the key is absent, which lets callers keep their default; a wrong
  // type or a value outside min to max, both inclusive, ends in fail. TOML integers are signed, so
  // a negative value is refused before it is cast to unsigned.
  std::optional<uint64_t> number(const char* key, uint64_t min, uint64_t max) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const auto value = Integer(*node);
    if (!node->is_integer() || !value) fail(*node, fmt::format("{} must be a whole number", key));
    if (*value < 0 || static_cast<uint64_t>(*value) < min || static_cast<uint64_t>(*value) > max) {
      // The value as the file writes it: decimal stays decimal.
      const bool hex = (node->as_integer()->flags() & toml::value_flags::format_as_hexadecimal) !=
                       toml::value_flags::none;
      fail(*node, hex ? fmt::format("{} {:#x} is out of range ({:#x} to {:#x})", key, *value, min, max)
                      : fmt::format("{} {} is out of range ({} to {})", key, *value, min, max));
    }
    return static_cast<uint64_t>(*value);
  }

  // Matches exactly, including case, and a miss lists the choices in the message. Callers rely on
  // the result being one of them: the last arm of their conditional chains stands for the one
  // choice not tested by name.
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

  // An absent key gives nullopt rather than false; ReadSpiFlash depends on the difference.
  std::optional<bool> flag(const char* key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) fail(*node, fmt::format("{} must be true or false", key));
    return *node->value<bool>();
  }

  std::optional<std::string> string(const char* key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) fail(*node, fmt::format("{} must be a string", key));
    return *node->value<std::string>();
  }

  // A list of bytes with a count from `minCount` to `maxCount`.
  std::optional<std::vector<uint8_t>> byteList(const char* key, size_t minCount, size_t maxCount) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return std::nullopt;
    const toml::array* list = node->as_array();
    const std::string count = minCount == maxCount ? fmt::format("{}", minCount)
                                                   : fmt::format("{} to {}", minCount, maxCount);
    if (list == nullptr || list->size() < minCount || list->size() > maxCount) {
      fail(*node, fmt::format("{} must be a list of {} bytes", key, count));
    }
    std::vector<uint8_t> bytes;
    for (const toml::node& item : *list) {
      const auto value = Integer(item);
      if (!item.is_integer() || !value || *value < 0 || *value > 0xFF) {
        fail(item, fmt::format("{} bytes run from 0 to 0xff", key));
      }
      bytes.push_back(static_cast<uint8_t>(*value));
    }
    return bytes;
  }

  // Dereferences without a check, so it may be called only for a key known to be present, for
  // instance after a read of that key returned a value.
  const toml::node& node(const char* key) const { return *table_.get(key); }

  // A table whose keys are numbers (0xF6 = 0x86): byte address -> byte value.
  template <typename Address>
  std::map<Address, uint8_t> byteMap(uint64_t maxAddress, const char* what) {
    std::map<Address, uint8_t> bytes;
    for (auto&& [key, node] : table_) {
      // TOML keys are text, so the address is parsed separately from the value. The caller's
      // maxAddress must fit the Address type, as 0xFF does for uint8_t and 0xFFFF for uint16_t, or
      // the cast below would drop bits.
      const ParsedNumber address = ParseNumber(std::string(key.str()), maxAddress);
      if (!address.ok) fail(node, fmt::format("{} address '{}' is not a number", what, key.str()));
      if (!address.inRange) {
        fail(node, fmt::format("{} address {} is out of range (0 to {:#x})", what, key.str(), maxAddress));
      }
      const auto value = Integer(node);
      if (!node.is_integer() || !value || *value < 0 || *value > 0xFF) {
        fail(node, fmt::format("{} byte {} must be a number from 0 to 0xff", what, key.str()));
      }
      // Two keys that parse to the same address share one entry, and the one visited later wins.
      bytes[static_cast<Address>(address.value)] = static_cast<uint8_t>(*value);
    }
    return bytes;
  }

  // A null result means that the section is absent. A key that is present with another type, such
  // as pit = 3, is an error instead, so it cannot pass for a missing section.
  const toml::table* subtable(const char* key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) fail(*node, fmt::format("{} must be a table", key));
    return node->as_table();
  }

  // Being noreturn is what lets callers dereference an optional or a pointer straight after the
  // check that calls this. It must keep throwing.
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
  r.allow({"counter2-control", "counter2-count", "fault", "smi-us"});
  // The range holds exactly the bytes whose top two bits are binary 10, which in the timer's
  // control word select counter 2.
  if (auto control = r.number("counter2-control", 0x80, 0xBF)) pit.counter2Control = static_cast<uint8_t>(*control);
  if (auto count = r.number("counter2-count", 0, 0xFFFF)) pit.counter2Count = static_cast<uint16_t>(*count);
  if (auto fault = r.text("fault", {"none", "output-never-rises", "output-stuck-high", "port61-all-ones",
                                    "smi-in-window"})) {
    // The name has already been matched against the list above, so that list has to stay in step
    // with the names sim::PitFaultNamed knows.
    pit.fault = sim::PitFaultNamed(*fault);
  }
  if (auto us = r.number("smi-us", 1, 1'000'000)) pit.smiMicroseconds = *us;
}

void ReadI2c(const std::string& source, const toml::table& table, sim::I2cControllerConfig& i2c) {
  TableReader r(source, table, "[i2c]");
  r.allow({"presence", "vendor-id", "device-id", "bar", "interrupt-mask", "fault"});
  if (auto presence = r.text("presence", {"present", "config-hidden", "absent"})) {
    i2c.presence = *presence == "present"         ? sim::I2cPresence::Present
                   : *presence == "config-hidden" ? sim::I2cPresence::ConfigHidden
                                                  : sim::I2cPresence::Absent;
  }
  if (auto vendor = r.number("vendor-id", 0, 0xFFFF)) i2c.vendorId = static_cast<uint16_t>(*vendor);
  if (auto device = r.number("device-id", 0, 0xFFFF)) i2c.deviceId = static_cast<uint16_t>(*device);
  // BAR0 is a 64-bit memory BAR: the window may lie above 4 GiB, within
  // the 46 address bits of this platform's processors.
  if (auto bar = r.number("bar", 0, 0x3FFF'FFFF'F000)) {
    // The largest value accepted, 0x3FFFFFFFF000, is the start of the last 4 KiB window below
    // 2^46. A base such as 0xFE010800 leaves a remainder of 0x800 and is refused.
    if (*bar % 0x1000 != 0) r.fail(*table.get("bar"), "bar must be a multiple of 0x1000 (a 4 KiB window)");
    i2c.bar = *bar;
  }
  if (auto mask = r.number("interrupt-mask", 0, 0xFFF)) i2c.interruptMask = static_cast<uint32_t>(*mask);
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
    // The upper limit 0xFFFF0000 is the last 64 KiB window below 4 GiB, so the cast to 32 bits
    // loses nothing.
    if (*base % 0x10000 != 0) r.fail(*table.get("base"), "base must be a multiple of 0x10000 (a 64 KiB window)");
    pmc.base = static_cast<uint32_t>(*base);
  }
  // The sense is inverted here: the field is true when the file says "disabled". This setting is
  // separate from the hub key of [trace], which sets traceHub.on.
  if (auto hub = r.text("trace-hub", {"enabled", "disabled"})) pmc.traceHubDisabled = *hub == "disabled";
}

void ReadTrace(const std::string& source, const toml::table& table, sim::TraceHubConfig& trace) {
  TableReader r(source, table, "[trace]");
  r.allow({"hub"});
  if (auto hub = r.text("hub", {"on", "off"})) trace.on = *hub == "on";
}

// Makes a descriptor from the ids first, then lets an explicit byte list replace it whole. The ids
// are compared with that list at the end, so the file cannot describe two different pads at once.
// Address and vendor id are required; the other keys have defaults.
sim::HidTouchpadConfig ReadTouchpad(const std::string& source, const toml::table& table) {
  TableReader r(source, table, "a [[touchpad]]");
  r.allow({"address", "descriptor-register", "vendor-id", "product-id", "fitting", "descriptor"});
  sim::HidTouchpadConfig touchpad;
  // These are the 7-bit I2C addresses outside the reserved groups at both ends of the range.
  const auto address = r.number("address", 0x08, 0x77);
  const auto vendor = r.number("vendor-id", 0, 0xFFFF);
  if (!address || !vendor) r.fail(table, "a touchpad needs address and vendor-id");
  touchpad.address = static_cast<uint8_t>(*address);
  // The default register depends on the address, so touchpad.address must be assigned before this.
  // The descriptor built below needs both.
  touchpad.descriptorRegister = static_cast<uint16_t>(
      r.number("descriptor-register", 0, 0xFFFF).value_or(sim::DefaultDescriptorRegister(touchpad.address)));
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
      const auto value = Integer((*list)[i]);
      if (!value || *value < 0 || *value > 0xFF) r.fail((*list)[i], "descriptor bytes run from 0 to 0xff");
      touchpad.descriptor[i] = static_cast<uint8_t>(*value);
    }
    // The descriptor is what the pad answers: ids beside it must say the same.
    const auto idAt = [&](size_t offset) {
      // Ids are stored low byte first: bytes 0x34, 0x12 give 0x1234.
      return static_cast<uint16_t>(touchpad.descriptor[offset] | touchpad.descriptor[offset + 1] << 8);
    };
    if (idAt(20) != *vendor) {
      r.fail(r.node("vendor-id"), fmt::format("vendor-id {:#06x} contradicts the descriptor, whose bytes 20-21 "
                                              "give vendor id {:#06x}",
                                              *vendor, idAt(20)));
    }
    // Compared only if the file names a product id. Otherwise product is just the fallback 0x0001,
    // which would wrongly contradict most explicit descriptors. The vendor id needs no such test
    // because it is mandatory.
    if (table.contains("product-id") && idAt(22) != product) {
      r.fail(r.node("product-id"), fmt::format("product-id {:#06x} contradicts the descriptor, whose bytes 22-23 "
                                               "give product id {:#06x}",
                                               product, idAt(22)));
    }
  }
  return touchpad;
}

// [flash]: a pattern repeated over the whole window, then bytes at
// addresses (address = byte or address = [bytes]).
void ReadFlash(const std::string& source, const toml::table& table, std::vector<sim::FlashBytes>& flash) {
  // There is no call of allow here, because the keys are addresses; a key that is neither
  // "pattern" nor a number is refused in the loop below.
  TableReader r(source, table, "[flash]");
  const auto byteList = [&](const toml::node& node) {
    std::vector<uint8_t> bytes;
    if (const toml::array* list = node.as_array()) {
      for (const toml::node& item : *list) {
        const auto value = Integer(item);
        if (!item.is_integer() || *value < 0 || *value > 0xFF) r.fail(item, "flash bytes run from 0 to 0xff");
        bytes.push_back(static_cast<uint8_t>(*value));
      }
    } else {
      const auto value = Integer(node);
      if (!node.is_integer() || *value < 0 || *value > 0xFF) r.fail(node, "a flash byte runs from 0 to 0xff");
      bytes.push_back(static_cast<uint8_t>(*value));
    }
    // An empty list would make the pattern loop take a remainder by zero, and the range check
    // below would subtract 1 from a zero size.
    if (bytes.empty()) r.fail(node, "flash bytes may not be an empty list");
    return bytes;
  };
  if (const toml::node* pattern = table.get("pattern")) {
    const std::vector<uint8_t> unit = byteList(*pattern);
    std::vector<uint8_t> window(sim::FlashWindow::kSize);
    // The pattern restarts at the window's base and may be cut off at its end: bytes 0xAA, 0x55
    // fill the window as 0xAA, 0x55, 0xAA and so on.
    for (size_t i = 0; i < window.size(); ++i) window[i] = unit[i % unit.size()];
    // The filled window goes into the list ahead of the entries for single addresses, wherever the
    // pattern key stands in the file.
    flash.push_back({sim::FlashWindow::kBase, std::move(window)});
  }
  for (auto&& [key, node] : table) {
    if (key.str() == "pattern") continue;
    const ParsedNumber address = ParseNumber(std::string(key.str()), 0xFFFFFFFF);
    if (!address.ok) r.fail(node, fmt::format("unknown key '{}' in [flash] (pattern, or an address)", key.str()));
    std::vector<uint8_t> bytes = byteList(node);
    // The address of the last byte is what counts: one byte at kLast is accepted, while two bytes
    // starting there are refused.
    if (address.value < sim::FlashWindow::kBase || address.value + bytes.size() - 1 > sim::FlashWindow::kLast) {
      r.fail(node, fmt::format("flash bytes at {} lie outside the flash window (0x{:08X} to 0x{:08X})", key.str(),
                               sim::FlashWindow::kBase, sim::FlashWindow::kLast));
    }
    flash.push_back({address.value, std::move(bytes)});
  }
}

// [spi]: the SPI controller and the flash descriptor it holds.
void ReadSpi(const std::string& source, const toml::table& table, sim::SpiControllerConfig& spi) {
  TableReader r(source, table, "[spi]");
  r.allow({"presence", "device-id", "bar", "components", "regions", "host-read", "host-write", "granted-read",
           "granted-write", "descriptor-valid", "memory-decode"});
  if (auto valid = r.flag("descriptor-valid")) spi.descriptorValid = *valid;
  if (auto decode = r.flag("memory-decode")) spi.memoryDecode = *decode;
  if (auto presence = r.text("presence", {"present", "absent", "unassigned"})) {
    spi.presence = *presence == "present" ? sim::SpiPresence::Present
                   : *presence == "absent" ? sim::SpiPresence::Absent
                                           : sim::SpiPresence::Unassigned;
  }
  if (auto device = r.number("device-id", 0, 0xFFFF)) spi.deviceId = static_cast<uint16_t>(*device);
  if (auto bar = r.number("bar", 0, 0xFFFFF000)) {
    if (*bar % 0x1000 != 0) r.fail(r.node("bar"), "bar must be a multiple of 0x1000 (a 4 KiB window)");
    spi.bar = static_cast<uint32_t>(*bar);
  }
  if (const toml::node* components = table.get("components")) {
    const toml::array* list = components->as_array();
    if (list == nullptr || list->empty() || list->size() > 2) {
      r.fail(*components, "components must be a list of one or two sizes in MiB");
    }
    // The file's list replaces the default components instead of adding to them.
    spi.components.clear();
    for (const toml::node& item : *list) {
      // The descriptor gives 512 KiB << code for a 4-bit code: 512 KiB to 16 GiB. A number is
      // in MiB; the one size below a MiB is written "512 KiB".
      try {
        uint64_t bytes = 0;
        if (item.is_integer()) {
          const int64_t mib = *Integer(item);
          if (mib < 1 || mib > 16384) throw std::invalid_argument("not a size");
          // The limit of 16384 MiB gives 2^34 bytes, the 16 GiB that 512 KiB << 15 describes.
          bytes = static_cast<uint64_t>(mib) << 20;
        } else if (item.value<std::string>() == "512 KiB") {
          bytes = 0x80000;
        } else {
          throw std::invalid_argument("not a size");
        }
        // OfSize may refuse a number too. Its exception and the two thrown above end in the same
        // handler, so a wrong type, a number out of range and an unsuitable size share one message
        // at the item's line.
        spi.components.push_back(sim::SpiFlashComponent::OfSize(bytes));
      } catch (const std::invalid_argument&) {
        r.fail(item, "a component size is a power of two in MiB, from 1 to 16384, or \"512 KiB\"");
      }
    }
  }
  if (const toml::node* regions = table.get("regions")) {
    const toml::array* list = regions->as_array();
    if (list == nullptr || list->size() > sim::SpiControllerConfig::kRegions) {
      r.fail(*regions, "regions must be a list of at most 5 regions ({ base = ..., limit = ... } or \"unused\")");
    }
    // Clears the defaults first, so a region the list does not reach is unused: a list of two
    // entries leaves regions 2 to 4 empty.
    spi.regions.fill(std::nullopt);
    for (size_t i = 0; i < list->size(); ++i) {
      const toml::node& item = (*list)[i];
      if (item.value<std::string>() == "unused") continue;
      const toml::table* range = item.as_table();
      if (range == nullptr) r.fail(item, "each region is { base = ..., limit = ... } or \"unused\"");
      TableReader rr(source, *range, "a region");
      rr.allow({"base", "limit"});
      // The descriptor keeps 15-bit block numbers: the flash address space ends at 128 MiB.
      const auto base = rr.number("base", 0, 0x7FFFFFF);
      const auto limit = rr.number("limit", 0, 0x7FFFFFF);
      if (!base || !limit) r.fail(item, "a region needs base and limit");
      // The limit is inclusive: 0x3000 to 0x3FFF is one block, while a limit of 0x4000 is refused
      // because its low 12 bits are not 0xFFF.
      if (*base % 0x1000 != 0 || *limit % 0x1000 != 0xFFF || *limit < *base) {
        r.fail(item, fmt::format("region {} 0x{:X}-0x{:X} must be whole 4 KiB blocks, base 0x...000 up to limit "
                                 "0x...FFF",
                                 i, *base, *limit));
      }
      spi.regions[i] = sim::SpiFlashRegion{static_cast<uint32_t>(*base), static_cast<uint32_t>(*limit)};
    }
  }
  // Region access: a list of region numbers, or the bit mask itself.
  const auto access = [&](const char* key, uint8_t& bits) {
    // Without the key the default mask stays as it is, whereas an empty list sets it to 0.
    const toml::node* node = table.get(key);
    if (node == nullptr) return;
    if (node->is_integer()) {
      // Reads the key again through number for its range check: 0x1F has one bit for each of the
      // regions 0 to 4.
      bits = static_cast<uint8_t>(*r.number(key, 0, 0x1F));
      return;
    }
    const toml::array* list = node->as_array();
    if (list == nullptr) r.fail(*node, fmt::format("{} must be a list of region numbers (0 to 4) or a bit mask", key));
    bits = 0;
    for (const toml::node& item : *list) {
      const auto region = Integer(item);
      if (!item.is_integer() || !region || *region < 0 || *region > 4) {
        r.fail(item, fmt::format("{} names regions 0 to 4", key));
      }
      // Each number sets its own bit, so the list [0, 1, 3] gives 0x0B, and naming a region twice
      // changes nothing.
      bits |= static_cast<uint8_t>(1u << *region);
    }
  };
  access("host-read", spi.hostRead);
  access("host-write", spi.hostWrite);
  access("granted-read", spi.grantedRead);
  access("granted-write", spi.grantedWrite);
}

// The smallest component the descriptor can describe that holds `bytes`.
sim::SpiFlashComponent ComponentHolding(uint64_t bytes) {
  // Counts the density code up from 0, doubling the size each time: 6 MiB needs code 4, which is 8
  // MiB. The code stops at 15, its 4-bit maximum. A part that is larger still gets that component,
  // and ParseBoard then rejects it as larger than component 0.
  sim::SpiFlashComponent component{0};
  while (component.size() < bytes && component.densityCode < 15) ++component.densityCode;
  return component;
}

std::array<std::optional<sim::SpiFlashRegion>, sim::SpiControllerConfig::kRegions> RegionsOver(uint64_t total) {
  constexpr uint32_t kBiosSize = 6u << 20;  // what the flash window maps below 4 GiB
  constexpr uint32_t kMeBase = 0x3000;      // after the descriptor and 8 KiB of GbE
  // Region numbers are 15-bit block numbers: nothing above 128 MiB can be a region.
  const uint32_t top = static_cast<uint32_t>(std::min<uint64_t>(total, 0x8000000));
  // With 16 MiB of flash the BIOS region starts at 0xA00000 and ME takes 0x3000 to 0x9FFFFF. With
  // 6 MiB, top is 0x600000, which is below 0x603000, so the BIOS region takes everything from
  // 0x3000 and there is no ME region. The comparison also keeps the unsigned subtraction from
  // wrapping.
  const uint32_t biosBase = top > kBiosSize + kMeBase ? top - kBiosSize : kMeBase;
  std::array<std::optional<sim::SpiFlashRegion>, sim::SpiControllerConfig::kRegions> regions;
  // The index is the region number, which differs from the order in flash: 0 is the descriptor, 1
  // BIOS, 2 ME and 3 GbE. Region 4 stays unused.
  regions[0] = sim::SpiFlashRegion{0x000000, 0x000FFF};
  regions[1] = sim::SpiFlashRegion{biosBase, top - 1};
  if (biosBase > kMeBase) regions[2] = sim::SpiFlashRegion{kMeBase, biosBase - 1};
  regions[3] = sim::SpiFlashRegion{0x001000, kMeBase - 1};
  return regions;
}

std::string SizeText(uint64_t bytes) {
  // Picks the largest unit that divides the size evenly, so the text is exact: 0x80000 becomes
  // "512 KiB", and 1000 becomes "0x3e8 bytes".
  if (bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{:#x} bytes", bytes);
}

// The PCH's other functions carry ids of the same family unless the file gives them.
void FitFunctionsToFamily(const toml::table& root, sim::BoardConfig& config) {
  // The LP family needs no change, because the models' default ids already belong to it.
  if (config.pchFamily != sim::PchFamily::H) return;
  // Looks in the parsed file rather than in config, where an id the file gives could not be told
  // from a default of the same value.
  const auto given = [&](const char* path) { return root.at_path(path).node() != nullptr; };
  if (!given("spi.device-id")) config.spi.deviceId = kHSpiControllerId;
  if (!given("i2c.device-id")) config.i2c.deviceId = kHI2cControllerId;
  if (!given("pmc.device-id")) config.pmc.deviceId = kHPmcId;
}

// The descriptor this board's flash carries unless [spi] says otherwise:
// one component that holds the fitted SPI part, and regions laid out over
// the components: the descriptor, GbE, ME, and the BIOS region at the top
// of flash, under the flash window.
void FitDescriptorToFlash(const std::string& source, const toml::table& root, sim::BoardConfig& config) {
  const toml::table* spi = root.get_as<toml::table>("spi");
  sim::SpiControllerConfig& controller = config.spi;
  // Sizes the component from the fitted part only when the file lists no components. With neither
  // a list nor a part, the default components stay.
  if ((spi == nullptr || !spi->contains("components")) && config.spiFlash) {
    controller.components = {ComponentHolding(config.spiFlash->size)};
  }
  uint64_t total = 0;
  for (const sim::SpiFlashComponent& c : controller.components) total += c.size();
  // Regions the file does not give are laid out for the total just computed, so the components
  // must be settled first. Past this return spi is not null, which the reader below relies on.
  if (spi == nullptr || !spi->contains("regions")) {
    controller.regions = RegionsOver(total);
    return;
  }
  TableReader r(source, *spi, "[spi]");
  for (size_t i = 0; i < controller.regions.size(); ++i) {
    const auto& region = controller.regions[i];
    // The limit is the region's last byte, so one equal to the total is already outside: with 16
    // MiB the highest limit allowed is 0xFFFFFF.
    if (region && region->limit >= total) {
      r.fail(r.node("regions"), fmt::format("region {} 0x{:X}-0x{:X} runs past the end of flash: the components "
                                            "hold {} (0x000000-0x{:X})",
                                            i, region->base, region->limit, SizeText(total), total - 1));
    }
  }
}

// [spi-flash]: the SPI part fitted behind the controller, by its facts.
void ReadSpiFlash(const std::string& source, const toml::table& table, std::optional<sim::SpiFlashPartConfig>& part) {
  TableReader r(source, table, "[spi-flash]");
  r.allow({"fitted", "name", "jedec-id", "size", "erase-4k-opcode", "program-granularity", "non-volatile-protection",
           "sfdp", "sfdp-bytes", "sfdp-revision", "sfdp-table-pointer", "sfdp-more-tables"});
  // Compares the optional itself with false, so an absent key does not match and the part stays
  // fitted.
  if (r.flag("fitted") == false) {
    // The fitted key counts as one entry, so a size above 1 means that the table also describes a
    // part that is not there.
    if (table.size() > 1) r.fail(table, "[spi-flash] with fitted = false takes no other keys");
    part.reset();
    return;
  }
  // Works on a copy of the current part, or on a default one if there is none, so keys left out
  // keep their values. The result is stored in the last statement.
  sim::SpiFlashPartConfig config = part.value_or(sim::SpiFlashPartConfig{});
  if (auto name = r.string("name")) config.name = *name;
  if (auto id = r.byteList("jedec-id", 1, 8)) config.jedecId = *id;
  if (auto size = r.number("size", 1, uint64_t(1) << 40)) {
    config.size = *size;
    try {
      // The built table is discarded; the call is made for the exception. Making it before the
      // layout keys are read lets a refusal be reported at the size key.
      sim::BuildSfdp(config);  // refuses a size no density word describes
    } catch (const std::invalid_argument&) {
      r.fail(r.node("size"), "size above 256 MiB must be a power of two");
    }
  }
  // Takes two types: the string "none" removes the instruction and an integer sets it. Leaving the
  // key out keeps the default, so "none" is the way to say that the part has no such erase.
  if (const toml::node* opcode = table.get("erase-4k-opcode")) {
    if (opcode->value<std::string>() == "none") {
      config.erase4kOpcode.reset();
    } else if (opcode->is_integer()) {
      config.erase4kOpcode = static_cast<uint8_t>(*r.number("erase-4k-opcode", 0, 0xFF));
    } else {
      r.fail(*opcode, "erase-4k-opcode must be an instruction byte or \"none\"");
    }
  }
  if (auto granularity = r.number("program-granularity", 1, 0x10000)) {
    config.programGranularity = static_cast<uint32_t>(*granularity);
  }
  if (auto protection = r.flag("non-volatile-protection")) config.nonVolatileProtection = *protection;
  if (auto sfdp = r.flag("sfdp")) config.sfdp = *sfdp;
  if (auto raw = r.byteList("sfdp-bytes", 0, 0x10000)) config.rawSfdp = *raw;
  sim::SfdpLayout& layout = config.sfdpLayout;
  if (auto revision = r.text("sfdp-revision", {"1.0", "1.6"})) {
    layout.revision = *revision == "1.6" ? sim::SfdpRevision::V1_6 : sim::SfdpRevision::V1_0;
  }
  if (auto pointer = r.number("sfdp-table-pointer", 0, 0xFFFFFF)) layout.basicTablePointer = static_cast<uint32_t>(*pointer);
  if (const toml::node* more = table.get("sfdp-more-tables")) {
    const toml::array* list = more->as_array();
    if (list == nullptr) r.fail(*more, "sfdp-more-tables must be a list of \"4-byte-instructions\" or \"sector-map\"");
    // The list replaces the default set of further tables and keeps the file's order; an empty
    // list leaves none.
    layout.moreTables.clear();
    for (const toml::node& item : *list) {
      const auto name = item.value<std::string>();
      if (name == "4-byte-instructions") {
        layout.moreTables.push_back(sim::SfdpTable::FourByteInstructions);
      } else if (name == "sector-map") {
        layout.moreTables.push_back(sim::SfdpTable::SectorMap);
      } else {
        r.fail(item, "an SFDP table after the basic one is \"4-byte-instructions\" or \"sector-map\"");
      }
    }
  }
  // A trial build, so that a layout that cannot be built is reported with a line of the file. It
  // is skipped if the part has no SFDP or if raw bytes are given. An empty sfdp-bytes list still
  // counts as given.
  if (config.sfdp && !config.rawSfdp) {
    try {
      sim::BuildSfdp(config);
    } catch (const std::invalid_argument& e) {
      const toml::node* at = table.get("sfdp-table-pointer");
      r.fail(at != nullptr ? *at : static_cast<const toml::node&>(table), e.what());
    }
  }
  part = config;
}

// [parallel-flash]: a part in the flash window that answers identifier commands.
void ReadParallelFlash(const std::string& source, const toml::table& table,
                       std::optional<sim::ParallelFlashConfig>& part) {
  TableReader r(source, table, "[parallel-flash]");
  r.allow({"name", "entry", "manufacturer-id", "device-id", "base", "size"});
  // Starts from a fresh default rather than from the part passed in, unlike ReadSpiFlash.
  sim::ParallelFlashConfig config;
  if (auto name = r.string("name")) config.name = *name;
  if (auto entry = r.text("entry", {"three-cycle", "one-cycle"})) {
    config.entry = *entry == "three-cycle" ? sim::ParallelFlashEntry::ThreeCycle : sim::ParallelFlashEntry::OneCycle;
  }
  if (auto id = r.number("manufacturer-id", 0, 0xFF)) config.manufacturerId = static_cast<uint8_t>(*id);
  if (auto id = r.number("device-id", 0, 0xFF)) config.deviceId = static_cast<uint8_t>(*id);
  const auto base = r.number("base", sim::FlashWindow::kBase, sim::FlashWindow::kLast);
  if (base) config.base = *base;
  if (auto size = r.number("size", 1, sim::FlashWindow::kSize)) config.size = *size;
  // Checked even if the file gives only one of the two values, since the other is then the
  // default. The error points at size if present, else at base, else at the section.
  if (config.base + config.size - 1 > sim::FlashWindow::kLast) {
    r.fail(table.get("size") ? r.node("size") : base ? r.node("base") : static_cast<const toml::node&>(table),
           fmt::format("the part at 0x{:08X}+0x{:X} runs past the flash window's end 0x{:08X}", config.base,
                       config.size, sim::FlashWindow::kLast));
  }
  part = config;
}

// The named fields of an SPI entry: each sets the byte of the parameter
// entry that holds it, and a raw byte given beside it must say the same.
void ReadNamedSpiFields(TableReader& r, const toml::table& table, sim::FlashPartEntry& part) {
  // Runs after the raw fields of the entry are read, because it compares with them and also needs
  // the final kind. Without the raw key a named field simply overwrites the default; beside it,
  // equal values are accepted and different ones are an error.
  const char* const kNamed[] = {"jedec-id", "erase-4k-opcode", "id-length", "program-granularity",
                                "non-volatile-protection"};
  for (const char* key : kNamed) {
    if (table.contains(key) && part.kind != sim::FlashPartKind::Spi) {
      r.fail(r.node(key), fmt::format("{} describes SPI parts only (this entry's kind is {})", key,
                                      static_cast<int>(part.kind)));
    }
  }
  // Sets one byte from a named field, refusing a raw array that holds another value there.
  const auto set = [&](const char* key, uint8_t value, uint8_t& byte, const char* rawKey, size_t index,
                       const char* meaning) {
    // A differing byte counts as a contradiction only if the file wrote the raw array. Otherwise
    // it is just the default that is about to be replaced.
    if (table.contains(rawKey) && byte != value) {
      r.fail(r.node(key), fmt::format("{} gives {:#04x}, but {} byte {} ({}) is {:#04x}", key, value, rawKey, index,
                                      meaning, byte));
    }
    byte = value;
  };
  std::optional<std::vector<uint8_t>> jedecId = r.byteList("jedec-id", 1, 4);
  if (jedecId) {
    uint32_t id = 0;
    // The first byte goes into the lowest 8 bits, so 0x01, 0x02, 0x03 give 0x030201. At most four
    // bytes are accepted, which is what fits in 32 bits.
    for (size_t i = 0; i < jedecId->size(); ++i) id |= static_cast<uint32_t>((*jedecId)[i]) << (8 * i);
    if (table.contains("part-id") && part.partId != id) {
      r.fail(r.node("jedec-id"), fmt::format("jedec-id gives part id {:#x}, but part-id is {:#x}", id, part.partId));
    }
    part.partId = id;
  }
  if (auto opcode = r.number("erase-4k-opcode", 0, 0xFF)) {
    set("erase-4k-opcode", static_cast<uint8_t>(*opcode), part.commandBytes[sim::kErase4kCommand], "command-bytes",
        sim::kErase4kCommand, "the 4 KiB erase instruction");
  }
  auto length = r.number("id-length", 1, 4);
  if (length && jedecId && *length != jedecId->size()) {
    r.fail(r.node("id-length"), fmt::format("id-length {} contradicts jedec-id, which has {} bytes", *length,
                                            jedecId->size()));
  }
  // The number of identifier bytes also supplies the length when the file gives none, so a
  // three-byte jedec-id sets the length byte to 3. A conflict with flag-bytes is then reported at
  // jedec-id, the key that caused it.
  if (!length && jedecId) length = jedecId->size();
  if (length) {
    set(table.contains("id-length") ? "id-length" : "jedec-id", static_cast<uint8_t>(*length),
        part.flagBytes[sim::kFlagIdLength], "flag-bytes", sim::kFlagIdLength, "the identifier length");
  }
  // The entry holds only a yes or no here, not the size: 256 and 64 both set the flag to 1, while
  // 1 or 32 set it to 0.
  if (auto granularity = r.number("program-granularity", 1, 0x10000)) {
    set("program-granularity", *granularity >= 64 ? 1 : 0, part.flagBytes[sim::kFlagPageProgram], "flag-bytes",
        sim::kFlagPageProgram, "programs 64 bytes or more");
  }
  if (auto protection = r.flag("non-volatile-protection")) {
    set("non-volatile-protection", *protection ? 1 : 0, part.flagBytes[sim::kFlagNonVolatileProtection],
        "flag-bytes", sim::kFlagNonVolatileProtection, "non-volatile protection");
  }
}

// One [[flash-part]]: an entry of the platform configuration database's part table.
sim::FlashPartEntry ReadFlashPart(const std::string& source, const toml::table& table) {
  // Fills a default entry from the raw keys and leaves the named SPI fields to ReadNamedSpiFields.
  // Only the token is required. ParseBoard uses it to detect duplicates, and it reads the key
  // again for the error position.
  TableReader r(source, table, "a [[flash-part]]");
  r.allow({"token", "name", "kind", "part-id", "part-word", "block-size-256", "block-size", "block-count",
           "id-address", "command-address1", "command-address2", "command-bytes", "flag-bytes", "extra-bytes",
           "erase-block-size", "extra-word", "aux1", "aux2", "raw-header", "raw-parameters", "parameters",
           "jedec-id", "erase-4k-opcode", "id-length", "program-granularity", "non-volatile-protection"});
  sim::FlashPartEntry part;
  const auto token = r.number("token", 1, 0xFFFFFFFF);
  if (!token) r.fail(table, "a flash part needs a token");
  part.token = static_cast<uint32_t>(*token);
  if (auto name = r.string("name")) part.name = *name;
  if (const toml::node* kind = table.get("kind")) {
    static const char* const kKinds[] = {"parallel-three-cycle", "parallel-one-cycle", "parallel-never-probed", "spi"};
    // 4 is one past the last kind and marks that no name matched. A kind that is neither a string
    // nor an integer also keeps it, since an empty optional equals none of the names.
    uint64_t code = 4;
    if (kind->is_integer()) {
      code = *r.number("kind", 0, 3);
    } else {
      const auto name = kind->value<std::string>();
      for (uint64_t i = 0; i < 4; ++i) {
        // The position in kKinds is the numeric kind, so the order of the names must follow
        // sim::FlashPartKind.
        if (name == kKinds[i]) code = i;
      }
      if (code == 4) {
        r.fail(*kind, "kind is 0 to 3 or one of: parallel-three-cycle, parallel-one-cycle, parallel-never-probed, spi");
      }
    }
    part.kind = static_cast<sim::FlashPartKind>(code);
  }
  if (auto id = r.number("part-id", 0, 0xFFFFFFFF)) part.partId = static_cast<uint32_t>(*id);
  if (auto word = r.number("part-word", 0, 0xFFFFFFFF)) part.partWord = static_cast<uint32_t>(*word);
  // Both keys set blockSize256, so with both present one would silently override the other.
  if (table.get("block-size-256") && table.get("block-size")) {
    r.fail(r.node("block-size"), "give block-size or block-size-256, not both");
  }
  if (auto size = r.number("block-size-256", 0, 0xFFFF)) part.blockSize256 = static_cast<uint16_t>(*size);
  // The limit 0xFFFF00 is 0xFFFF * 256, which keeps the quotient within 16 bits. A block size of
  // 0x10000 is stored as 0x100.
  if (auto size = r.number("block-size", 0, 0xFFFF00)) {
    if (*size % 256 != 0) r.fail(r.node("block-size"), "block-size must be a multiple of 256 bytes");
    part.blockSize256 = static_cast<uint16_t>(*size / 256);
  }
  if (auto count = r.number("block-count", 0, 0xFFFF)) part.blockCount = static_cast<uint16_t>(*count);
  // This is 2^63 - 1, the largest value the file format can hold, so for these addresses number in
  // effect refuses only negative ones.
  const uint64_t kAny = ~uint64_t(0) >> 1;  // TOML integers are signed 64-bit
  if (auto address = r.number("id-address", 0, kAny)) part.idAddress = *address;
  if (auto address = r.number("command-address1", 0, kAny)) part.commandAddress1 = *address;
  if (auto address = r.number("command-address2", 0, kAny)) part.commandAddress2 = *address;
  // The counts for this array and the next two are exact, so a list replaces a fixed number of
  // bytes and a short one is refused instead of leaving a mix of old and new bytes.
  if (auto bytes = r.byteList("command-bytes", 12, 12)) std::copy(bytes->begin(), bytes->end(), part.commandBytes.begin());
  if (auto bytes = r.byteList("flag-bytes", 7, 7)) std::copy(bytes->begin(), bytes->end(), part.flagBytes.begin());
  if (auto bytes = r.byteList("extra-bytes", 4, 4)) std::copy(bytes->begin(), bytes->end(), part.extraBytes.begin());
  if (auto size = r.number("erase-block-size", 0, 0xFFFFFFFF)) part.eraseBlockSize = static_cast<uint32_t>(*size);
  if (auto word = r.number("extra-word", 0, 0xFFFFFFFF)) part.extraWord = static_cast<uint32_t>(*word);
  if (auto bytes = r.byteList("aux1", 0, 32)) part.aux1 = *bytes;
  if (auto bytes = r.byteList("aux2", 0, 32)) part.aux2 = *bytes;
  if (auto bytes = r.byteList("raw-header", 0, 256)) part.rawHeader = *bytes;
  if (auto bytes = r.byteList("raw-parameters", 0, 256)) part.rawParameters = *bytes;
  if (auto parameters = r.flag("parameters")) part.withParameters = *parameters;
  // Has to come last: it compares the named fields with the kind, part id and raw bytes read
  // above.
  ReadNamedSpiFields(r, table, part);
  return part;
}

}  // namespace

// The simulator's own lists of the parts' bridge ids decide, as for the account.
std::optional<sim::PchFamily> FamilyOfPchDeviceId(uint16_t id) {
  // An id that neither family lists yields nullopt, which ReadPch takes as permission to keep both
  // the id and the family as they are.
  switch (sim::PchFamilyOfDeviceId(id)) {
    case sim::PchIdFamily::LP: return sim::PchFamily::LP;
    case sim::PchIdFamily::H: return sim::PchFamily::H;
    case sim::PchIdFamily::Neither: break;
  }
  return std::nullopt;
}

namespace {

// [pch]: the family and the bridge's device id must describe one PCH. A
// family alone brings a bridge id of its own; an id alone brings its family;
// an id no family lists (another maker's chipset) is kept as given.
void ReadPch(const std::string& source, const toml::table& table, sim::BoardConfig& config) {
  // Settles family and id together. Later steps read config.pchFamily, so this runs before
  // FitFunctionsToFamily.
  TableReader r(source, table, "[pch]");
  r.allow({"family", "device-id"});
  const auto family = r.text("family", {"LP", "H"});
  const auto id = r.number("device-id", 0, 0xFFFF);
  if (family) config.pchFamily = *family == "LP" ? sim::PchFamily::LP : sim::PchFamily::H;
  if (!id) {
    // Reached also for an empty [pch] table, where the family is still the default board's.
    // Assigning the id here keeps it matched to a family the file has just changed.
    config.pchDeviceId = DefaultPchDeviceId(config.pchFamily);
    return;
  }
  config.pchDeviceId = static_cast<uint16_t>(*id);
  const auto idFamily = FamilyOfPchDeviceId(config.pchDeviceId);
  if (!idFamily) return;
  // With no family in the file the id decides. If both are given they have to agree, and the
  // message suggests the id that would be used if device-id were left out.
  if (!family) {
    config.pchFamily = *idFamily;
  } else if (*idFamily != config.pchFamily) {
    r.fail(r.node("device-id"),
           fmt::format("device-id {:#06x} is an {}-family PCH's, not an {}-family one (family = \"{}\"; leave "
                       "device-id out for {:#06x})",
                       config.pchDeviceId, sim::PchFamilyName(*idFamily), sim::PchFamilyName(config.pchFamily),
                       sim::PchFamilyName(config.pchFamily), DefaultPchDeviceId(config.pchFamily)));
  }
}


}  // namespace

namespace {
// Serves both the lookup of a name and the list of names in the error message, so a device added
// here is accepted and listed at once.
const std::pair<const char*, sim::DeviceKind> kDeviceNames[] = {
    {"cmos", sim::DeviceKind::Cmos},        {"ec", sim::DeviceKind::Ec},        {"io-delay", sim::DeviceKind::DelayPort},
    {"post-code", sim::DeviceKind::PostCode}, {"pci", sim::DeviceKind::PciConfig}, {"sideband", sim::DeviceKind::Sideband},
    {"pit", sim::DeviceKind::Pit},          {"i2c", sim::DeviceKind::I2c},      {"flash", sim::DeviceKind::Flash},
    {"pmc", sim::DeviceKind::Pmc},          {"trace-hub", sim::DeviceKind::TraceHub}, {"spi", sim::DeviceKind::Spi},
};
}  // namespace

std::vector<std::string> AbsentDeviceNames() {
  std::vector<std::string> names;
  for (const auto& [name, kind] : kDeviceNames) names.emplace_back(name);
  return names;
}

std::optional<sim::DeviceKind> DeviceKindNamed(const std::string& name) {
  for (const auto& [known, kind] : kDeviceNames) {
    if (name == known) return kind;
  }
  return std::nullopt;
}

// Also the id that a [pch] section gets when it names a family but no device-id.
uint16_t DefaultPchDeviceId(sim::PchFamily family) { return family == sim::PchFamily::LP ? 0x9D4E : 0xA145; }

// The base that ParseBoard modifies. What is not set here comes from the initial values of
// sim::BoardSetup.
sim::BoardSetup DefaultBoard() {
  sim::BoardSetup board;
  board.name = "default LP laptop";
  board.config.pchFamily = sim::PchFamily::LP;
  board.config.pchDeviceId = DefaultPchDeviceId(sim::PchFamily::LP);
  return board;
}

// Reads the sections in an order that later steps depend on. The PCH family, [spi] and [spi-flash]
// must be in the config before FitDescriptorToFlash and FitFunctionsToFamily run, and
// [flash-parts] must be read before the [[flash-part]] list it governs. The first problem throws,
// so a caller gets either a complete board or an InputError.
sim::BoardSetup ParseBoard(const std::string& text, const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    // Syntax errors are converted, so callers see the same exception type for them as for bad
    // values.
    throw InputError(source, static_cast<int>(error.source().begin.line), std::string(error.description()));
  }
  sim::BoardSetup board = DefaultBoard();
  TableReader top(source, root, "the board file");
  top.allow({"name", "pch", "cpu", "ec", "devices", "cmos", "ec-ram", "memory", "pit", "i2c", "touchpad", "flash",
             "pmc", "trace", "spi", "spi-flash", "parallel-flash", "flash-part", "flash-parts", "pcd"});
  if (const toml::node* name = root.get("name")) {
    if (!name->is_string()) top.fail(*name, "name must be a string");
    board.name = *name->value<std::string>();
  }
  if (const toml::table* pch = top.subtable("pch")) ReadPch(source, *pch, board.config);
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
      // The file's ranges replace the default ones, and an empty list leaves the board without
      // SMRAM.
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
  // Sorting by start address makes it enough to compare each range with its successor. Ranges that
  // only touch are accepted: 0x1000+0x1000 ends at 0x2000, where the next may begin.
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
        // The name is dereferenced only once the item is known to be a string. Other types and
        // unknown names get the same error, which lists the valid names.
        const auto kind = item.is_string() ? DeviceKindNamed(*name) : std::nullopt;
        if (!kind) r.fail(item, fmt::format("absent devices are: {}", fmt::join(AbsentDeviceNames(), ", ")));
        board.config.absent.insert(*kind);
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
    // The pads in the file replace the default ones, so an empty touchpad list gives a board
    // without pads.
    board.config.touchpads.clear();
    for (const toml::node& item : *list) {
      const toml::table* table = item.as_table();
      if (table == nullptr) top.fail(item, "each touchpad is a [[touchpad]] table");
      board.config.touchpads.push_back(ReadTouchpad(source, *table));
    }
  }
  if (const toml::table* flash = top.subtable("flash")) ReadFlash(source, *flash, board.config.flash);
  if (const toml::table* spi = top.subtable("spi")) ReadSpi(source, *spi, board.config.spi);
  if (const toml::table* part = top.subtable("spi-flash")) ReadSpiFlash(source, *part, board.config.spiFlash);
  if (const toml::table* part = top.subtable("parallel-flash")) {
    ReadParallelFlash(source, *part, board.config.parallelFlash);
  }
  // Needs the results of both ReadSpi and ReadSpiFlash. The size check further down in turn relies
  // on the components chosen here.
  FitDescriptorToFlash(source, root, board.config);
  FitFunctionsToFamily(root, board.config);
  // The SPI part is the controller's first component: it cannot hold more than the descriptor says.
  const auto& spiPart = board.config.spiFlash;
  const auto& components = board.config.spi.components;
  // Holds as well when one side is a default, for example a components list that is too small for
  // the default part. An unfitted part skips the check.
  if (spiPart && !components.empty() && spiPart->size > components.front().size()) {
    // Looks for the best line to report: the part's size key, then the components key, then the
    // file as a whole if neither was written.
    const toml::node* at = nullptr;
    if (const toml::table* part = root.get_as<toml::table>("spi-flash")) at = part->get("size");
    if (at == nullptr) {
      if (const toml::table* spi = root.get_as<toml::table>("spi")) at = spi->get("components");
    }
    if (at == nullptr) at = &root;
    top.fail(*at, fmt::format("the [spi-flash] part of {} is larger than flash component 0 of [spi] ({}): the part "
                              "is that component",
                              SizeText(spiPart->size), SizeText(components.front().size())));
  }
  // Takes effect only if the file has [[flash-part]] entries; without them the default table
  // stays, whatever replace-default says.
  bool replaceDefault = true;
  if (const toml::table* parts = top.subtable("flash-parts")) {
    TableReader r(source, *parts, "[flash-parts]");
    r.allow({"remembered", "table", "replace-default"});
    if (auto token = r.number("remembered", 0, 0xFFFFFFFF)) board.rememberedFlashPart = static_cast<uint32_t>(*token);
    if (auto table = r.flag("table")) board.flashPartTable = *table;
    if (auto replace = r.flag("replace-default")) replaceDefault = *replace;
  }
  if (const toml::node* parts = root.get("flash-part")) {
    const toml::array* list = parts->as_array();
    if (list == nullptr) top.fail(*parts, "flash-part must be a list of [[flash-part]] tables");
    // The [[flash-part]]s replace the whole default table, or with replace-default = false
    // join it ahead of the generic SFDP entry, which any named part must precede.
    std::vector<sim::FlashPartEntry> defaults;
    if (!replaceDefault) defaults = std::move(board.flashParts);
    // Needed in both cases: it drops the default table when it is being replaced, and after the
    // move above it guarantees an empty vector to append to.
    board.flashParts.clear();
    std::vector<sim::FlashPartEntry> generic;
    // Splits the default entries into the generic one, held back until the end, and the others,
    // which keep their order at the front.
    for (sim::FlashPartEntry& part : defaults) {
      (part.token == sim::kGenericSfdpPartId ? generic : board.flashParts).push_back(std::move(part));
    }
    for (const toml::node& item : *list) {
      const toml::table* table = item.as_table();
      if (table == nullptr) top.fail(item, "each flash part is a [[flash-part]] table");
      sim::FlashPartEntry part = ReadFlashPart(source, *table);
      // Searches the entries kept from the default table as well as those the file has already
      // added, because a token must identify one part. The held-back generic entry is included,
      // although it is not yet in the table.
      for (const auto* others : {&board.flashParts, &generic}) {
        for (const sim::FlashPartEntry& other : *others) {
          if (other.token != part.token) continue;
          top.fail(*table->get("token"), fmt::format("token 0x{:X} is already {}'s{}", part.token,
                                                     other.name.empty() ? "another part" : other.name,
                                                     replaceDefault ? "" : " (in the default table)"));
        }
      }
      board.flashParts.push_back(std::move(part));
    }
    // Appended after the file's parts, which keeps the generic entry last.
    for (sim::FlashPartEntry& part : generic) board.flashParts.push_back(std::move(part));
  }
  if (const toml::table* pcd = top.subtable("pcd")) {
    TableReader r(source, *pcd, "[pcd]");
    r.allow({"undefined-answer"});
    if (auto answer = r.text("undefined-answer", {"zero", "garbage", "hang"})) {
      board.pcdUndefinedAnswer = *answer == "hang"      ? sim::PcdUndefinedAnswer::Hang
                                 : *answer == "garbage" ? sim::PcdUndefinedAnswer::Garbage
                                                        : sim::PcdUndefinedAnswer::Zero;
    }
  }
  if (const toml::table* cmos = top.subtable("cmos")) {
    // The section's bytes become the whole map, replacing what the default held. The keys are
    // addresses, so byteMap does the checking that allow does for other sections.
    board.cmos = TableReader(source, *cmos, "[cmos]").byteMap<uint8_t>(0xFF, "CMOS");
  }
  if (const toml::table* ecRam = top.subtable("ec-ram")) {
    board.ecRam = TableReader(source, *ecRam, "[ec-ram]").byteMap<uint16_t>(0xFFFF, "EC RAM");
  }
  return board;
}

// The path doubles as the source name, so errors name the file that was read.
sim::BoardSetup LoadBoardFile(const std::string& path) { return ParseBoard(ReadInputFile(path), path); }

}  // namespace boardsim
