/*
 * Turns the stores of one trace message into a decoded message, or into one marked malformed with
 * a reason in words. DecodeTraceMessage checks the framing, a header store first and a flag store
 * last, and hands the data units between them to DecodeBody. That takes the fields in a fixed
 * order, the header's bits saying which are there, through a UnitReader that gathers bytes from
 * units of mixed width. Reader and DecodeBody share one byte list, seeded with the header word,
 * over which the CRC is computed at the end.
 */
#include "sim/devices/trace_decoder.h"

#include <fmt/format.h>
#include <zlib.h>

namespace sim {

namespace {

// With this origin value in the header, a 16-byte GUID is taken before any other field.
constexpr uint8_t kOriginGuidFollows = 0xFF;
// Payload size in bytes when the header announces no length field; fewer bytes than this count as
// a message cut short.
constexpr size_t kInlinePayload = 24;

// Walks the data units after the header, taking whole units for each field.
// Every unit taken adds its bytes, low byte first, to `sent` (what the CRC
// covers). The first fault stops the walk and becomes the message's reason.
class UnitReader {
 public:
  UnitReader(std::span<const TraceUnit> data, bool endsWithFlag, std::vector<uint8_t>& sent)
      : data_(data), endsWithFlag_(endsWithFlag), sent_(sent) {}

  // The next `size` bytes, from as many units as they take.
  std::optional<std::vector<uint8_t>> take(size_t size, const char* field) {
    std::vector<uint8_t> bytes;
    // A size of 0, as from a payload length of 0, takes no unit and succeeds with an empty result.
    while (bytes.size() < size) {
      if (next_ == data_.size()) {
        fault_ = fmt::format("message cut short: {} before the {} was complete",
                             endsWithFlag_ ? "the flag" : "a new header", field);
        return std::nullopt;
      }
      const TraceUnit& unit = data_[next_];
      if (unit.offset != kTraceData) {
        fault_ = fmt::format("units out of order: a store at offset 0x{:02X} inside the {}", unit.offset, field);
        return std::nullopt;
      }
      // A unit never spans two fields: a 4-byte unit where the 2-byte payload length is due gives
      // 0 + 4 > 2 and stops the walk.
      if (bytes.size() + unit.width > size) {
        fault_ = fmt::format("unexpected width: a {}-bit unit runs past the end of the {}", unit.width * 8, field);
        return std::nullopt;
      }
      for (unsigned i = 0; i < unit.width; ++i) bytes.push_back(static_cast<uint8_t>(unit.value >> (8 * i)));
      ++next_;
    }
    // Bytes join the CRC input only once the whole field is complete.
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    return bytes;
  }

  // The CRC is one 32-bit unit of its own.
  std::optional<uint32_t> takeCrc() {
    // Checked ahead of take(), which would accept four 1-byte units as a 4-byte field.
    if (next_ < data_.size() && data_[next_].offset == kTraceData && data_[next_].width != 4) {
      fault_ = fmt::format("unexpected width: the CRC came as a {}-bit unit", data_[next_].width * 8);
      return std::nullopt;
    }
    // The CRC does not cover itself, so a second reader over the remaining units collects its
    // bytes in a throwaway list. It still reports a missing unit or a wrong offset in the usual
    // words.
    std::vector<uint8_t> discard;
    UnitReader crc(data_.subspan(next_), endsWithFlag_, discard);
    auto bytes = crc.take(4, "CRC");
    if (!bytes) {
      fault_ = crc.fault();
      return std::nullopt;
    }
    // The second reader advanced only its own position, so this one steps past the CRC unit
    // itself; otherwise left() would count it as surplus.
    ++next_;
    return static_cast<uint32_t>(data_[next_ - 1].value);
  }

  size_t left() const { return data_.size() - next_; }
  const std::string& fault() const { return fault_; }

 private:
  std::span<const TraceUnit> data_;
  bool endsWithFlag_;
  // Held by reference: the caller's list must outlive the reader.
  std::vector<uint8_t>& sent_;
  size_t next_ = 0;
  std::string fault_;
};

// Bytes 34 12 give 0x1234; an empty list gives 0, and bytes past the eighth are ignored.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) value |= uint64_t(bytes[i]) << (8 * i);
  return value;
}

// Reads the fields after the header; returns the fault, or "" when the message decoded.
std::string DecodeBody(DecodedTraceMessage& m, std::span<const TraceUnit> data, bool endsWithFlag) {
  std::vector<uint8_t> sent;
  const uint32_t word = m.header.word;
  for (unsigned i = 0; i < 4; ++i) sent.push_back(static_cast<uint8_t>(word >> (8 * i)));
  UnitReader reader(data, endsWithFlag, sent);

  if (m.header.origin == kOriginGuidFollows) {
    auto guid = reader.take(16, "origin GUID");
    if (!guid) return reader.fault();
    m.originGuid.emplace();
    std::copy(guid->begin(), guid->end(), m.originGuid->begin());
  }
  if (m.header.hasSequence) {
    auto sequence = reader.take(4, "sequence number");
    if (!sequence) return reader.fault();
    m.sequence = static_cast<uint32_t>(LittleEndian(*sequence));
  }
  if (m.header.hasLocation) {
    auto format = reader.take(1, "location format");
    if (!format) return reader.fault();
    TraceLocation location{(*format)[0], 0};
    // Bit 0 of the format byte selects an 8-byte address over a 4-byte one.
    auto address = reader.take((location.format & 1) != 0 ? 8 : 4, "location address");
    if (!address) return reader.fault();
    location.address = LittleEndian(*address);
    m.location = location;
  }
  size_t payloadSize = kInlinePayload;
  if (m.header.hasLength) {
    auto length = reader.take(2, "payload length");
    if (!length) return reader.fault();
    m.payloadLength = static_cast<uint16_t>(LittleEndian(*length));
    payloadSize = *m.payloadLength;
  }
  auto payload = reader.take(payloadSize, "payload");
  if (!payload) return reader.fault();
  m.payload = std::move(*payload);
  // The text ends at the first zero byte, while the payload keeps all its bytes, padding included.
  for (uint8_t byte : m.payload) {
    if (byte == 0) break;
    m.text.push_back(static_cast<char>(byte));
  }
  if (m.header.hasChecksum) {
    auto crc = reader.takeCrc();
    if (!crc) return reader.fault();
    m.crcChecked = true;
    m.crcSent = *crc;
    m.crcComputed = static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), sent.data(), static_cast<uInt>(sent.size())));
    m.crcOk = m.crcSent == m.crcComputed;
  }
  // The order decides which reason is given: surplus units come before a missing flag, and both
  // before a CRC mismatch. The CRC results are already stored whichever is returned.
  if (reader.left() != 0) return fmt::format("too many units: {} after the end of the message", reader.left());
  if (!endsWithFlag) return "message cut short: a new header before the flag";
  if (m.crcChecked && !m.crcOk) {
    return fmt::format("CRC mismatch: sent 0x{:08X}, computed 0x{:08X}", m.crcSent, m.crcComputed);
  }
  return "";
}

}  // namespace

// Only data stores may vary in width; headers and flags are 32-bit, as DecodeTraceMessage also
// demands.
bool TraceStoreAllowed(uint8_t offset, unsigned width) {
  switch (offset) {
    case kTraceData: return width == 1 || width == 2 || width == 4 || width == 8;
    case kTraceTimestamped:
    case kTraceMarkedTimestamped:
    case kTraceFlag: return width == 4;
    default: return false;
  }
}

// For example, 0x01FF0243 gives type 3, severity 4, a length field (bit 9), origin 0xFF, so a GUID
// follows, and subtype 1.
TraceHeader DecodeTraceHeader(uint32_t word) {
  TraceHeader h;
  h.word = word;
  h.type = word & 0xF;
  h.severity = (word >> 4) & 7;
  h.hasSequence = (word >> 7) & 1;
  h.hasLocation = (word >> 8) & 1;
  h.hasLength = (word >> 9) & 1;
  h.hasChecksum = (word >> 10) & 1;
  h.hasTimestamp = (word >> 11) & 1;
  h.unit = (word >> 12) & 0xF;
  h.origin = (word >> 16) & 0xFF;
  h.subtype = static_cast<uint8_t>(word >> 24);
  return h;
}

DecodedTraceMessage DecodeTraceMessage(uint16_t master, uint16_t channel, std::span<const TraceUnit> units) {
  DecodedTraceMessage m;
  m.master = master;
  m.channel = channel;
  m.units.assign(units.begin(), units.end());
  // Returns a copy of the message as filled so far, so a malformed one still carries its units and
  // whatever was decoded before the fault.
  const auto fail = [&](std::string reason) {
    m.malformed = true;
    m.reason = std::move(reason);
    return m;
  };
  if (units.empty()) return fail("no stores");
  m.start = units.front().time;
  m.end = units.back().time;
  const TraceUnit& first = units.front();
  if (first.offset == kTraceFlag) return fail("units out of order: a flag without a message");
  if (first.offset != kTraceTimestamped && first.offset != kTraceMarkedTimestamped) {
    return fail(fmt::format("units out of order: a store at offset 0x{:02X} before any header", first.offset));
  }
  // Decoded before the width check, so that a header of the wrong width still shows its fields.
  m.header = DecodeTraceHeader(static_cast<uint32_t>(first.value));
  m.crcPresent = m.header.hasChecksum;
  if (first.width != 4) return fail(fmt::format("unexpected width: a {}-bit header", first.width * 8));

  const bool endsWithFlag = units.size() > 1 && units.back().offset == kTraceFlag;
  if (endsWithFlag && units.back().width != 4) {
    return fail(fmt::format("unexpected width: a {}-bit flag", units.back().width * 8));
  }
  // Drops the header and, if present, the closing flag: five units ending in a flag leave three. A
  // flag anywhere earlier stays in and is reported as out of order or surplus.
  const auto data = units.subspan(1, units.size() - 1 - (endsWithFlag ? 1 : 0));
  if (std::string fault = DecodeBody(m, data, endsWithFlag); !fault.empty()) return fail(std::move(fault));
  return m;
}

std::string FormatGuid(const std::array<uint8_t, 16>& b) {
  // The first three groups are little-endian numbers, so bytes 78 56 34 12 print as 12345678; the
  // last eight bytes print in stored order.
  const auto word = [&](size_t at, size_t size) {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint32_t(b[at + i]) << (8 * i);
    return value;
  };
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", word(0, 4),
                     word(4, 2), word(6, 2), b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

}  // namespace sim
