// Decodes the string messages the firmware streams into a trace-hub channel:
// a 32-bit header word (time-stamped store), then in order the optional
// origin GUID, sequence number and location, the 16-bit payload length and
// the payload (or 24 inline bytes when there is no length), an optional
// CRC-32, and the flag store that ends the message. Written from the message
// layout alone, sharing nothing with the firmware's encoder, so that an
// encoder fault shows up here as a message that does not decode.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sim {

// Offsets of the stores within a 64-byte channel.
inline constexpr uint8_t kTraceData = 0x00;                // 8-, 16-, 32- or 64-bit data
inline constexpr uint8_t kTraceTimestamped = 0x10;         // 32-bit: a message's header
inline constexpr uint8_t kTraceMarkedTimestamped = 0x18;   // 32-bit: a marked header
inline constexpr uint8_t kTraceFlag = 0x30;                // 32-bit zero: the message ends

// Whether a store of this width is one the channel takes at this offset.
bool TraceStoreAllowed(uint8_t offset, unsigned width);

// One store into a channel, as the hub received it.
struct TraceUnit {
  uint64_t time = 0;
  uint8_t offset = 0;
  uint8_t width = 0;  // bytes
  uint64_t value = 0;
};

struct TraceHeader {
  uint32_t word = 0;
  uint8_t type = 0;      // bits 0-3; 2 is a string message
  uint8_t severity = 0;  // bits 4-6
  bool hasSequence = false;   // bit 7
  bool hasLocation = false;   // bit 8
  bool hasLength = false;     // bit 9
  bool hasChecksum = false;   // bit 10
  bool hasTimestamp = false;  // bit 11; no timestamp field follows in this system
  uint8_t unit = 0;      // bits 12-15
  uint8_t origin = 0;    // bits 16-23; 0xFF: an origin GUID follows the header
  uint8_t subtype = 0;   // bits 24-31
};
TraceHeader DecodeTraceHeader(uint32_t word);

struct TraceLocation {
  uint8_t format = 0;  // bit 0: the address is 64-bit
  uint64_t address = 0;
};

struct DecodedTraceMessage {
  uint16_t master = 0;
  uint16_t channel = 0;
  uint64_t start = 0;  // time of the first store
  uint64_t end = 0;    // time of the last store (the flag, when there was one)
  TraceHeader header;
  std::optional<std::array<uint8_t, 16>> originGuid;  // in memory order
  std::optional<uint32_t> sequence;
  std::optional<TraceLocation> location;
  std::optional<uint16_t> payloadLength;  // the length field, when sent
  std::vector<uint8_t> payload;
  std::string text;  // the payload up to its first zero byte
  bool crcPresent = false;  // the header says a CRC ends the message
  bool crcChecked = false;  // a CRC unit arrived and was compared
  bool crcOk = false;
  uint32_t crcSent = 0;
  uint32_t crcComputed = 0;
  std::vector<TraceUnit> units;  // every store, header to flag
  bool malformed = false;
  std::string reason;  // why it is malformed: the first fault found
};

// Decodes the stores of one message: `units` starts with the header and ends
// with the flag, or without one when a new header cut the message short.
DecodedTraceMessage DecodeTraceMessage(uint16_t master, uint16_t channel, std::span<const TraceUnit> units);

// {23A3E7BA-75D1-4CB9-9C8F-56FA4E48D99E} from the 16 bytes in memory order.
std::string FormatGuid(const std::array<uint8_t, 16>& bytes);

}  // namespace sim
