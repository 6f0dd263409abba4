/*
 * Turns a TOML list of flash parts into lives that test how the firmware identifies them. The
 * reader checks the list, the planner makes two lives per part, and running one fits the part to a
 * board, works out from the same facts what should be found, boots, and compares. The expectation
 * follows the part table's order, so a part may rightly be found through an earlier entry. A
 * part's index in the list ties it all together: it selects the fitted part and gives its entry's
 * token, so reordering the list changes tokens and can change results.
 */
#include "tools/campaign/flash_parts.h"

#include <fmt/format.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cctype>
#include <set>

#include "sim/devices/spi_flash_part.h"
#include "tools/boardsim/board_file.h"
#include "tools/boardsim/input_error.h"
#include "tools/boardsim/scenario_file.h"

namespace campaign {

namespace {

using boardsim::InputError;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
constexpr uint64_t kGiB = 1024 * kMiB;
constexpr uint64_t kBlock4k = 4 * kKiB;
constexpr uint64_t kBlock64k = 64 * kKiB;
constexpr uint64_t kSmallestPart = 64 * kKiB;
constexpr uint64_t kLargestSpiPart = 2 * kGiB;  // the record's 32-bit device size holds no more
// A parallel part sits at the top of the 6 MiB flash window.
constexpr uint64_t kLargestParallelPart = 4 * kMiB;
// Listed parts get tokens from here upwards in list order; see FlashPartToken.
constexpr uint32_t kFirstToken = 0x1000;
// Parallel parts end here, so a part's base address is this minus its size.
constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr uint8_t kNoInstruction = 0xFF;  // JESD216's "not supported"

// The instructions the table's command bytes hold, in its order; byte 1, the
// 4 KiB erase, is the part's own.
constexpr std::array<uint8_t, 12> kSpiCommands = {0x02, 0x20, 0x05, 0x03, 0x06, 0x01,
                                                  0x9F, 0xD8, 0xC7, 0x0B, 0x04, 0x5A};

int LineOf(const toml::node& node) { return static_cast<int>(node.source().begin.line); }

// n & (n - 1) clears the lowest set bit, which leaves zero only for a single bit: 0x3000 & 0x2FFF
// is 0x2000, so 12 KiB fails. Zero would pass that test and is ruled out first.
bool PowerOfTwo(uint64_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Uses the largest unit that divides the size exactly, so messages never round: 1536 KiB stays
// "1536 KiB" because it is not a whole number of MiB.
std::string SizeText(uint64_t bytes) {
  if (bytes >= kGiB && bytes % kGiB == 0) return fmt::format("{} GiB", bytes / kGiB);
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  for (uint8_t b : bytes) text += fmt::format("{}{:02X}", text.empty() ? "" : " ", b);
  return text;
}

// Reads one [[part]], refusing what no real part could be.
class PartReader {
 public:
  // Keeps references to both arguments, so the source name and the table must outlive the reader.
  PartReader(const std::string& source, const toml::table& table) : source_(source), table_(table) {}

  // Marked noreturn because callers go on to use the value they have just checked, with no return
  // after a failure.
  [[noreturn]] void fail(const toml::node& node, const std::string& problem) const {
    throw InputError(source_, LineOf(node), problem);
  }
  // Points at the key's own line when the key is present, otherwise at the [[part]] table.
  [[noreturn]] void failAt(const char* key, const std::string& problem) const {
    const toml::node* node = table_.get(key);
    fail(node != nullptr ? *node : static_cast<const toml::node&>(table_), problem);
  }

  // A misspelt optional key would otherwise be ignored and the part silently given a default.
  void allow(std::initializer_list<const char*> keys) const {
    for (auto&& [key, node] : table_) {
      const std::string_view name = key.str();
      if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return name == k; })) {
        fail(node, fmt::format("unknown key '{}' in a [[part]]", key.str()));
      }
    }
  }
  void refuse(const char* key, const std::string& why) const {
    if (table_.contains(key)) failAt(key, fmt::format("{} {}", key, why));
  }

  // The reference points into the parsed table and is valid as long as that table is.
  const toml::node& require(const char* key) const {
    const toml::node* node = table_.get(key);
    if (node == nullptr) fail(table_, fmt::format("the [[part]] has no {}", key));
    return *node;
  }

  std::string text(const char* key) const {
    const toml::node& node = require(key);
    const auto value = node.value<std::string>();
    if (!node.is_string() || !value || value->empty()) fail(node, fmt::format("{} must be a non-empty string", key));
    return *value;
  }

  bool flag(const char* key) const {
    const toml::node& node = require(key);
    if (!node.is_boolean()) fail(node, fmt::format("{} must be true or false", key));
    return *node.value<bool>();
  }

  // Both bounds are inclusive. Equal bounds ask for an exact count, and the message then names one
  // number instead of a range.
  std::vector<uint8_t> bytes(const char* key, size_t minCount, size_t maxCount) const {
    const toml::node& node = require(key);
    const toml::array* list = node.as_array();
    const std::string count =
        minCount == maxCount ? fmt::format("{}", minCount) : fmt::format("{} to {}", minCount, maxCount);
    if (list == nullptr || list->size() < minCount || list->size() > maxCount) {
      fail(node, fmt::format("{} must be a list of {} bytes", key, count));
    }
    std::vector<uint8_t> out;
    for (const toml::node& item : *list) {
      const auto value = item.value<int64_t>();
      // value<int64_t>() also converts booleans and whole floating numbers, so the type is tested
      // separately to keep `true` or 2.0 from passing as a byte.
      if (!item.is_integer() || !value || *value < 0 || *value > 0xFF) {
        fail(item, fmt::format("{} bytes run from 0 to 0xff", key));
      }
      out.push_back(static_cast<uint8_t>(*value));
    }
    return out;
  }

  // Identifier bytes: a floating or grounded bus reads 0xFF or 0x00, which no maker has.
  std::vector<uint8_t> identifier(size_t minCount, size_t maxCount) const {
    std::vector<uint8_t> id = bytes("jedec-id", minCount, maxCount);
    // Reading id[0] relies on the caller asking for at least one byte; bytes() has already refused
    // a shorter list.
    if (id[0] == 0x00 || id[0] == 0xFF) {
      failAt("jedec-id", fmt::format("jedec-id begins with manufacturer {:#04x}, which is what a bus without a part "
                                     "reads",
                                     id[0]));
    }
    return id;
  }

  // Bytes as a number or as "<n> KiB", "<n> MiB", "<n> GiB": a power of two from `min` to `max`.
  uint64_t size(const char* key, uint64_t min, uint64_t max) const {
    const toml::node& node = require(key);
    uint64_t bytes = 0;
    if (node.is_integer()) {
      const int64_t value = *node.value<int64_t>();
      // Refused before the cast, which would turn a negative number into a huge unsigned one.
      if (value <= 0) fail(node, fmt::format("{} must be a positive number of bytes", key));
      bytes = static_cast<uint64_t>(value);
    } else if (node.is_string()) {
      const std::string value = *node.value<std::string>();
      size_t digits = 0;
      while (digits < value.size() && std::isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
      // Exactly one space must stand between number and unit: "16MiB" gives an empty unit and "16
      // MiB" a unit with a leading space, and both end with scale 0 and are refused.
      const std::string unit = digits < value.size() && value[digits] == ' ' ? value.substr(digits + 1) : "";
      const uint64_t scale = unit == "KiB" ? kKiB : unit == "MiB" ? kMiB : unit == "GiB" ? kGiB : 0;
      // At most six digits keeps the product far below 64 bits: even 999999 GiB is under 2^50
      // bytes. It also keeps stoull from throwing on an overlong number.
      if (digits == 0 || digits > 6 || scale == 0) {
        fail(node, fmt::format("{} '{}' is not a size: write bytes or \"<n> KiB\", \"<n> MiB\", \"<n> GiB\"", key,
                               value));
      }
      // "16 MiB" becomes 16 * 1048576 = 16777216.
      bytes = std::stoull(value.substr(0, digits)) * scale;
    } else {
      fail(node, fmt::format("{} must be a number of bytes or a string such as \"16 MiB\"", key));
    }
    // Tested before the range, so "0 KiB" is reported here as not being a power of two.
    if (!PowerOfTwo(bytes)) fail(node, fmt::format("{} {} is not a power of two", key, SizeText(bytes)));
    if (bytes < min || bytes > max) {
      fail(node, fmt::format("{} {} is out of range ({} to {})", key, SizeText(bytes), SizeText(min), SizeText(max)));
    }
    return bytes;
  }

  bool has(const char* key) const { return table_.contains(key); }

 private:
  const std::string& source_;
  const toml::table& table_;
};

// Reads the keys both families share, then follows one of two sets of rules by interface; the
// parallel one returns early. Later code casts sizes and block counts to 16 and 32 bits without
// looking again, and relies on the limits enforced here.
FlashPartFacts ReadPart(const std::string& source, const toml::table& table) {
  PartReader r(source, table);
  r.allow({"vendor", "name", "interface", "jedec-id", "size", "erase-4k", "erase-block-size", "sfdp",
           "program-granularity", "non-volatile-protection"});
  FlashPartFacts part;
  part.line = LineOf(table);
  part.vendor = r.text("vendor");
  part.name = r.text("name");
  // The name is the life's id: one word.
  for (char c : part.name) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '/' || std::iscntrl(static_cast<unsigned char>(c))) {
      r.failAt("name", fmt::format("name '{}' may hold no spaces or '/': it names the part's lives", part.name));
    }
  }
  // Without the key the part keeps the interface that FlashPartFacts starts with.
  if (r.has("interface")) {
    const std::string interface = r.text("interface");
    if (interface == "spi") {
      part.interface = FlashInterface::Spi;
    } else if (interface == "parallel-three-cycle") {
      part.interface = FlashInterface::ParallelThreeCycle;
    } else if (interface == "parallel-one-cycle") {
      part.interface = FlashInterface::ParallelOneCycle;
    } else {
      r.failAt("interface", fmt::format("interface '{}' is not one of: spi, parallel-three-cycle, parallel-one-cycle",
                                        interface));
    }
  }

  if (part.interface != FlashInterface::Spi) {
    // Refused rather than ignored, so that a list cannot state a fact that has no effect.
    for (const char* key : {"erase-4k", "sfdp", "program-granularity", "non-volatile-protection"}) {
      r.refuse(key, "is an SPI part's; a parallel part has none");
    }
    // Exactly two bytes: FlashPartBoard passes the first on as the manufacturer and the second as
    // the device.
    part.jedecId = r.identifier(2, 2);
    part.size = r.size("size", kSmallestPart, kLargestParallelPart);
    part.eraseBlockSize = r.has("erase-block-size") ? r.size("erase-block-size", 256, part.size) : kBlock64k;
    // The header counts blocks in 16 bits, of at most 0xFFFF * 256 bytes.
    if (part.eraseBlockSize / 256 > 0xFFFF || part.size / part.eraseBlockSize > 0xFFFF) {
      r.failAt("erase-block-size", "erase-block-size leaves more blocks than a part table entry counts");
    }
    return part;
  }

  // The fitted part may send up to eight bytes, although a table entry compares no more than the
  // first four.
  part.jedecId = r.identifier(1, 8);
  part.size = r.size("size", kSmallestPart, kLargestSpiPart);
  const toml::node& erase = r.require("erase-4k");
  // Any value that is not a string gives an empty optional here, which does not equal "none", and
  // falls to the integer test.
  if (erase.value<std::string>() == "none") {
    part.erase4kOpcode.reset();
  } else if (erase.is_integer()) {
    const int64_t opcode = *erase.value<int64_t>();
    // 0xFF is kept out because the table uses it to mark a missing instruction; accepted as an
    // opcode, it could not be told from "none".
    if (opcode < 0 || opcode >= kNoInstruction) {
      r.fail(erase, fmt::format("erase-4k {:#x} is no instruction (0 to 0xfe, or \"none\")", opcode));
    }
    part.erase4kOpcode = static_cast<uint8_t>(opcode);
  } else {
    r.fail(erase, "erase-4k must be the 4 KiB erase instruction or \"none\"");
  }
  part.sfdp = r.flag("sfdp");
  // Tests whether there is an instruction, not its value: opcode 0 counts as one.
  if (part.erase4kOpcode) {
    // The key is allowed here but can merely confirm 4 KiB, since the erase instruction already
    // settles the smallest block.
    if (r.has("erase-block-size") && r.size("erase-block-size", 256, part.size) != kBlock4k) {
      r.failAt("erase-block-size", "erase-block-size must be 4 KiB for a part with the 4 KiB erase");
    }
    part.eraseBlockSize = kBlock4k;
  } else {
    // The lower bound is 8 KiB because a part that erases 4 KiB blocks has to name its instruction
    // in erase-4k.
    part.eraseBlockSize = r.has("erase-block-size") ? r.size("erase-block-size", 8 * kKiB, part.size) : kBlock64k;
    if (part.eraseBlockSize > part.size) {
      r.failAt("size", fmt::format("a part of {} cannot erase blocks of {}", SizeText(part.size),
                                   SizeText(part.eraseBlockSize)));
    }
    // The entry stores the block in units of 256 bytes in 16 bits. A 16 MiB block would be 65536
    // units, one too many, so 8 MiB (32768 units) is the largest power of two that fits.
    if (part.eraseBlockSize / 256 > 0xFFFF) {
      r.failAt("erase-block-size", "erase-block-size is more than a part table entry holds (16 MiB)");
    }
  }
  if (r.has("program-granularity")) {
    const toml::node& node = r.require("program-granularity");
    const auto value = node.value<int64_t>();
    if (!node.is_integer() || !value || *value < 1 || *value > 0x10000) {
      r.fail(node, "program-granularity must be a number of bytes from 1 to 65536");
    }
    // Need not be a power of two. The table entry and the expectation only ask whether it is at
    // least 64; the board gets the exact number.
    part.programGranularity = static_cast<uint32_t>(*value);
  }
  if (r.has("non-volatile-protection")) part.nonVolatileProtection = r.flag("non-volatile-protection");
  return part;
}

// The identifier bytes a table entry compares: what the part sends, up to the
// four the entry holds.
std::vector<uint8_t> EntryIdBytes(const FlashPartFacts& part) {
  const size_t n = std::min<size_t>(part.jedecId.size(), 4);
  return {part.jedecId.begin(), part.jedecId.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The first byte sent lands in the lowest bits: EF 40 18 becomes 0x1840EF. Bytes after the fourth
// are ignored, and a short list leaves the high bytes zero.
uint32_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 4; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

// The block the entry's header counts: the smallest erase block, or 64 KiB
// blocks when a 16-bit count cannot reach the end of the part in small ones.
uint64_t HeaderBlock(const FlashPartFacts& part) {
  // A 256 MiB part with 4 KiB blocks would need 65536 of them, one more than 16 bits count, so its
  // header says 4096 blocks of 64 KiB. At 128 MiB the count is 32768 and the 4 KiB block stays.
  return part.size / part.eraseBlockSize <= 0xFFFF ? part.eraseBlockSize : kBlock64k;
}

// The part ends exactly at 4 GiB: one of 512 KiB starts at 0xFFF80000.
uint64_t ParallelBase(const FlashPartFacts& part) { return kFourGiB - part.size; }

// The record's size code: the size as 64 KiB << code, 0xFF for any other
// size. A table entry's conversion knows codes up to 9 (32 MiB); the SFDP
// path up to 8 (16 MiB), so a 32 MiB part found by its tables gets 0xFF.
constexpr uint8_t kLargestEntryCode = 9;
constexpr uint8_t kLargestSfdpCode = 8;
uint8_t ExpectedSizeCode(uint64_t size, uint8_t largestCode) {
  // 128 KiB is code 1 and 16 MiB is code 8. The search starts at 1, so a 64 KiB part gets 0xFF and
  // not 0.
  for (uint8_t code = 1; code <= largestCode; ++code) {
    if (size == kBlock64k << code) return code;
  }
  return 0xFF;
}

// The flag word of the SPI parameters from an entry's flag bytes, as the
// table's layout assigns them.
uint32_t EntryFlags(const sim::FlashPartEntry& entry) {
  // Bytes 0 to 3 give one bit each (bits 0 to 3), bytes 4 and 5 three bits each (4 to 6 and 7 to
  // 9), and byte 6 gives bit 10. Bits 4 to 6 carry the identifier length, so a length of 4 adds
  // 0x40.
  const auto& b = entry.flagBytes;
  uint32_t flags = 0;
  for (uint32_t bit = 0; bit < 4; ++bit) flags |= uint32_t{b[bit] & 1u} << bit;
  flags |= uint32_t{b[4] & 7u} << 4;
  flags |= uint32_t{b[5] & 7u} << 7;
  flags |= uint32_t{b[6] & 1u} << 10;
  return flags;
}

// These positions must agree with the layout EntryFlags uses: bit 3 comes from flag byte 3, bit 10
// from flag byte 6.
constexpr uint32_t kFlagPrograms64 = 1u << 3;
constexpr uint32_t kFlagNonVolatile = 1u << 10;

sim::FlashPartEntry GenericEntry() {
  // Looked up by token rather than by place, so the order of the default table does not matter. A
  // table without it is a mistake in the program, not in the input, hence the logic_error.
  for (const sim::FlashPartEntry& entry : sim::DefaultFlashPartTable()) {
    if (entry.token == sim::kGenericSfdpPartId) return entry;
  }
  throw std::logic_error("the default part table has no generic SFDP entry");
}

// Whether a parallel entry's probe puts the fitted part into identifier mode
// and reads its identifier there: its addresses must lie in the part, and a
// three-cycle part answers only the three-cycle sequence (whose last cycle,
// 0x90, also wakes a one-cycle part).
bool ParallelProbeReaches(const FlashPartFacts& entry, const FlashPartFacts& fitted) {
  if (entry.size > fitted.size) return false;  // the entry's part starts below the fitted one
  // With the sizes in order, one pairing is left that fails: a one-cycle entry probing a
  // three-cycle part.
  return fitted.interface == FlashInterface::ParallelOneCycle || entry.interface == FlashInterface::ParallelThreeCycle;
}

ExpectedIdentification NotFound(std::string why) {
  ExpectedIdentification e;
  e.found = false;
  e.why = std::move(why);
  return e;
}

// Describes what the entry at `index` reports, which may belong to another part than the fitted
// one. Sizes, flags and name therefore come from the entry's part; `fitted` serves the explanation
// alone.
ExpectedIdentification ByEntry(const FlashPartsList& list, size_t index, const FlashPartFacts& fitted) {
  const FlashPartFacts& part = list.parts[index];
  ExpectedIdentification e;
  e.found = true;
  e.token = FlashPartToken(index);
  e.name = part.name;
  const uint64_t block = HeaderBlock(part);
  e.blockSize = static_cast<uint32_t>(block);
  e.blockCount = static_cast<uint32_t>(part.size / block);
  e.sizeCode = ExpectedSizeCode(part.size, kLargestEntryCode);
  // Compares addresses, not contents, so `fitted` must be a reference into list.parts and not a
  // copy.
  e.why = &part == &fitted ? "its own entry" : fmt::format("the entry of {}, listed earlier with the same identifier",
                                                          part.name);
  if (part.interface == FlashInterface::Spi) {
    e.kind = 3;
    const std::vector<uint8_t> id = EntryIdBytes(part);
    e.partId = LittleEndian(id);
    const uint8_t idLength = static_cast<uint8_t>(id.size());
    // The erase block here is the part's real one, even where the header counts larger blocks: a
    // 256 MiB part with the 4 KiB erase has blockSize 64 KiB above but 4 KiB in these parameters.
    e.spi = sim::SpiParametersView{
        static_cast<uint32_t>(part.size), static_cast<uint32_t>(part.eraseBlockSize),
        part.erase4kOpcode.value_or(kNoInstruction),
        (part.programGranularity >= 64 ? kFlagPrograms64 : 0) | uint32_t{idLength} << 4 |
            (part.nonVolatileProtection ? kFlagNonVolatile : 0),
        idLength};
  } else {
    // `spi` stays empty for a parallel part, and CheckIdentification then reports any SPI
    // parameters the life records.
    e.kind = part.interface == FlashInterface::ParallelThreeCycle ? 0 : 1;
    e.partId = LittleEndian(part.jedecId);
  }
  return e;
}

// What the generic entry should find from the part's own tables. The refusals come first, each
// with its reason, and the code after them relies on them: the erase instruction is read without
// another test.
ExpectedIdentification BySfdp(const FlashPartFacts& part) {
  if (part.interface != FlashInterface::Spi) return NotFound("a parallel part: no SPI part to read SFDP tables from");
  if (!part.sfdp) return NotFound("the part has no SFDP tables");
  if (!part.erase4kOpcode) return NotFound("its SFDP tables offer no 4 KiB erase");
  // There is no fallback to 64 KiB blocks as in HeaderBlock. A 128 MiB part has 32768 blocks and
  // passes; a 256 MiB part has 65536 and cannot be identified this way.
  if (part.size / kBlock4k > 0xFFFF) {
    return NotFound(fmt::format("{} blocks of 4 KiB are more than the record's 16-bit count holds",
                                part.size / kBlock4k));
  }
  const sim::FlashPartEntry generic = GenericEntry();
  ExpectedIdentification e;
  e.found = true;
  e.token = generic.token;
  e.name = generic.name;
  e.kind = 3;
  // The generic entry's fixed id, not the identifier bytes the part sends.
  e.partId = sim::kGenericSfdpPartId;
  e.blockSize = static_cast<uint32_t>(kBlock4k);
  e.blockCount = static_cast<uint32_t>(part.size / kBlock4k);
  e.sizeCode = ExpectedSizeCode(part.size, kLargestSfdpCode);
  // The generic entry's flags, with what the part's basic table says in place
  // of the write granularity and protection bits, and bits 0-1 cleared.
  uint32_t flags = EntryFlags(generic) & ~(3u | kFlagPrograms64 | kFlagNonVolatile);
  if (part.programGranularity >= 64) flags |= kFlagPrograms64;
  if (part.nonVolatileProtection) flags |= kFlagNonVolatile;
  // The identifier length is taken back out of the generic entry's flag bits 4 to 6, so it does
  // not follow the length of the part's own identifier.
  e.spi = sim::SpiParametersView{static_cast<uint32_t>(part.size), static_cast<uint32_t>(kBlock4k),
                                 *part.erase4kOpcode, flags, static_cast<uint8_t>(flags >> 4 & 7)};
  e.why = "the generic entry, from the part's SFDP tables";
  return e;
}

// FlashPartBoard describes the same part as board-file text. A fact added to one belongs in the
// other too, or the expectation is worked out for a different device than the one fitted.
sim::SpiFlashPartConfig SpiConfig(const FlashPartFacts& part) {
  sim::SpiFlashPartConfig config;
  config.name = part.name;
  config.jedecId = part.jedecId;
  config.size = part.size;
  config.erase4kOpcode = part.erase4kOpcode;
  config.programGranularity = part.programGranularity;
  config.nonVolatileProtection = part.nonVolatileProtection;
  config.sfdp = part.sfdp;
  return config;
}

// Keeps the events and drops the accesses: a campaign runs many lives.
class EventsOnly : public sim::LifeObserver {
 public:
  void onEvent(const sim::Event& event) override { events.push_back(event); }
  std::vector<sim::Event> events;
};

// Used for both the expected and the found result, so the two have the same keys and can be
// compared side by side. A result with nothing found stops after the first three keys.
nlohmann::json IdentificationJson(bool found, uint32_t token, const std::string& name, uint32_t kind, uint32_t partId,
                                  uint8_t sizeCode, uint32_t blockSize, uint32_t blockCount,
                                  const std::optional<sim::SpiParametersView>& spi) {
  nlohmann::json j = {{"found", found}, {"token", token}, {"name", name}};
  if (!found) return j;
  j["kind"] = kind;
  j["part_id"] = partId;
  j["size_code"] = sizeCode;
  j["block_size"] = blockSize;
  j["block_count"] = blockCount;
  if (spi) {
    j["spi"] = {{"device_size", spi->deviceSize},
                {"erase_block_size", spi->eraseBlockSize},
                {"erase_instruction", spi->eraseInstruction},
                {"flags", spi->flags},
                {"id_length", spi->idLength}};
  }
  return j;
}

std::string Lower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Throws InputError at the first problem and so returns either a complete list or nothing. The
// list is not empty, its names are unique, and its order is that of the file.
FlashPartsList ParseFlashPartsList(const std::string& text, const std::string& source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    // Rethrown as InputError, so that callers handle a syntax error and a bad value alike, both
    // with a line.
    throw InputError(source, static_cast<int>(error.source().begin.line), std::string(error.description()));
  }
  for (auto&& [key, node] : root) {
    if (key.str() != "part") throw InputError(source, LineOf(node), fmt::format("unknown key '{}'", key.str()));
  }
  const toml::node* parts = root.get("part");
  if (parts == nullptr) throw InputError(source, 0, "the list has no [[part]]");
  const toml::array* array = parts->as_array();
  if (array == nullptr) throw InputError(source, LineOf(*parts), "part must be a list of [[part]] tables");

  FlashPartsList list;
  list.source = source;
  std::set<std::string> names;
  for (const toml::node& item : *array) {
    const toml::table* table = item.as_table();
    if (table == nullptr) throw InputError(source, LineOf(item), "each part is a [[part]] table");
    FlashPartFacts part = ReadPart(source, *table);
    // Life ids are built from names, so a repeated name would give two lives one id. Reading
    // "name" again for the line is sound: ReadPart has already required it.
    if (!names.insert(part.name).second) {
      throw InputError(source, LineOf(*table->get("name")), fmt::format("part '{}' is listed twice", part.name));
    }
    list.parts.push_back(std::move(part));
  }
  // `part = []` is an array and so gets past the checks above, but it plans no lives.
  if (list.parts.empty()) throw InputError(source, LineOf(*parts), "the list has no [[part]]");
  return list;
}

FlashPartsList LoadFlashPartsList(const std::string& path) {
  return ParseFlashPartsList(boardsim::ReadInputFile(path), path);
}

// These words end the life ids, so changing one changes the id of each life in that mode.
const char* ToString(PartTableMode mode) { return mode == PartTableMode::Listed ? "listed" : "generic-only"; }

// Two lives per part, in list order with the listed mode first: parts A and B give A/listed,
// A/generic-only, B/listed, B/generic-only. A life holds an index into the list, so it must be run
// with the list it was planned from.
std::vector<FlashPartsLife> PlanFlashPartsLives(const FlashPartsList& list) {
  std::vector<FlashPartsLife> lives;
  for (size_t i = 0; i < list.parts.size(); ++i) {
    for (PartTableMode mode : {PartTableMode::Listed, PartTableMode::GenericOnly}) {
      lives.push_back({fmt::format("{}/{}", list.parts[i].name, ToString(mode)), i, mode});
    }
  }
  return lives;
}

// Index 2 gives 0x1002. The table and the expectation both number parts through here, which keeps
// their tokens equal.
uint32_t FlashPartToken(size_t index) { return kFirstToken + static_cast<uint32_t>(index); }

sim::FlashPartEntry FlashPartEntryFor(const FlashPartFacts& part, uint32_t token) {
  sim::FlashPartEntry entry;
  entry.token = token;
  entry.name = part.name;
  const uint64_t block = HeaderBlock(part);
  // The cast keeps the whole value because ReadPart and HeaderBlock hold both numbers within 16
  // bits: a 4 KiB block is stored as 16, a 64 KiB block as 256.
  entry.blockSize256 = static_cast<uint16_t>(block / 256);
  entry.blockCount = static_cast<uint16_t>(part.size / block);
  if (part.interface == FlashInterface::Spi) {
    const std::vector<uint8_t> id = EntryIdBytes(part);
    entry.kind = sim::FlashPartKind::Spi;
    entry.partId = LittleEndian(id);
    entry.commandBytes = kSpiCommands;
    // Overwrites the one command byte that differs between parts; a part without the 4 KiB erase
    // gets 0xFF.
    entry.commandBytes[sim::kErase4kCommand] = part.erase4kOpcode.value_or(kNoInstruction);
    // The threshold of 64 bytes is the one ByEntry and BySfdp use for the expected flags, so the
    // three must change together.
    entry.flagBytes[sim::kFlagPageProgram] = part.programGranularity >= 64 ? 1 : 0;
    entry.flagBytes[sim::kFlagIdLength] = static_cast<uint8_t>(id.size());
    entry.flagBytes[sim::kFlagNonVolatileProtection] = part.nonVolatileProtection ? 1 : 0;
    // Carries the real erase block, which the header above cannot show when it counts in 64 KiB
    // blocks.
    entry.eraseBlockSize = static_cast<uint32_t>(part.eraseBlockSize);
    return entry;
  }
  const uint64_t base = ParallelBase(part);
  entry.partId = LittleEndian(part.jedecId);
  entry.idAddress = base;
  if (part.interface == FlashInterface::ParallelThreeCycle) {
    entry.kind = sim::FlashPartKind::ParallelThreeCycleId;
    // Both offsets are below 64 KiB, the smallest size ReadPart accepts, so the command addresses
    // fall inside the part whatever its size.
    entry.commandAddress1 = base + 0x5555;
    entry.commandAddress2 = base + 0x2AAA;
  } else {
    entry.kind = sim::FlashPartKind::ParallelOneCycleId;
    entry.commandAddress1 = base;
  }
  return entry;
}

std::vector<sim::FlashPartEntry> FlashPartTableFor(const FlashPartsList& list, PartTableMode mode) {
  std::vector<sim::FlashPartEntry> table;
  if (mode == PartTableMode::Listed) {
    for (size_t i = 0; i < list.parts.size(); ++i) table.push_back(FlashPartEntryFor(list.parts[i], FlashPartToken(i)));
  }
  // Goes last because the walk takes the first entry that matches: the generic entry gets its turn
  // after the listed parts. In generic-only mode it is the whole table.
  table.push_back(GenericEntry());
  return table;
}

sim::BoardSetup FlashPartBoard(const FlashPartFacts& fitted, std::vector<sim::FlashPartEntry> table) {
  // Through the board file, so that the descriptor and regions follow the part as on any board.
  std::string text;
  if (fitted.interface == FlashInterface::Spi) {
    std::string id;
    // All the identifier bytes go to the board, not just the four an entry compares, since this is
    // what the device itself sends.
    for (uint8_t b : fitted.jedecId) id += fmt::format("{}{:#04x}", id.empty() ? "" : ", ", b);
    text = fmt::format(
        "[spi-flash]\njedec-id = [{}]\nsize = {:#x}\nerase-4k-opcode = {}\nprogram-granularity = {}\n"
        "non-volatile-protection = {}\nsfdp = {}\n",
        id, fitted.size, fitted.erase4kOpcode ? fmt::format("{:#04x}", *fitted.erase4kOpcode) : "\"none\"",
        fitted.programGranularity, fitted.nonVolatileProtection, fitted.sfdp);
  } else {
    // Marks the SPI side absent and its flash as not fitted, so that a probe meets the parallel
    // part alone. The base puts the part's end at 4 GiB, as FlashPartEntryFor assumes for the
    // command addresses.
    text = fmt::format(
        "[spi]\npresence = \"absent\"\n[spi-flash]\nfitted = false\n[parallel-flash]\nentry = \"{}\"\n"
        "manufacturer-id = {:#04x}\ndevice-id = {:#04x}\nbase = {:#x}\nsize = {:#x}\n",
        fitted.interface == FlashInterface::ParallelThreeCycle ? "three-cycle" : "one-cycle", fitted.jedecId[0],
        fitted.jedecId[1], ParallelBase(fitted), fitted.size);
  }
  sim::BoardSetup board = boardsim::ParseBoard(text, "flash-parts board for " + fitted.name);
  board.name = fmt::format("default board with a {} {}", fitted.vendor, fitted.name);
  // At most the fitted kind needs its name set; testing both optionals covers either interface.
  if (board.config.spiFlash) board.config.spiFlash->name = fitted.name;
  if (board.config.parallelFlash) board.config.parallelFlash->name = fitted.name;
  // Set after parsing, so it replaces whatever table the board came with by the one this life
  // tests.
  board.flashParts = std::move(table);
  return board;
}

// Follows the firmware's search on paper. An index outside the list throws std::out_of_range.
ExpectedIdentification ExpectIdentification(const FlashPartsList& list, size_t index, PartTableMode mode) {
  const FlashPartFacts& fitted = list.parts.at(index);
  if (mode == PartTableMode::Listed) {
    // The walk tries the entries in table order: the first that the fitted part answers is the one found.
    std::vector<uint8_t> sent;
    if (fitted.interface == FlashInterface::Spi) {
      // Asks the device model for the four bytes instead of padding the identifier here, so a part
      // with a shorter one is compared by what the simulated part really sends.
      const sim::SpiFlashPart device(SpiConfig(fitted));
      sent.resize(4);
      device.readJedecId(4, sent.data());
    }
    for (size_t i = 0; i < list.parts.size(); ++i) {
      const FlashPartFacts& entry = list.parts[i];
      const bool spiEntry = entry.interface == FlashInterface::Spi;
      // An SPI entry cannot match a parallel part or the other way round, so entries of the other
      // family are passed over.
      if (spiEntry != (fitted.interface == FlashInterface::Spi)) continue;
      if (spiEntry) {
        const std::vector<uint8_t> id = EntryIdBytes(entry);
        // Compares as many bytes as the entry holds. An earlier entry with EF 40 18 therefore also
        // claims a later part that sends EF 40 18 00.
        if (std::equal(id.begin(), id.end(), sent.begin())) return ByEntry(list, i, fitted);
      } else if (entry.jedecId == fitted.jedecId && ParallelProbeReaches(entry, fitted)) {
        return ByEntry(list, i, fitted);
      }
    }
  }
  // Generic-only mode comes straight here, as does a listed walk without a match. For a parallel
  // part the answer is that nothing can be found.
  return BySfdp(fitted);
}

// Returns one message per difference, and an empty list when the life did as expected.
// `specificTokens` are the listed parts' tokens, without the generic one.
std::vector<std::string> CheckIdentification(const ExpectedIdentification& expected, const FoundIdentification& found,
                                             const std::vector<uint32_t>& specificTokens) {
  std::vector<std::string> problems;
  if (!found.identified) {
    problems.push_back("the life shows no end of a part walk: BoardDxe identified nothing and stored nothing");
    // Without the event there are no fields to compare, and the checks below would read an empty
    // optional.
    return problems;
  }
  const sim::FlashIdentifiedEvent& id = *found.identified;
  const std::string expectedPart = fmt::format("token {:#x} ({})", expected.token, expected.name);
  if (!expected.found) {
    if (id.found) {
      problems.push_back(fmt::format("identified token {:#x} ({}), part id {:#x}, {} blocks of {} bytes; nothing can "
                                     "be: {}",
                                     id.token, id.name, id.partId, id.blockCount, id.blockSize, expected.why));
    }
    // With nothing identified, the stored token may be 0 or the generic entry's. A listed part's
    // token gets a message of its own, as it would claim a part that was not found.
    const bool specific = std::find(specificTokens.begin(), specificTokens.end(), found.storedToken) !=
                          specificTokens.end();
    if (specific) {
      problems.push_back(fmt::format("token 273 holds {:#x}, a listed part's, although nothing was identified",
                                     found.storedToken));
    } else if (found.storedToken != 0 && found.storedToken != sim::kGenericSfdpPartId) {
      problems.push_back(fmt::format("token 273 holds {:#x}, neither none nor the generic entry's, although nothing "
                                     "was identified",
                                     found.storedToken));
    }
    return problems;
  }
  if (!id.found) {
    problems.push_back(fmt::format("nothing identified; expected {}: {}", expectedPart, expected.why));
    return problems;
  }
  // Does not return on a wrong token: the remaining fields are still compared, so one run shows
  // how far the result is off.
  if (id.token != expected.token) {
    problems.push_back(fmt::format("identified token {:#x} ({}), expected {}: {}", id.token,
                                   id.name.empty() ? "not a listed part" : id.name, expectedPart, expected.why));
  }
  // Checked apart from the event, because what the walk reports and what is stored for later can
  // differ.
  if (found.storedToken != expected.token) {
    problems.push_back(fmt::format("token 273 holds {:#x}, expected {:#x}", found.storedToken, expected.token));
  }
  const auto field = [&](const char* what, uint64_t got, uint64_t want) {
    if (got != want) problems.push_back(fmt::format("{} is {:#x}, the facts give {:#x}", what, got, want));
  };
  field("kind", id.kind, expected.kind);
  field("part id", id.partId, expected.partId);
  field("size code", id.sizeCode, expected.sizeCode);
  field("erase block size", id.blockSize, expected.blockSize);
  field("block count", id.blockCount, expected.blockCount);
  if (expected.spi && !id.spi) problems.push_back("no SPI parameters recorded for an SPI part");
  if (!expected.spi && id.spi) problems.push_back("SPI parameters recorded for a parallel part");
  // Fields are compared when both sides have them; a one-sided absence has been reported just
  // above.
  if (expected.spi && id.spi) {
    field("SPI device size", id.spi->deviceSize, expected.spi->deviceSize);
    field("SPI erase block size", id.spi->eraseBlockSize, expected.spi->eraseBlockSize);
    field("SPI 4 KiB erase instruction", id.spi->eraseInstruction, expected.spi->eraseInstruction);
    field("SPI flags", id.spi->flags, expected.spi->flags);
    field("SPI identifier length", id.spi->idLength, expected.spi->idLength);
  }
  return problems;
}

// Runs one cold boot with DXE on the given board and judges it. `detail` arrives with the caller's
// facts about the life and leaves inside the outcome with the expected and found results added.
LifeOutcome RunIdentificationLife(const sim::BoardSetup& board, const ExpectedIdentification& expected,
                                  const sim::ModulePaths& modules, nlohmann::json detail) {
  // Parsed once and shared by later lives, since the steps are the same for all of them.
  static const sim::Scenario kColdBootAndDxe = boardsim::ParseScenario("boot cold\ndxe\n", "flash-parts life");
  sim::Life life(board, modules);
  EventsOnly observer;
  life.run(kColdBootAndDxe, observer);

  LifeOutcome outcome;
  const uint64_t hz = life.board().clock().tscHz();
  const auto ns = [hz](uint64_t ticks) {
    // The product needs 128 bits: in 64 bits ticks * 10^9 overflows beyond about 1.8 * 10^10
    // ticks, some six seconds at 3 GHz.
    return static_cast<uint64_t>(static_cast<unsigned __int128>(ticks) * 1'000'000'000u / hz);
  };
  outcome.virtualNs = ns(life.board().clock().now());
  FoundIdentification found;
  // A token without a value counts as 0, which CheckIdentification takes as nothing stored.
  found.storedToken = life.pcd().value32(sim::kIdentifiedFlashPartToken).value_or(0);
  for (const sim::Event& event : observer.events) {
    if (const auto* end = std::get_if<sim::PhaseEnd>(&event.body)) {
      outcome.phases.push_back({Lower(end->phase), ns(end->ticks)});
    } else if (const auto* id = std::get_if<sim::FlashIdentifiedEvent>(&event.body)) {
      // If a life reports more than one identification, the last one is judged.
      found.identified = *id;
    } else if (const auto* defect = std::get_if<sim::DefectEvent>(&event.body)) {
      outcome.problems.push_back(fmt::format("DEFECT ({}): {}", defect->kind, defect->detail));
    }
  }
  // The outcome has one status, so the order ranks the causes: an emulation fault before a hang, a
  // hang before a halt. The messages below are not ranked, and a life with two causes lists both.
  if (life.emulationFault()) {
    outcome.status = 6;
  } else if (life.hang()) {
    outcome.status = 4;
  } else if (life.haltCode()) {
    outcome.status = 3;
  }
  if (life.haltCode()) outcome.problems.push_back(fmt::format("the firmware halted with code {:#x}", *life.haltCode()));
  if (life.hang()) outcome.problems.push_back(fmt::format("the firmware hangs: {} never returned", life.hang()->service));
  if (life.emulationFault()) outcome.problems.push_back("an image stopped on its emulated processor");

  const std::vector<sim::FlashPartEntry>& table = board.flashParts;
  std::vector<uint32_t> specific;
  for (const sim::FlashPartEntry& entry : table) {
    // Taken from the board's own table, so in generic-only mode the list is empty.
    if (entry.token != sim::kGenericSfdpPartId) specific.push_back(entry.token);
  }
  // Runs even after a halt or a hang, so the outcome also shows how far identification had got.
  for (std::string& problem : CheckIdentification(expected, found, specific)) outcome.problems.push_back(problem);

  detail["expected"] = IdentificationJson(expected.found, expected.token, expected.name, expected.kind,
                                          expected.partId, expected.sizeCode, expected.blockSize, expected.blockCount,
                                          expected.spi);
  detail["expected"]["why"] = expected.why;
  if (found.identified) {
    const sim::FlashIdentifiedEvent& id = *found.identified;
    detail["found"] = IdentificationJson(id.found, id.token, id.name, id.kind, id.partId, id.sizeCode, id.blockSize,
                                         id.blockCount, id.spi);
  } else {
    // null says the walk never reported an end, which differs from a report with "found" false.
    detail["found"] = nullptr;
  }
  detail["stored_token"] = found.storedToken;
  outcome.detail = std::move(detail);
  return outcome;
}

LifeOutcome RunFlashPartsLife(const FlashPartsList& list, const FlashPartsLife& life, const sim::ModulePaths& modules) {
  const FlashPartFacts& part = list.parts.at(life.part);
  nlohmann::json detail = {{"part", part.name},
                           {"vendor", part.vendor},
                           {"mode", ToString(life.mode)},
                           {"jedec_id", Hex(part.jedecId)},
                           {"size", part.size}};
  // Board and expectation are built from the same list, index and mode. Mixing them would judge
  // the life against a table it did not have.
  return RunIdentificationLife(FlashPartBoard(part, FlashPartTableFor(list, life.mode)),
                               ExpectIdentification(list, life.part, life.mode), modules, std::move(detail));
}

}  // namespace campaign
