/*
 * Renders a simulated board's settings as readable text in a layout close to the board file's own,
 * and marks values the file left out with the default or the setting they followed. ShowBoard
 * works from two readings of the same text: the parsed board supplies the values, and the raw TOML
 * tree tells only whether a key was written. Show walks the sections in a fixed order and sends
 * most values through a Printer, which compares each key with the tree and adds the mark.
 * ShowDefaultBoard takes the same path with no tree, so nothing counts as given.
 */
#include "tools/boardsim/show_board.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <set>
#include <sstream>

#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"

namespace boardsim {

namespace {

// `digits` is a minimum width for the digits after the 0x: Hex(0x2A, 4) gives 0x002A and Hex(0x2A)
// gives 0x2A. A value that needs more digits is printed whole, not cut.
std::string Hex(uint64_t value, int digits = 0) { return fmt::format("0x{:0{}X}", value, digits); }

std::string Bytes(const std::vector<uint8_t>& bytes) {
  std::string text = "[";
  // The text already holds "[", so a size above 1 means an earlier byte was written and a comma is
  // due. An empty vector yields "[]".
  for (uint8_t b : bytes) text += fmt::format("{}0x{:02X}", text.size() > 1 ? ", " : "", b);
  return text + "]";
}

// Picks the largest unit that divides the size exactly, so no figure is rounded: 1572864 is not a
// whole number of MiB and prints as "1536 KiB", and 1000 prints as "1000 bytes". The lower bounds
// matter for zero, which divides evenly by everything and would otherwise print as "0 MiB".
std::string Size(uint64_t bytes) {
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

const char* DeviceName(sim::DeviceKind kind) {
  // Without a default label, a compiler that warns about unhandled enumerators can point here when
  // a DeviceKind is added.
  switch (kind) {
    case sim::DeviceKind::Cmos: return "cmos";
    case sim::DeviceKind::Ec: return "ec";
    case sim::DeviceKind::DelayPort: return "io-delay";
    case sim::DeviceKind::PostCode: return "post-code";
    case sim::DeviceKind::PciConfig: return "pci";
    case sim::DeviceKind::Sideband: return "sideband";
    case sim::DeviceKind::Pit: return "pit";
    case sim::DeviceKind::I2c: return "i2c";
    case sim::DeviceKind::Flash: return "flash";
    case sim::DeviceKind::Pmc: return "pmc";
    case sim::DeviceKind::TraceHub: return "trace-hub";
    case sim::DeviceKind::Spi: return "spi";
  }
  // Reached only by a value that none of the cases names.
  return "?";
}

const char* PitFaultName(sim::PitFault fault) {
  switch (fault) {
    case sim::PitFault::None: return "none";
    case sim::PitFault::OutputNeverRises: return "output-never-rises";
    case sim::PitFault::OutputStuckHigh: return "output-stuck-high";
    case sim::PitFault::Port61ReadsAllOnes: return "port61-all-ones";
    case sim::PitFault::SmiInWindow: return "smi-in-window";
  }
  return "?";
}

// Writes `key = value` lines under section headers, marking each value the
// file did not give.
class Printer {
 public:
  // Keeps a reference and a pointer and owns neither, so the stream and the table must outlive the
  // Printer. A null `root` means there is no file, and given() then answers false for any path.
  Printer(std::ostream& out, const toml::table* root) : out_(out), root_(root) {}

  void section(const std::string& header) { out_ << "\n" << header << "\n"; }

  // `path` is where the key sits in the file ("pch.device-id"); `derived`
  // names what a value left out followed, instead of "default".
  void line(const std::string& path, const std::string& key, const std::string& value,
            const std::string& derived = "") {
    out_ << "  " << key << " = " << value;
    // `derived` is used only when the key is missing, so callers can pass it without first
    // checking whether the file gave the value.
    if (!given(path)) out_ << " (" << (derived.empty() ? "default" : derived) << ")";
    out_ << "\n";
  }

  // A line under a table of an array of tables ([[touchpad]] i).
  void itemLine(const toml::table* item, const std::string& key, const std::string& value,
                const std::string& derived = "") {
    out_ << "  " << key << " = " << value;
    // `key` serves both as the printed label and as the name looked up in the table, so it must be
    // spelled as the file spells it. line() takes a separate path because its label may differ
    // from the key. A null `item` marks the value as left out.
    if (item == nullptr || !item->contains(key)) out_ << " (" << (derived.empty() ? "default" : derived) << ")";
    out_ << "\n";
  }

  // Tests presence only: a key set to the same value as its default still counts as given, and a
  // path to a whole table such as "spi-flash" works too.
  bool given(const std::string& path) const { return root_ != nullptr && root_->at_path(path).node() != nullptr; }

  // Returns null when there is no file, no such array, too few entries, or an entry that is not a
  // table; itemLine() accepts that null.
  const toml::table* item(const char* array, size_t index) const {
    if (root_ == nullptr) return nullptr;
    const toml::array* list = root_->get_as<toml::array>(array);
    return list != nullptr && index < list->size() ? (*list)[index].as_table() : nullptr;
  }

  std::ostream& out() { return out_; }

 private:
  std::ostream& out_;
  const toml::table* root_;
};

void Show(std::ostream& out, const sim::BoardSetup& board, const toml::table* root) {
  Printer p(out, root);
  const sim::BoardConfig& c = board.config;
  out << "board \"" << board.name << "\"" << (p.given("name") ? "" : " (default)") << "\n";

  p.section("[pch]");
  const char* family = c.pchFamily == sim::PchFamily::LP ? "LP" : "H";
  p.line("pch.family", "family", family, FamilyOfPchDeviceId(c.pchDeviceId) ? "from device-id" : "");
  // The id is said to follow the family only if the file named the family. With family H given and
  // no device-id, the note reads "default of family H"; with neither given it is plain "default".
  p.line("pch.device-id", "device-id", Hex(c.pchDeviceId, 4),
         p.given("pch.family") ? fmt::format("default of family {}", family) : "");

  // The other PCH functions' ids follow an H family too.
  const std::string familyDefault = c.pchFamily == sim::PchFamily::H ? "default of family H" : "";

  p.section("[cpu]");
  // Integer division drops any part below one MHz.
  p.line("cpu.tsc-mhz", "tsc-mhz", fmt::format("{}", c.tscHz / 1'000'000));
  p.line("cpu.count", "count", fmt::format("{}", board.cpuCount));

  p.section("[memory]");
  p.line("memory.dram-mib", "dram-mib", fmt::format("{}", board.dramSize >> 20));
  std::string smram;
  for (const sim::SmramRange& range : board.smram) {
    smram += fmt::format("{}{{ start = {}, size = {} }}", smram.empty() ? "" : ", ", Hex(range.start),
                         Hex(range.size));
  }
  p.line("memory.smram", "smram", "[" + smram + "]");

  p.section("[ec]");
  p.line("ec.latency-ns", "latency-ns", fmt::format("{}", c.ecLatencyNs));
  p.line("ec.fault", "fault",
         c.ecFault == sim::EcFault::None       ? "none"
         : c.ecFault == sim::EcFault::IbfStuck ? "ibf-stuck"
                                               : "obf-never-set");
  p.line("ec.status-extra-bits", "status-extra-bits", Hex(c.ecExtraStatusBits, 2));

  p.section("[pit]");
  p.line("pit.counter2-control", "counter2-control", Hex(c.pit.counter2Control, 2));
  p.line("pit.counter2-count", "counter2-count", Hex(c.pit.counter2Count, 4));
  p.line("pit.fault", "fault", PitFaultName(c.pit.fault));
  p.line("pit.smi-us", "smi-us", fmt::format("{}", c.pit.smiMicroseconds));

  p.section("[i2c]");
  p.line("i2c.presence", "presence",
         c.i2c.presence == sim::I2cPresence::Present        ? "present"
         : c.i2c.presence == sim::I2cPresence::ConfigHidden ? "config-hidden"
                                                            : "absent");
  p.line("i2c.vendor-id", "vendor-id", Hex(c.i2c.vendorId, 4));
  p.line("i2c.device-id", "device-id", Hex(c.i2c.deviceId, 4), familyDefault);
  p.line("i2c.bar", "bar", Hex(c.i2c.bar, 8));
  p.line("i2c.interrupt-mask", "interrupt-mask", Hex(c.i2c.interruptMask, 3));
  p.line("i2c.fault", "fault",
         c.i2c.fault == sim::I2cFault::None                    ? "none"
         : c.i2c.fault == sim::I2cFault::EnableStatusNeverSets ? "enable-never-sets"
                                                               : "enable-never-clears");

  for (size_t i = 0; i < c.touchpads.size(); ++i) {
    const sim::HidTouchpadConfig& pad = c.touchpads[i];
    // Pairs pad i of the board with the i-th [[touchpad]] table, so the marks are right only while
    // both lists keep the same order.
    const toml::table* item = p.item("touchpad", i);
    p.section(fmt::format("[[touchpad]] {}", i));
    // Joins two descriptor bytes, low byte first: 0x34 then 0x12 gives 0x1234. The shift binds
    // tighter than the `|`, and the cast brings the promoted int back to 16 bits. The ids are read
    // at offsets 20 and 22, so the descriptor must hold at least 24 bytes.
    const auto idAt = [&](size_t offset) {
      return static_cast<uint16_t>(pad.descriptor[offset] | pad.descriptor[offset + 1] << 8);
    };
    // When the file spells out the descriptor, a product id it does not list separately is
    // reported as coming from those bytes.
    const bool inDescriptor = item != nullptr && item->contains("descriptor");
    p.itemLine(item, "address", Hex(pad.address, 2));
    p.itemLine(item, "vendor-id", Hex(idAt(20), 4));
    p.itemLine(item, "product-id", Hex(idAt(22), 4), inDescriptor ? "from descriptor" : "");
    p.itemLine(item, "descriptor-register", Hex(pad.descriptorRegister, 4),
               item != nullptr ? fmt::format("the rule for address {}", Hex(pad.address, 2)) : "");
    p.itemLine(item, "fitting",
               pad.fitting == sim::TouchpadFitting::Fitted   ? "fitted"
               : pad.fitting == sim::TouchpadFitting::Absent ? "absent"
                                                             : "refuses-data");
    p.itemLine(item, "descriptor", Bytes({pad.descriptor.begin(), pad.descriptor.end()}), "generated");
  }
  if (c.touchpads.empty()) p.section("[[touchpad]] none");

  p.section("[flash]");
  if (c.flash.empty()) out << "  (erased: no bytes set) (default)\n";
  // Only the length and start address of each run are shown, not its contents.
  for (const sim::FlashBytes& bytes : c.flash) {
    out << fmt::format("  {} bytes from 0x{:08X}\n", bytes.bytes.size(), bytes.address);
  }

  p.section("[pmc]");
  p.line("pmc.presence", "presence", c.pmc.present ? "present" : "absent");
  p.line("pmc.device-id", "device-id", Hex(c.pmc.deviceId, 4), familyDefault);
  p.line("pmc.base", "base", Hex(c.pmc.base, 8));
  p.line("pmc.trace-hub", "trace-hub", c.pmc.traceHubDisabled ? "disabled" : "enabled");

  p.section("[trace]");
  p.line("trace.hub", "hub", c.traceHub.on ? "on" : "off");

  const sim::SpiControllerConfig& spi = c.spi;
  p.section("[spi]");
  p.line("spi.presence", "presence",
         spi.presence == sim::SpiPresence::Present  ? "present"
         : spi.presence == sim::SpiPresence::Absent ? "absent"
                                                    : "unassigned");
  p.line("spi.device-id", "device-id", Hex(spi.deviceId, 4), familyDefault);
  p.line("spi.bar", "bar", Hex(spi.bar, 8));
  std::string components;
  uint64_t total = 0;
  for (const sim::SpiFlashComponent& component : spi.components) {
    components += fmt::format("{}{} (density code {})", components.empty() ? "" : ", ", Size(component.size()),
                              component.densityCode);
    // Adds up the component sizes while the list is built; two parts of 8 MiB give a flash size of
    // 16 MiB below.
    total += component.size();
  }
  // The note needs both a [spi-flash] table in the file and a fitted part on the board, and it
  // appears only if the file did not set the components itself.
  p.line("spi.components", "components", "[" + components + "]",
         p.given("spi-flash") && c.spiFlash ? "holds the [spi-flash] part" : "");
  // Written directly, not through line(), because the total is computed here and has no key that
  // could be given or left out.
  out << fmt::format("  flash size = {}\n", Size(total));
  // Indexed by region number in the loop below, so it needs a name for each entry of spi.regions;
  // a sixth region would read past the end.
  static const char* const kRegionNames[] = {"descriptor", "BIOS", "ME", "GbE", "platform data"};
  for (size_t i = 0; i < spi.regions.size(); ++i) {
    const auto& region = spi.regions[i];
    const std::string value = region ? fmt::format("0x{:06X}-0x{:06X}", region->base, region->limit) : "unused";
    // The regions share one path, so either all of them carry the note or none does.
    p.line("spi.regions", fmt::format("region {} ({})", i, kRegionNames[i]), value, "laid over the components");
  }
  p.line("spi.host-read", "host-read", Hex(spi.hostRead, 2));
  p.line("spi.host-write", "host-write", Hex(spi.hostWrite, 2));
  p.line("spi.granted-read", "granted-read", Hex(spi.grantedRead, 2));
  p.line("spi.granted-write", "granted-write", Hex(spi.grantedWrite, 2));
  p.line("spi.descriptor-valid", "descriptor-valid", spi.descriptorValid ? "true" : "false");
  p.line("spi.memory-decode", "memory-decode", spi.memoryDecode ? "true" : "false");

  p.section("[spi-flash]");
  // The part is optional and is dereferenced only in the else branch; without one, a single
  // "fitted = false" line stands for the section.
  if (!c.spiFlash) {
    p.line("spi-flash.fitted", "fitted", "false");
  } else {
    const sim::SpiFlashPartConfig& part = *c.spiFlash;
    p.line("spi-flash.name", "name", "\"" + part.name + "\"");
    p.line("spi-flash.jedec-id", "jedec-id", Bytes(part.jedecId));
    // Shows the size twice, exact and readable: 0x1000000 (16 MiB).
    p.line("spi-flash.size", "size", fmt::format("{} ({})", Hex(part.size), Size(part.size)));
    p.line("spi-flash.erase-4k-opcode", "erase-4k-opcode", part.erase4kOpcode ? Hex(*part.erase4kOpcode, 2) : "none");
    p.line("spi-flash.program-granularity", "program-granularity", fmt::format("{}", part.programGranularity));
    p.line("spi-flash.non-volatile-protection", "non-volatile-protection",
           part.nonVolatileProtection ? "true" : "false");
    p.line("spi-flash.sfdp", "sfdp", part.sfdp ? "true" : "false");
    p.line("spi-flash.sfdp-revision", "sfdp-revision",
           part.sfdpLayout.revision == sim::SfdpRevision::V1_6 ? "1.6" : "1.0");
    p.line("spi-flash.sfdp-table-pointer", "sfdp-table-pointer", Hex(part.sfdpLayout.basicTablePointer));
    std::string more;
    for (sim::SfdpTable table : part.sfdpLayout.moreTables) {
      more += fmt::format("{}\"{}\"", more.empty() ? "" : ", ",
                          table == sim::SfdpTable::SectorMap ? "sector-map" : "4-byte-instructions");
    }
    p.line("spi-flash.sfdp-more-tables", "sfdp-more-tables", "[" + more + "]");
    // Appears only when the board carries raw SFDP bytes, and gives their count instead of a dump.
    if (part.rawSfdp) p.line("spi-flash.sfdp-bytes", "sfdp-bytes", fmt::format("{} bytes", part.rawSfdp->size()));
  }

  p.section("[parallel-flash]");
  if (!c.parallelFlash) {
    out << "  none (default)\n";
  } else {
    const sim::ParallelFlashConfig& part = *c.parallelFlash;
    p.line("parallel-flash.name", "name", "\"" + part.name + "\"");
    p.line("parallel-flash.entry", "entry",
           part.entry == sim::ParallelFlashEntry::ThreeCycle ? "three-cycle" : "one-cycle");
    p.line("parallel-flash.manufacturer-id", "manufacturer-id", Hex(part.manufacturerId, 2));
    p.line("parallel-flash.device-id", "device-id", Hex(part.deviceId, 2));
    p.line("parallel-flash.base", "base", Hex(part.base, 8));
    p.line("parallel-flash.size", "size", Hex(part.size));
  }

  p.section("[flash-parts]");
  p.line("flash-parts.table", "table", board.flashPartTable ? "true" : "false");
  p.line("flash-parts.remembered", "remembered", Hex(board.rememberedFlashPart));
  // given() is false when `root` is null, so the short circuit also guards the dereference on the
  // next line. A missing key or a value that does not read as a bool counts as true.
  const bool replaceDefault = !p.given("flash-parts.replace-default") ||
                              root->at_path("flash-parts.replace-default").value<bool>().value_or(true);
  p.line("flash-parts.replace-default", "replace-default", replaceDefault ? "true" : "false");
  // Which entries the file gave: matched by token.
  std::set<uint32_t> fileTokens;
  if (root != nullptr) {
    if (const toml::array* list = root->get_as<toml::array>("flash-part")) {
      for (const toml::node& item : *list) {
        if (const toml::table* t = item.as_table()) {
          const toml::node* node = t->get("token");
          // is_integer() comes first because value<int64_t>() may also convert other types, such
          // as a bool. Entries with no integer token are skipped.
          if (auto token = node != nullptr && node->is_integer() ? node->value<int64_t>() : std::nullopt) {
            // Narrowed to 32 bits so that it compares equal to the token in the board's entry.
            fileTokens.insert(static_cast<uint32_t>(*token));
          }
        }
      }
    }
  }
  for (const sim::FlashPartEntry& part : board.flashParts) {
    const bool fromFile = fileTokens.contains(part.token);
    // The block size is held in units of 256 bytes, so a stored 16 prints as 4096. The kind is
    // cast because fmt does not format a scoped enum by itself.
    out << fmt::format("  [[flash-part]] token {} \"{}\": kind {}, part-id {}, {} blocks of {} bytes",
                       Hex(part.token), part.name, static_cast<int>(part.kind), Hex(part.partId),
                       part.blockCount, part.blockSize256 * 256u);
    // These details are read from the command and flag bytes, so they are shown only for an SPI
    // entry that has parameters and whose parameters were not given raw.
    if (part.kind == sim::FlashPartKind::Spi && part.withParameters && !part.rawParameters) {
      out << fmt::format(", erase-4k-opcode {}, id-length {}, programs 64 bytes or more {}, "
                         "non-volatile protection {}",
                         Hex(part.commandBytes[sim::kErase4kCommand], 2), part.flagBytes[sim::kFlagIdLength],
                         part.flagBytes[sim::kFlagPageProgram] ? "yes" : "no",
                         part.flagBytes[sim::kFlagNonVolatileProtection] ? "yes" : "no");
    }
    out << (fromFile ? "\n" : " (default table)\n");
  }

  p.section("[pcd]");
  p.line("pcd.undefined-answer", "undefined-answer",
         board.pcdUndefinedAnswer == sim::PcdUndefinedAnswer::Zero      ? "zero"
         : board.pcdUndefinedAnswer == sim::PcdUndefinedAnswer::Garbage ? "garbage"
                                                                        : "hang");

  p.section("[devices]");
  std::string absent;
  for (sim::DeviceKind kind : c.absent) absent += fmt::format("{}\"{}\"", absent.empty() ? "" : ", ", DeviceName(kind));
  p.line("devices.absent", "absent", "[" + absent + "]");

  p.section("[cmos]");
  if (board.cmos.empty()) out << "  none set (default)\n";
  for (const auto& [index, value] : board.cmos) out << fmt::format("  0x{:02X} = 0x{:02X}\n", index, value);
  p.section("[ec-ram]");
  if (board.ecRam.empty()) out << "  none set (default)\n";
  for (const auto& [address, value] : board.ecRam) out << fmt::format("  0x{:04X} = 0x{:02X}\n", address, value);
}

}  // namespace

std::string ShowBoard(const std::string& text, const std::string& source) {
  // Runs before the tree is built, so a file that ParseBoard rejects with an exception produces no
  // output at all.
  const sim::BoardSetup board = ParseBoard(text, source);  // refuses what the file cannot mean
  const toml::table root = toml::parse(text, source);
  std::ostringstream out;
  out << "# " << source << "\n";
  // `root` is a local that Show only borrows; it stays alive until the text has been written.
  Show(out, board, &root);
  return out.str();
}

std::string ShowDefaultBoard() {
  std::ostringstream out;
  out << "# the built-in board\n";
  // The null table makes Show mark the values as defaults. The temporary board lives until the
  // call returns, which is long enough because the Printer keeps no reference to it.
  Show(out, DefaultBoard(), nullptr);
  return out.str();
}

}  // namespace boardsim
