/*
 * Turns the events and accesses of a simulated life into a readable account or into one JSON
 * object per line. Both reports take a header first, then events and accesses as they happen, then
 * finish, which writes a summary gathered by LifeSummary. Describe words an event for the account
 * and Fill sets its JSON fields; std::visit needs an overload for every event type in both. The
 * JSON report writes each access, while the readable one uses accesses to recognise busy waits and
 * holds a long poll back until what follows shows how it ended.
 */
#include "tools/boardsim/report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>

#include "sim/devices/gpio_layout.h"
#include "sim/devices/ports.h"
#include "sim/wait_watch.h"
#include "sim/life/board_names.h"
#include "tools/boardsim/input_error.h"

namespace boardsim {

namespace {

// Hex as firmware engineers write it: 0x prefix, upper-case digits.
std::string Hex(uint64_t value, int digits) { return fmt::format("0x{:0{}X}", value, digits); }

// Puts a space before each byte, so callers join it with no space of their own: {0x80, 0x01} gives
// " 0x80 0x01". An empty vector gives an empty text, which callers replace with a word such as "
// none" where it matters.
std::string Bytes(const std::vector<uint8_t>& data) {
  std::string text;
  for (uint8_t b : data) text += " " + Hex(b, 2);
  return text;
}

// Lists the numbers of the set bits from the lowest up: 0x00000005 gives "0, 2".
std::string Bits(uint32_t mask) {
  std::string text;
  for (int bit = 0; bit < 32; ++bit) {
    if ((mask >> bit) & 1) text += (text.empty() ? "" : ", ") + std::to_string(bit);
  }
  return text.empty() ? "none" : text;
}

// A text as a C string literal would show it: control bytes escaped.
std::string Escaped(const std::string& text) {
  std::string shown;
  for (const char c : text) {
    switch (c) {
      case '\r': shown += "\\r"; break;
      case '\n': shown += "\\n"; break;
      case '\t': shown += "\\t"; break;
      case '"': shown += "\\\""; break;
      case '\\': shown += "\\\\"; break;
      default:
        // The casts matter where char is signed: a byte such as 0xE9 would be negative, pass as
        // below 0x20 and format wrongly. Bytes from 0x7F up are escaped too, so the result is
        // plain ASCII.
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
          shown += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

// The account's text for one event.
struct Describe {
  std::string operator()(const sim::StepEvent& e) const { return fmt::format("line {}: {}", e.line, e.text); }
  std::string operator()(const sim::PhaseBegin& e) const { return fmt::format("{} phase: {}", e.phase, e.detail); }
  // ReadableReport words the end of a phase itself, because it needs the clock rate and whether an
  // SMI ran. The overload is here because std::visit requires one.
  std::string operator()(const sim::PhaseEnd&) const { return ""; }
  // A status of 0 is left out, so a status in the account means the call returned something other
  // than 0.
  std::string operator()(const sim::ServiceEvent& e) const {
    return fmt::format("{}: {}{}", e.service, e.detail, e.status == 0 ? "" : ", status " + Hex(e.status, 8));
  }
  std::string operator()(const sim::EcCommandEvent& e) const {
    const std::string name = sim::DescribeEcCommand(e.command, e.data);
    std::string text = fmt::format("EC command {}{}, data{}", Hex(e.command, 2), name.empty() ? "" : " (" + name + ")",
                                   e.data.empty() ? " none" : Bytes(e.data));
    std::string returned, stale;
    // Sorts the reads by whether the EC had an answer ready, so stale bytes are not shown as
    // returned ones. Each byte brings its own leading space.
    for (const sim::EcReadView& r : e.reads) (r.answered ? returned : stale) += " " + Hex(r.value, 2);
    if (!returned.empty()) text += "; the EC returned" + returned;
    if (!stale.empty()) text += "; data port read with no answer ready (output buffer empty):" + stale;
    // A RAM read whose address the EC took owes an answer.
    if (e.command == 0x80 && e.data.size() >= 2 && e.reads.empty()) text += "; no answer collected";
    return text;
  }
  std::string operator()(const sim::EcRamWriteEvent& e) const {
    const std::string name = sim::DescribeEcRamChange(e.address, e.before, e.after);
    return fmt::format("EC RAM {} written: {} → {}{}", Hex(e.address, 4), Hex(e.before, 2), Hex(e.after, 2),
                       name.empty() ? "" : " (" + name + ")");
  }
  std::string operator()(const sim::CmosChangeEvent& e) const {
    const std::string fields = sim::DescribeCmosChange(e.index, e.before, e.after);
    const std::string named = fields.empty() ? "" : " (" + fields + ")";
    // A write of the value already there is still told, as "unchanged", since the firmware did
    // make it.
    if (e.before == e.after) {
      return fmt::format("CMOS {} written: {}, unchanged{}", Hex(e.index, 2), Hex(e.after, 2), named);
    }
    return fmt::format("CMOS {} changed: {} → {}{}", Hex(e.index, 2), Hex(e.before, 2), Hex(e.after, 2), named);
  }
  std::string operator()(const sim::PchDetectedEvent& e) const {
    std::string text = fmt::format("PCH device id {} read at 0:31:0: {} by the parts' id lists", Hex(e.deviceId, 4),
                                   e.idFamily == "neither family" ? "neither family" : "the " + e.idFamily + " family");
    if (e.moduleSeries) {
      static const char* const kSeries[] = {"?", "H", "LP", "unclassified"};
      // Series 2 prints as "LP"; a number above 3 prints as "?" instead of indexing past the
      // table.
      text += fmt::format("; the module holds series {} ({})", *e.moduleSeries,
                          *e.moduleSeries <= 3 ? kSeries[*e.moduleSeries] : "?");
    }
    return text;
  }
  std::string operator()(const sim::NoSmiEvent& e) const { return e.reason; }
  // The written value is given in hex and as bit numbers, and the register before and after it.
  // For a status register the text adds write-one-to-clear, since there a written 1 turns a bit
  // off.
  std::string operator()(const sim::GpioSmiEvent& e) const {
    return fmt::format("GPIO SMI {} {} written {} (bit {}{}): {} → {}{}", e.status ? "status" : "enable",
                       Hex(e.address, 8), Hex(e.written, 8), Bits(e.written), e.status ? ", write-one-to-clear" : "",
                       Hex(e.before, 8), Hex(e.after, 8), e.pads.empty() ? "" : " (" + e.pads + ")");
  }
  std::string operator()(const sim::PostCodeEvent& e) const {
    // A wide write reaches the next ports too: 0x80 takes the low byte, 0x81 the next.
    std::string bytes;
    // A two-byte 0x1234 on port 0x80 gives " (0x80 ← 0x34, 0x81 ← 0x12"; the closing bracket is
    // added below. Bytes that would fall past the last post code port are left out, and a one-byte
    // write lists nothing here.
    for (unsigned i = 0; e.width > 1 && i < e.width && e.port + i <= sim::PostCodePort::kLastPort; ++i) {
      bytes += fmt::format("{}{} ← {}", i == 0 ? " (" : ", ", Hex(e.port + i, 2), Hex((e.value >> (8 * i)) & 0xFF, 2));
    }
    return fmt::format("post code {} on port {}{}", Hex(e.value, e.width * 2), Hex(e.port, 2), bytes.empty() ? "" : bytes + ")");
  }
  std::string operator()(const sim::SmiEvent& e) const {
    std::string handlers;
    for (const std::string& h : e.handlers) handlers += (handlers.empty() ? "" : "; ") + h;
    return fmt::format("SMI: {}; handlers run: {}", e.source, handlers.empty() ? "none" : handlers);
  }
  std::string operator()(const sim::MemoryWriteEvent& e) const {
    // Two hex digits per byte of width, so a 4-byte store shows eight digits and "32 bits" and
    // leading zeros stay visible.
    return fmt::format("stored {} ({} bits) at {}{}", Hex(e.value, e.width * 2), e.width * 8, Hex(e.address, 8),
                       e.smram ? " in SMRAM" : "");
  }
  std::string operator()(const sim::HaltEvent& e) const {
    return fmt::format("HALT: post code {} and an endless loop; the processor stops here", Hex(e.code, 2));
  }
  std::string operator()(const sim::StrayStoresEvent& e) const {
    std::string stores;
    for (const sim::StrayStore& s : e.stores) {
      // Stores to one place are told as a count with the last value. Ports are padded to two hex
      // digits and memory addresses to eight.
      stores += fmt::format("{}{} {} ×{} ({} bits, last {})", stores.empty() ? "" : "; ", s.port ? "port" : "address",
                            Hex(s.address, s.port ? 2 : 8), s.count, s.width * 8, Hex(s.lastValue, s.width * 2));
    }
    return "stores where nothing answers: " + stores;
  }
  std::string operator()(const sim::DefectEvent& e) const {
    return fmt::format("DEFECT ({}): {}", e.kind, e.detail);
  }
  std::string operator()(const sim::ExpectationEvent& e) const {
    return fmt::format("line {}: expect {}: {} (found {})", e.line, e.expected, e.met ? "met" : "FAILED", e.found);
  }
  std::string operator()(const sim::ServiceHangEvent& e) const {
    std::string frames;
    // Joins the frames in the order given with " <- "; without frames the text says that no module
    // function was waiting.
    for (const std::string& f : e.moduleFrames) frames += (frames.empty() ? "" : " <- ") + f;
    return fmt::format("HANG: {} never returned ({}); the processor spins here; waiting in {}", e.service, e.detail,
                       frames.empty() ? "no module function" : frames);
  }
  std::string operator()(const sim::I2cTransferEvent& e) const {
    // The usual course is left unsaid: acknowledgement, abort and STOP are mentioned only when
    // something went otherwise. An SCL rate of 0 is left out, and 400000 Hz shows as "400.0 kHz".
    std::string text = fmt::format("I2C transfer to {}: wrote{}", Hex(e.address, 2), e.written.empty() ? " nothing" : Bytes(e.written));
    if (!e.read.empty()) text += fmt::format(", read{}", Bytes(e.read));
    if (!e.acknowledged) text += ", not acknowledged";
    if (e.aborted) text += ", transmit abort";
    if (!e.stopped) text += ", no STOP (the master gave up)";
    if (!e.unsent.empty()) text += fmt::format("; never sent{}", Bytes(e.unsent));
    if (e.sclHz != 0) text += fmt::format("; SCL {:.1f} kHz", static_cast<double>(e.sclHz) / 1000.0);
    return text;
  }
  std::string operator()(const sim::TraceMessageEvent& e) const {
    const sim::DecodedTraceMessage& m = e.message;
    // Malformed comes first, so a message that cannot be decoded properly is not described by its
    // CRC.
    const std::string state = m.malformed ? "MALFORMED: " + m.reason : m.crcChecked ? "CRC checked" : "no CRC";
    return fmt::format("trace master {} channel {}: \"{}\" ({})", m.master, m.channel, Escaped(m.text), state);
  }
  std::string operator()(const sim::FlashLayerEvent& e) const {
    // With no SPI controller there is no descriptor either, so the size, window and region fields
    // are not shown.
    if (e.spiBar == 0) {
      return fmt::format("flash: no SPI controller, no descriptor read; flash protocol {}",
                         e.protocolFound ? "found" : "not found");
    }
    std::string regions;
    static const char* const kRegionNames[] = {"descriptor", "BIOS", "ME", "GbE", "platform data"};
    for (const sim::FlashRegionView& r : e.regions) {
      // The end shown is the region's last byte: base 0x200000 with length 0x600000 prints as
      // 0x200000-0x7FFFFF. Region numbers from 5 up have no name in the table and print "?".
      regions += fmt::format("{}{} {} {}-{}{}", regions.empty() ? "" : ", ", r.index,
                             r.index < 5 ? kRegionNames[r.index] : "?", Hex(r.base, 6), Hex(r.base + r.length - 1, 6),
                             r.hostAccess ? " (host read/write)" : "");
    }
    // The size is shifted down to MiB, so 0x1000000 bytes prints as 16.
    return fmt::format(
        "flash: SPI controller at {}, descriptor: {} component{}, {} MiB, window maps flash from {}; regions: {}; flash "
        "protocol {}",
        Hex(e.spiBar, 8), e.components, e.components == 1 ? "" : "s", e.flashSize >> 20, Hex(e.windowOffset, 6),
        regions.empty() ? "none" : regions, e.protocolFound ? "found" : "not found");
  }
  std::string operator()(const sim::FlashCandidateEvent& e) const {
    // Name, probe and status are optional and bring their own punctuation, so an absent one leaves
    // no empty brackets. Tokens are printed unpadded, hence the digit count of 0.
    return fmt::format("flash part candidate {}{}: {}{}; {}{}", Hex(e.token, 0),
                       e.name.empty() ? "" : " (" + e.name + ")", e.kind, e.probe.empty() ? "" : "; " + e.probe,
                       e.result, e.status.empty() ? "" : fmt::format(" ({}: {})", e.status, e.reason));
  }
  std::string operator()(const sim::FlashIdentifiedEvent& e) const {
    // Three outcomes are told apart: no part table to search, a table in which nothing matched,
    // and a part found. The first returns before the token is mentioned, as none was read or
    // stored.
    if (!e.partTable) {
      return "flash part: the configuration database has no part table; nothing identified, no token read or stored";
    }
    // A remembered token of 0 stands for none.
    const std::string remembered = e.rememberedBefore == 0 ? "nothing remembered"
                                                           : "walk started from remembered token " +
                                                                 Hex(e.rememberedBefore, 0);
    if (!e.found) {
      return fmt::format("flash part: none identified ({}); token {} remembered", remembered, Hex(e.token, 0));
    }
    return fmt::format(
        "flash part identified: token {}{}, kind {}, id {}, size code {}, {} blocks of {} bytes ({}); token {} "
        "remembered",
        Hex(e.token, 0), e.name.empty() ? "" : " (" + e.name + ")", e.kind, Hex(e.partId, 8), Hex(e.sizeCode, 2),
        e.blockCount, e.blockSize, remembered, Hex(e.token, 0)) + SpiParameters(e);
  }
  // Starts with "; " because it is appended to the identification text, and is empty when the
  // event carries no SPI parameters.
  static std::string SpiParameters(const sim::FlashIdentifiedEvent& e) {
    if (!e.spi) return "";
    const sim::SpiParametersView& p = *e.spi;
    return fmt::format(
        "; SPI parameters: device size {} ({} bytes), erase block {} bytes, erase instruction {}, flags {} ({}{}), "
        "identifier length {}",
        Hex(p.deviceSize, 0), p.deviceSize, p.eraseBlockSize, Hex(p.eraseInstruction, 2), Hex(p.flags, 0),
        p.flags & board_dxe::SPI_FLAG_PROGRAMS_64_OR_MORE ? "programs 64 bytes or more" : "programs less than 64 bytes",
        p.flags & board_dxe::SPI_FLAG_NON_VOLATILE_PROTECTION ? ", non-volatile protection" : "", p.idLength);
  }
  std::string operator()(const sim::TscFrequencyEvent& e) const {
    // A rate of 0 means that no frequency was published, so no source is named.
    if (e.hz == 0) return "TSC frequency: none published";
    return fmt::format("TSC frequency: {} Hz ({:.3f} MHz) from the {}", e.hz, static_cast<double>(e.hz) / 1e6,
                       e.source);
  }
};

}  // namespace

// The names double as keys: ParseHiddenKinds accepts exactly these, and ReadableReport tests for
// the same strings. A kind added here hides nothing until a test for it is added there, and a
// renamed one must change in both places.
const std::vector<HideableKind>& HideableKinds() {
  static const std::vector<HideableKind> kKinds = {
      {"services", "every firmware service call and notify function (includes pcd and spi-flash)"},
      {"pcd", "the configuration database's members (Pcd.*)"},
      {"spi-flash", "the SPI flash protocol's members (SpiFlash.*)"},
      {"memory", "stores to main memory and SMRAM"},
      {"waits", "busy waits"},
      {"trace", "trace hub messages"},
      {"post-codes", "post codes"},
      {"i2c", "I2C transfers"},
      {"ec", "EC commands and EC RAM writes"},
      {"cmos", "CMOS writes"},
  };
  return kKinds;
}

// Built from the same table the parser checks against, so the help lists just the names that are
// accepted.
std::string HideHelp() {
  std::string help = "leave these kinds of lines out of the readable account, comma-separated:";
  for (const HideableKind& k : HideableKinds()) help += fmt::format("\n  {}: {}", k.name, k.covers);
  return help;
}

// Splits at commas and checks each piece against the table. "ec,cmos" gives "ec", then start 3 and
// "cmos", then start 8, which is past the length of 7 and ends the loop. Nothing is trimmed, so
// "ec, cmos" fails on " cmos"; a name given twice counts once.
std::set<std::string> ParseHiddenKinds(const std::string& list) {
  std::set<std::string> kinds;
  size_t start = 0;
  // The comparison includes the end of the text, so the empty piece after a trailing comma is
  // looked at and refused as unknown. An empty list is refused the same way.
  while (start <= list.size()) {
    const size_t comma = std::min(list.find(',', start), list.size());
    const std::string kind = list.substr(start, comma - start);
    const auto& known = HideableKinds();
    if (std::none_of(known.begin(), known.end(), [&](const HideableKind& k) { return kind == k.name; })) {
      std::string names;
      for (const HideableKind& k : known) names += (names.empty() ? "" : ", ") + std::string(k.name);
      throw InputError("--hide", 0, fmt::format("unknown kind '{}' (kinds: {})", kind, names));
    }
    kinds.insert(kind);
    start = comma + 1;
  }
  return kinds;
}

// Keeps what the closing summary needs. Both reports pass in every event before they format or
// hide anything.
void LifeSummary::onEvent(const sim::Event& event) {
  lastTime_ = std::max(lastTime_, event.time);
  if (const auto* begin = std::get_if<sim::PhaseBegin>(&event.body)) {
    // One phase is open at a time. A phase is listed once its end arrives; a begin that finds
    // another still open replaces it, and an end without a begin is ignored.
    open_ = Phase{begin->phase, begin->detail, event.module, event.time, 0, 0};
  } else if (const auto* end = std::get_if<sim::PhaseEnd>(&event.body)) {
    if (open_) {
      open_->ticks = end->ticks;
      open_->settleTicks = end->settleTicks;
      phases_.push_back(*open_);
      open_.reset();
    }
  } else if (const auto* cmos = std::get_if<sim::CmosChangeEvent>(&event.body)) {
    // try_emplace stores the pair on the first write to an index only, and later writes move just
    // the last value. Writes 0x10 to 0x20 and then 0x20 to 0x30 leave first 0x10 and last 0x30.
    const auto [it, added] = cmos_.try_emplace(cmos->index, Change{cmos->before, cmos->after});
    if (!added) it->second.last = cmos->after;
  } else if (const auto* ec = std::get_if<sim::EcRamWriteEvent>(&event.body)) {
    // EC RAM is kept by address in the same way: the value before the first write and the value
    // after the latest.
    const auto [it, added] = ecRam_.try_emplace(ec->address, Change{ec->before, ec->after});
    if (!added) it->second.last = ec->after;
  }
}

// Ticks are TSC ticks: at 2,400,000,000 Hz, 4800 ticks are 2 µs. Converting to double first keeps
// the multiplication from overflowing an integer.
double ReadableReport::micros(uint64_t ticks) const {
  return static_cast<double>(ticks) * 1e6 / static_cast<double>(tscHz_);
}

void ReadableReport::header(const LifeHeader& h) {
  const sim::BoardConfig& c = h.board.config;
  out_ << fmt::format("board: {} (PCH {} device id {}, TSC {} MHz, EC latency {} ns)\n", h.board.name,
                      sim::PchFamilyName(c.pchFamily), Hex(c.pchDeviceId, 4), c.tscHz / 1'000'000, c.ecLatencyNs);
  // boardOverridden may be set only when the scenario names a board, because the optional is
  // dereferenced here.
  out_ << fmt::format("board from: {}{}\n", h.boardFile.empty() ? "the built-in board" : h.boardFile,
                      h.boardOverridden ? fmt::format(" (--board; the scenario names {})", *h.scenario.board) : "");
  out_ << fmt::format("scenario: {}{}\n", h.scenario.source,
                      h.scenario.description.empty() ? "" : " — " + h.scenario.description);
}

void ReadableReport::onEvent(const sim::Event& event) {
  // Comes before any hiding, so hidden CMOS and EC writes still count in the summary.
  summary_.onEvent(event);
  // A poll still pending is written before the event's own line, which keeps the account in order.
  // No outcome is given, since an event does not show what the poll read last.
  flushWait(nullptr);
  if (const auto* step = std::get_if<sim::StepEvent>(&event.body)) {
    out_ << '\n' << Describe{}(*step) << '\n';
    return;
  }
  if (const auto* expectation = std::get_if<sim::ExpectationEvent>(&event.body)) {
    out_ << '\n' << Describe{}(*expectation) << '\n';
    return;
  }
  if (const auto* begin = std::get_if<sim::PhaseBegin>(&event.body)) {
    // Both are kept per phase: whether an SMI ran, and the EC bytes sent so far. Without the
    // reset, a poll could be credited to a command from the phase before.
    smiInPhase_ = false;
    ecBytes_.clear();
    out_ << fmt::format("  {} — {} ({})\n", begin->phase, begin->detail, event.module);
    return;
  }
  if (const auto* end = std::get_if<sim::PhaseEnd>(&event.body)) {
    const std::string settle =
        end->settleTicks == 0
            ? ""
            : fmt::format("; then {:.3f} µs until the EC took the last byte it was given (the next phase starts at "
                          "{:.3f} µs)",
                          micros(end->settleTicks), micros(event.time));
    // An SMI step whose event raised nothing: say so instead of timing an SMI that never ran.
    if (end->phase == "SMI" && !smiInPhase_) {
      out_ << fmt::format("  no SMI was raised: {} port and {} memory accesses{}{}{}\n", end->portAccesses,
                          end->memoryAccesses, end->result.empty() ? "" : "; ", end->result, settle);
      return;
    }
    out_ << fmt::format("  {} done in {:.3f} µs of virtual time: {} port and {} memory accesses{}{}{}\n", end->phase,
                        micros(end->ticks), end->portAccesses, end->memoryAccesses,
                        end->result.empty() ? "" : "; ", end->result, settle);
    return;
  }
  // Remembered for the end of the phase, which otherwise says that no SMI was raised.
  if (std::holds_alternative<sim::SmiEvent>(event.body)) smiInPhase_ = true;
  if (const auto* service = std::get_if<sim::ServiceEvent>(&event.body)) {
    // "services" hides all service calls, while the two narrower kinds go by the prefix of the
    // service's name, so hiding "pcd" leaves SpiFlash.* calls in the account.
    if (hidden("services")) return;
    if (hidden("pcd") && service->service.starts_with("Pcd.")) return;
    if (hidden("spi-flash") && service->service.starts_with("SpiFlash.")) return;
  }
  if ((hidden("memory") && std::holds_alternative<sim::MemoryWriteEvent>(event.body)) ||
      (hidden("trace") && std::holds_alternative<sim::TraceMessageEvent>(event.body)) ||
      (hidden("post-codes") && std::holds_alternative<sim::PostCodeEvent>(event.body)) ||
      (hidden("i2c") && std::holds_alternative<sim::I2cTransferEvent>(event.body)) ||
      (hidden("cmos") && std::holds_alternative<sim::CmosChangeEvent>(event.body)) ||
      (hidden("ec") && (std::holds_alternative<sim::EcCommandEvent>(event.body) ||
                        std::holds_alternative<sim::EcRamWriteEvent>(event.body)))) {
    return;
  }
  out_ << fmt::format("    [{:12.3f} µs] {:<9} {}\n", micros(event.time), event.module,
                      std::visit(Describe{}, event.body));
}

// Rebuilds the EC transaction from port writes so that pollLine can say what a poll waits for. A
// write to 0x25D starts over with the command byte and writes to 0x25C append data: 0x80, 0x12,
// 0x34 leaves three bytes. Data before any command is dropped.
void ReadableReport::noteEcTraffic(const sim::Access& a) {
  if (a.kind != sim::AccessKind::IoWrite) return;
  if (a.address == 0x25D) ecBytes_.assign(1, static_cast<uint8_t>(a.value));
  if (a.address == 0x25C && !ecBytes_.empty()) ecBytes_.push_back(static_cast<uint8_t>(a.value));
}

// Words one finished poll: the registers read, how often, and, if the EC status port is among
// them, which step of the EC transaction was waiting. The outcome may be null and is then left
// out.
std::string ReadableReport::pollLine(const PendingWait& w, const char* outcome) const {
  // The registers the cycle reads, and what the last read of each showed.
  std::string polled;
  std::optional<sim::Access> ecStatus;
  for (const sim::Access& a : w.cycle) {
    if (!a.isRead()) continue;
    // Without a namer the bare address is shown.
    const std::string name = namer_ ? namer_(a.isIo(), a.address) : Hex(a.address, 0);
    polled += fmt::format("{}{} (reads {})", polled.empty() ? "" : " and ", name, Hex(a.value, a.width * 2));
    if (a.isIo() && a.address == 0x25D) ecStatus = a;
  }
  std::string what;
  if (ecStatus) {
    // IBF (bit 1) still set: waiting to hand the EC a byte; else waiting for its answer (OBF, bit 0).
    const bool inputFull = (ecStatus->value & 0x02) != 0;
    const std::vector<uint8_t> bytes = ecBytes_;
    std::string op;
    if (bytes.empty()) {
      op = "before the command byte of an EC transaction";
    } else {
      // The first byte is the command and the rest its data. The list is known not to be empty
      // here, so subspan(1) is valid.
      const std::string name = sim::DescribeEcCommand(bytes[0], std::span(bytes).subspan(1));
      const std::string command =
          fmt::format("EC command {}{}", Hex(bytes[0], 2), name.empty() ? "" : " (" + name + ")");
      // The byte count includes the command, so it equals the number of the data byte about to be
      // sent: after 0x80 and one data byte the size is 2, and the wait is before data byte 2.
      op = inputFull ? fmt::format("before data byte {} of {}", bytes.size(), command)
                     : fmt::format("for the answer to {}", command);
      // A whole command already sent: the wait belongs to the next transaction.
      const size_t needed = bytes[0] == 0x80 || bytes[0] == 0xC8 ? 3 : bytes[0] == 0x81 ? 4 : bytes[0] == 0xB2 ? 2 : 0;
      if (inputFull && needed != 0 && bytes.size() >= needed) {
        op = fmt::format("before the command byte of the EC transaction after {}", command);
      }
    }
    what = fmt::format(" for {} {}", inputFull ? "input-buffer empty" : "output-buffer full", op);
  }
  return fmt::format("    [{:12.3f} µs] {:<9} busy wait of {:.3f} µs: {} polled {} times{}{}\n", micros(w.time),
                     w.module, micros(w.end - w.time), polled, w.polls, what,
                     outcome == nullptr ? "" : fmt::format(": {}", outcome));
}

// Ends the pending wait, if there is one. The reset happens even when waits are hidden, so later
// accesses are not matched against a wait that is over.
void ReadableReport::flushWait(const char* outcome) {
  if (!wait_) return;
  if (!hidden("waits")) out_ << pollLine(*wait_, outcome);
  wait_.reset();
}

// Follows a pending poll through the next single accesses to learn how it ended. Accesses by
// another module neither extend nor end it.
void ReadableReport::waitAccess(const sim::Access& access, const std::string& module) {
  if (!wait_ || module != wait_->module) return;
  // The position runs on past the end of the cycle, and the modulo brings it back to the step
  // expected next.
  const sim::Access& expected = wait_->cycle[wait_->position % wait_->cycle.size()];
  const bool sameRegister =
      access.kind == expected.kind && access.address == expected.address && access.width == expected.width;
  // The same step with the same value is one more turn of the poll, so the wait grows and nothing
  // is printed yet.
  if (sameRegister && access.value == expected.value) {
    ++wait_->position;
    if (expected.isRead()) ++wait_->polls;
    wait_->end = access.time;
    return;
  }
  // The expected register with a new value is what the poll was waiting for. After a cycle that
  // read 0x02, a one-byte read of 0x00 gives "then it read 0x00", and this read counts as a poll
  // too.
  if (sameRegister && access.isRead()) {
    ++wait_->polls;
    wait_->end = access.time;
    const std::string outcome = fmt::format("then it read {}", Hex(access.value, access.width * 2));
    flushWait(outcome.c_str());
    return;
  }
  // Anything else from this module means it left the loop without seeing the value change.
  flushWait("gave up");
}

void ReadableReport::onAccess(const sim::Access& access, const std::string& module) {
  if (!access.isRepeat()) {
    // Goes before noteEcTraffic: if this access is a write that ends the wait, the line must
    // describe the EC bytes as they stood during the wait, without the new one.
    waitAccess(access, module);
    noteEcTraffic(access);
    recent_.emplace_back(module, access);
    // The history is bounded; it needs to reach back far enough to hold a full cycle and some of
    // the polls before it.
    if (recent_.size() > 4 * sim::WaitWatch::kMaxPeriod) recent_.pop_front();
    return;
  }
  // A new repeat entry means the earlier poll is over, so its line is written before wait_ can be
  // replaced.
  flushWait(nullptr);
  recent_.emplace_back(module, access);
  if (recent_.size() > 4 * sim::WaitWatch::kMaxPeriod) recent_.pop_front();
  const double span = micros(access.repeatEnd() - access.time);
  const uint64_t count = access.repeatCount();
  const unsigned period = access.repeatPeriod();
  // The cycle: the module's last `period` accesses before the entry.
  std::vector<sim::Access> cycle;
  // Starts one past the newest element, which is the repeat entry just added. Walking backwards
  // and inserting at the front puts the cycle back in the order it was made.
  for (auto it = recent_.rbegin() + 1; it != recent_.rend() && cycle.size() < period; ++it) {
    if (it->first == module && !it->second.isRepeat()) cycle.insert(cycle.begin(), it->second);
  }
  // A loop that reads the TSC is a timed delay, not a wait for a register, and is worded
  // differently below.
  const bool readsTsc = std::any_of(cycle.begin(), cycle.end(), [](const sim::Access& a) {
    return a.kind == sim::AccessKind::Cpu && a.address == static_cast<uint64_t>(sim::CpuOp::ReadTsc);
  });
  const bool readsDevice = std::any_of(cycle.begin(), cycle.end(), [](const sim::Access& a) { return a.isRead(); });
  // A poll needs its full cycle at hand and at least one read in it; without these there is no
  // register to name or follow.
  if (cycle.size() == period && !readsTsc && readsDevice) {
    // A register poll: told with its outcome once the next access shows it.
    uint64_t reads = 0;
    for (const sim::Access& a : cycle) reads += a.isRead();
    // The polls before the entry, made one by one or standing in shorter
    // entries, belong to the same wait: the module's accesses back to the
    // first that is no step of the cycle (a read may show another value).
    uint64_t before = 0;
    for (auto it = recent_.rbegin() + 1; it != recent_.rend() && it->first == module; ++it) {
      const sim::Access& a = it->second;
      if (a.isRepeat()) {
        // An earlier repeat entry with the same period adds its share of reads; one with another
        // period adds none but does not stop the walk. With 10 accesses, a period of 2 and one
        // read per cycle, that is 5 polls.
        before += a.repeatPeriod() == period ? a.repeatCount() * reads / period : 0;
        continue;
      }
      const bool step = std::any_of(cycle.begin(), cycle.end(), [&](const sim::Access& c) {
        return a.kind == c.kind && a.address == c.address && a.width == c.width && (a.isRead() || a.value == c.value);
      });
      if (!step) break;
      before += a.isRead();
    }
    // A short poll leaves wait_ empty, so no line is written for it and later accesses are not
    // matched against it.
    if (span < kShownWaitMicros) return;
    // Polls are the reads inside the entry plus those before it: one single read followed by an
    // entry repeating it 99 times makes 100.
    wait_ = PendingWait{module, access.time, access.repeatEnd(), cycle, count * reads / period + before, 0};
    // The repeat may end inside a cycle: the next accesses continue it from there.
    wait_->position = static_cast<unsigned>(count % period);
    return;
  }
  // The many short waits for an EC byte or a FIFO slot would drown the
  // account; the JSON lines carry every one.
  if (span < kShownWaitMicros || hidden("waits")) return;
  // Reached by timed delays, by cycles without a read and by repeats whose full cycle is not in
  // the history. These are written at once, since no outcome is awaited.
  out_ << fmt::format("    [{:12.3f} µs] {:<9} busy wait of {:.3f} µs{}: {} more access{} repeating the last {}\n",
                      micros(access.time), module, span, readsTsc ? " (a delay timed by the TSC)" : "", count,
                      count == 1 ? "" : "es", period == 1 ? "one" : std::to_string(period));
}

void ReadableReport::finish() {
  // A poll that lasted to the end of the life has no later access to end it, so its line is
  // written here.
  flushWait(nullptr);
  out_ << "\nsummary:\n";
  uint64_t inPhases = 0, settling = 0;
  for (const LifeSummary::Phase& p : summary_.phases()) {
    inPhases += p.ticks;
    settling += p.settleTicks;
    out_ << fmt::format("  {:>12.3f} µs  {} — {} ({}){}\n", micros(p.ticks), p.name, p.detail, p.module,
                        p.settleTicks == 0 ? "" : fmt::format(", then {:.3f} µs settling", micros(p.settleTicks)));
  }
  const uint64_t total = summary_.lastTime();
  // What the phases and their settling do not cover is the time between them: 1000 ticks in all
  // with 600 in phases and 100 settling leave 300. The comparison guards the unsigned subtraction,
  // which would wrap to a huge number.
  out_ << fmt::format("  virtual time {:.3f} µs: {:.3f} µs in phases, {:.3f} µs settling, {:.3f} µs between them\n",
                      micros(total), micros(inPhases), micros(settling),
                      micros(total >= inPhases + settling ? total - inPhases - settling : 0));
  if (summary_.cmos().empty() && summary_.ecRam().empty()) {
    out_ << "  the firmware wrote no CMOS or EC RAM byte\n";
    return;
  }
  // One line per byte, from its value before the first write to its value after the last. A byte
  // that was changed and put back therefore shows as unchanged. Hidden kinds appear here all the
  // same.
  for (const auto& [index, c] : summary_.cmos()) {
    const std::string fields = sim::DescribeCmosChange(index, c.first, c.last);
    out_ << fmt::format("  CMOS {}: {} → {}{}{}\n", Hex(index, 2), Hex(c.first, 2), Hex(c.last, 2),
                        c.first == c.last ? ", unchanged" : "", fields.empty() ? "" : " (" + fields + ")");
  }
  for (const auto& [address, c] : summary_.ecRam()) {
    const std::string name = sim::DescribeEcRamChange(address, c.first, c.last);
    out_ << fmt::format("  EC RAM {}: {} → {}{}{}\n", Hex(address, 4), Hex(c.first, 2), Hex(c.last, 2),
                        c.first == c.last ? ", unchanged" : "", name.empty() ? "" : " (" + name + ")");
  }
}

// The first line of the output. Values go out as plain JSON numbers, so a device id of 0x1234
// reads 4660, and times in later lines are ticks that a reader converts with tsc_hz.
void JsonLinesReport::header(const LifeHeader& h) {
  nlohmann::json line = {{"type", "life"},
                         {"board", h.board.name},
                         {"board_file", h.boardFile},
                         {"board_overridden", h.boardOverridden},
                         {"pch_family", sim::PchFamilyName(h.board.config.pchFamily)},
                         {"pch_device_id", h.board.config.pchDeviceId},
                         {"tsc_hz", h.board.config.tscHz},
                         {"scenario", h.scenario.source},
                         {"description", h.scenario.description}};
  out_ << line.dump() << '\n';
}

void JsonLinesReport::onEvent(const sim::Event& event) {
  summary_.onEvent(event);
  nlohmann::json line = {{"t", event.time}};
  // The key is left out, not set to an empty text, when no module belongs to the event.
  if (!event.module.empty()) line["module"] = event.module;
  // Holds a reference to the line being built, so its const overloads can still add keys to it.
  // Every overload sets "type", which tells a reader what other keys to expect.
  struct Fill {
    nlohmann::json& j;
    void operator()(const sim::StepEvent& e) const {
      j["type"] = "step";
      j["line"] = e.line;
      j["text"] = e.text;
    }
    void operator()(const sim::PhaseBegin& e) const {
      j["type"] = "phase-begin";
      j["phase"] = e.phase;
      j["detail"] = e.detail;
    }
    void operator()(const sim::PhaseEnd& e) const {
      j["type"] = "phase-end";
      j["phase"] = e.phase;
      j["ticks"] = e.ticks;
      j["port_accesses"] = e.portAccesses;
      j["memory_accesses"] = e.memoryAccesses;
      j["result"] = e.result;
      j["settle_ticks"] = e.settleTicks;
    }
    void operator()(const sim::ServiceEvent& e) const {
      j["type"] = "service";
      j["service"] = e.service;
      j["detail"] = e.detail;
      j["status"] = e.status;
    }
    void operator()(const sim::EcCommandEvent& e) const {
      j["type"] = "ec-command";
      j["command"] = e.command;
      j["name"] = sim::DescribeEcCommand(e.command, e.data);
      j["data"] = e.data;
      // Made an array before the loop so that a command with no reads still carries an empty list.
      j["reads"] = nlohmann::json::array();
      for (const sim::EcReadView& r : e.reads) j["reads"].push_back({{"value", r.value}, {"answered", r.answered}});
    }
    void operator()(const sim::EcRamWriteEvent& e) const {
      j["type"] = "ec-ram-write";
      j["address"] = e.address;
      j["before"] = e.before;
      j["after"] = e.after;
      j["name"] = sim::EcRamAddressName(e.address);
    }
    void operator()(const sim::CmosChangeEvent& e) const {
      j["type"] = "cmos-change";
      j["index"] = e.index;
      j["before"] = e.before;
      j["after"] = e.after;
      j["fields"] = sim::DescribeCmosChange(e.index, e.before, e.after);
    }
    void operator()(const sim::GpioSmiEvent& e) const {
      j["type"] = "gpio-smi-write";
      j["register"] = e.status ? "status" : "enable";
      j["pads"] = e.pads;
      j["address"] = e.address;
      j["written"] = e.written;
      j["before"] = e.before;
      j["after"] = e.after;
    }
    // Gives the port, width and value as written; splitting a wide write over the ports is left to
    // the reader.
    void operator()(const sim::PostCodeEvent& e) const {
      j["type"] = "post-code";
      j["port"] = e.port;
      j["width"] = e.width;
      j["value"] = e.value;
    }
    void operator()(const sim::SmiEvent& e) const {
      j["type"] = "smi";
      j["source"] = e.source;
      j["handlers"] = e.handlers;
    }
    void operator()(const sim::MemoryWriteEvent& e) const {
      j["type"] = "memory-write";
      j["address"] = e.address;
      j["width"] = e.width;
      j["value"] = e.value;
      j["smram"] = e.smram;
    }
    void operator()(const sim::HaltEvent& e) const {
      j["type"] = "halt";
      j["code"] = e.code;
    }
    void operator()(const sim::StrayStoresEvent& e) const {
      j["type"] = "stray-stores";
      // Set before the loop so the key holds an array even with no stores. "space" tells ports
      // from memory, as both use "address".
      j["stores"] = nlohmann::json::array();
      for (const sim::StrayStore& s : e.stores) {
        j["stores"].push_back({{"space", s.port ? "io" : "memory"},
                               {"address", s.address},
                               {"width", s.width},
                               {"count", s.count},
                               {"last_value", s.lastValue}});
      }
    }
    void operator()(const sim::DefectEvent& e) const {
      j["type"] = "defect";
      j["kind"] = e.kind;
      j["detail"] = e.detail;
    }
    void operator()(const sim::ExpectationEvent& e) const {
      j["type"] = "expectation";
      j["line"] = e.line;
      j["expected"] = e.expected;
      j["met"] = e.met;
      j["found"] = e.found;
    }
    void operator()(const sim::ServiceHangEvent& e) const {
      j["type"] = "hang";
      j["service"] = e.service;
      j["detail"] = e.detail;
      j["module_frames"] = e.moduleFrames;
    }
    void operator()(const sim::I2cTransferEvent& e) const {
      j["type"] = "i2c-transfer";
      j["address"] = e.address;
      j["written"] = e.written;
      j["read"] = e.read;
      j["acknowledged"] = e.acknowledged;
      j["aborted"] = e.aborted;
      j["stopped"] = e.stopped;
      j["end"] = e.end;
      j["unsent"] = e.unsent;
      j["scl_hz"] = e.sclHz;
    }
    void operator()(const sim::TraceMessageEvent& e) const {
      const sim::DecodedTraceMessage& m = e.message;
      j["type"] = "trace-message";
      j["master"] = m.master;
      j["channel"] = m.channel;
      j["start"] = m.start;
      j["end"] = m.end;
      j["header"] = m.header.word;
      j["message_type"] = m.header.type;
      j["severity"] = m.header.severity;
      j["unit"] = m.header.unit;
      j["origin"] = m.header.origin;
      j["subtype"] = m.header.subtype;
      j["timestamp_bit"] = m.header.hasTimestamp;
      // Parts the message did not carry are left out, so a reader must test for the key and not
      // for null.
      if (m.originGuid) j["origin_guid"] = sim::FormatGuid(*m.originGuid);
      if (m.sequence) j["sequence"] = *m.sequence;
      if (m.location) j["location"] = {{"format", m.location->format}, {"address", m.location->address}};
      if (m.payloadLength) j["payload_length"] = *m.payloadLength;
      j["payload"] = m.payload;
      j["text"] = m.text;
      j["crc"] = {{"present", m.crcPresent}, {"checked", m.crcChecked}, {"ok", m.crcOk}};
      // The two CRC values have a meaning only if the check was made, so "checked" should be read
      // before them.
      if (m.crcChecked) {
        j["crc"]["sent"] = m.crcSent;
        j["crc"]["computed"] = m.crcComputed;
      }
      j["malformed"] = m.malformed;
      if (m.malformed) j["reason"] = m.reason;
      nlohmann::json units = nlohmann::json::array();
      // Keeps the single writes the message was put together from, each with its own time, offset
      // and width, beside the decoded fields.
      for (const sim::TraceUnit& u : m.units) {
        units.push_back({{"t", u.time}, {"offset", u.offset}, {"width", u.width}, {"value", u.value}});
      }
      j["units"] = std::move(units);
    }
    void operator()(const sim::FlashLayerEvent& e) const {
      j["type"] = "flash-layer";
      j["spi_bar"] = e.spiBar;
      j["components"] = e.components;
      j["flash_size"] = e.flashSize;
      j["window_offset"] = e.windowOffset;
      // Built apart and then moved in, so "regions" is an array even when it is empty.
      nlohmann::json regions = nlohmann::json::array();
      for (const sim::FlashRegionView& r : e.regions) {
        regions.push_back({{"index", r.index}, {"base", r.base}, {"length", r.length}, {"host_access", r.hostAccess}});
      }
      j["regions"] = std::move(regions);
      j["protocol_found"] = e.protocolFound;
      j["exit_event_created"] = e.exitEventCreated;
    }
    void operator()(const sim::FlashCandidateEvent& e) const {
      j["type"] = "flash-candidate";
      j["token"] = e.token;
      j["name"] = e.name;
      j["kind"] = e.kind;
      j["probe"] = e.probe;
      j["result"] = e.result;
      // Status and reason come as a pair; a candidate without a status has neither key.
      if (!e.status.empty()) {
        j["status"] = e.status;
        j["reason"] = e.reason;
      }
      nlohmann::json reads = nlohmann::json::array();
      for (const sim::SpiReadView& r : e.reads) {
        reads.push_back({{"command", r.command}, {"address", r.address}, {"count", r.count}, {"bytes", r.bytes},
                         {"status", r.status}});
      }
      j["reads"] = std::move(reads);
    }
    void operator()(const sim::FlashIdentifiedEvent& e) const {
      j["type"] = "flash-identified";
      j["found"] = e.found;
      j["token"] = e.token;
      j["name"] = e.name;
      j["remembered_before"] = e.rememberedBefore;
      j["part_table"] = e.partTable;
      // The token, the name and the token remembered before are written in any case; the part's
      // own figures only if one was found.
      if (e.found) {
        j["kind"] = e.kind;
        j["part_id"] = e.partId;
        j["size_code"] = e.sizeCode;
        j["block_size"] = e.blockSize;
        j["block_count"] = e.blockCount;
      }
      if (e.spi) {
        j["spi"] = {{"device_size", e.spi->deviceSize},
                    {"erase_block_size", e.spi->eraseBlockSize},
                    {"erase_instruction", e.spi->eraseInstruction},
                    {"flags", e.spi->flags},
                    {"id_length", e.spi->idLength}};
      }
    }
    void operator()(const sim::PchDetectedEvent& e) const {
      j["type"] = "pch-detected";
      j["device_id"] = e.deviceId;
      j["id_family"] = e.idFamily;
      // Left out when the event holds no series, so an absent key is not the same as series 0.
      if (e.moduleSeries) j["module_series"] = *e.moduleSeries;
    }
    void operator()(const sim::NoSmiEvent& e) const {
      j["type"] = "no-smi";
      j["reason"] = e.reason;
    }
    void operator()(const sim::TscFrequencyEvent& e) const {
      j["type"] = "tsc-frequency";
      j["hz"] = e.hz;
      j["source"] = e.source;
    }
  };
  // Fills the line through the reference. The indent of -1 below keeps the object on a single
  // line, and the replace handler puts a replacement character where dump would otherwise throw on
  // invalid UTF-8.
  std::visit(Fill{line}, event.body);
  // A trace text is bytes, not necessarily UTF-8; its exact bytes are in "payload".
  out_ << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

// Writes one closing line with the phases and the net change of each CMOS and EC RAM byte. The
// arrays are written even when empty, and times stay in ticks.
void JsonLinesReport::finish() {
  nlohmann::json phases = nlohmann::json::array();
  for (const LifeSummary::Phase& p : summary_.phases()) {
    phases.push_back({{"phase", p.name}, {"detail", p.detail}, {"module", p.module}, {"start", p.start},
                      {"ticks", p.ticks}, {"settle_ticks", p.settleTicks}});
  }
  nlohmann::json cmos = nlohmann::json::array();
  for (const auto& [index, c] : summary_.cmos()) {
    cmos.push_back({{"index", index}, {"first", c.first}, {"last", c.last},
                    {"fields", sim::DescribeCmosChange(index, c.first, c.last)}});
  }
  nlohmann::json ec = nlohmann::json::array();
  for (const auto& [address, c] : summary_.ecRam()) {
    ec.push_back({{"address", address}, {"first", c.first}, {"last", c.last}, {"name", sim::EcRamAddressName(address)}});
  }
  const nlohmann::json line = {{"type", "summary"}, {"t", summary_.lastTime()}, {"phases", std::move(phases)},
                               {"cmos", std::move(cmos)}, {"ec_ram", std::move(ec)}};
  out_ << line.dump() << '\n';
}

void JsonLinesReport::onAccess(const sim::Access& access, const std::string& module) {
  // Indexed by the value of sim::AccessKind, so the names must stay in the order of that enum, and
  // a kind added there needs a name here.
  static const char* const kKinds[] = {"io-read", "io-write", "mem-read", "mem-write", "cpu", "repeat"};
  nlohmann::json line = {
      {"type", "access"}, {"t", access.time}, {"module", module}, {"kind", kKinds[static_cast<int>(access.kind)]}};
  // A repeat entry stands for many accesses: "count" more accesses that go through the last
  // "period" again, up to the time in "end". It has no value, width or address of its own to
  // write.
  if (access.isRepeat()) {
    line["period"] = access.repeatPeriod();
    line["count"] = access.repeatCount();
    line["end"] = access.repeatEnd();
    out_ << line.dump() << '\n';
    return;
  }
  line["value"] = access.value;
  // For a processor operation the address field holds the operation's number, so it is written by
  // name as "op", and width and address are left out.
  if (access.kind == sim::AccessKind::Cpu) {
    line["op"] = sim::CpuOpName(static_cast<sim::CpuOp>(access.address));
  } else {
    line["width"] = access.width;
    line["address"] = access.address;
  }
  out_ << line.dump() << '\n';
}

}  // namespace boardsim
