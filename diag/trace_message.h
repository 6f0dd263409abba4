// One text as one trace message: a header word, the origin GUID, the
// payload length and the text (and a CRC-32 when the handle's template asks
// for one), described by a short scatter program over a message record and
// streamed unit by unit to the handle's channel.
#pragma once

#include "diag/trace_channel.h"
#include "platform/efi/efi_status.h"

namespace board_dxe {

inline constexpr efi::EFI_GUID TRACE_ORIGIN_GUID = {
    0x23A3E7BA, 0x75D1, 0x4CB9, {0x9C, 0x8F, 0x56, 0xFA, 0x4E, 0x48, 0xD9, 0x9E}};
inline constexpr uint32_t TRACE_POST_CODE_MASTER = 32;
inline constexpr uint32_t TRACE_POST_CODE_CHANNEL = 14;

// Header word fields.
inline constexpr uint32_t TRACE_TYPE_STRING = 2;
inline constexpr uint32_t TRACE_SUBTYPE_STRING = 1;
inline constexpr uint32_t TRACE_SEVERITY_SHIFT = 4;
inline constexpr uint32_t TRACE_SEVERITY_MASK = 7;
inline constexpr uint32_t TRACE_SUBTYPE_SHIFT = 24;
inline constexpr uint32_t TRACE_HEADER_SEQUENCE = 1u << 7;
inline constexpr uint32_t TRACE_HEADER_LOCATION = 1u << 8;
inline constexpr uint32_t TRACE_HEADER_LENGTH = 1u << 9;
inline constexpr uint32_t TRACE_HEADER_CHECKSUM = 1u << 10;
inline constexpr uint32_t TRACE_HEADER_UNIT_MASK = 0x0000F000;
inline constexpr uint32_t TRACE_HEADER_ORIGIN_MASK = 0x00FF0000;
inline constexpr uint32_t TRACE_ORIGIN_GUID_FOLLOWS = 0x00FF0000;
inline constexpr uint32_t TRACE_TAG_KEPT_BITS = 0x00FFFF80;
inline constexpr uint32_t TRACE_INLINE_PAYLOAD_SIZE = 24;

// Scatter step formats besides the unit sizes 1, 2, 4 and 8.
inline constexpr uint8_t SCATTER_BLOCK = 16;
inline constexpr uint8_t SCATTER_END = 255;

struct ScatterStep {
  uint8_t format;
  uint8_t offset;  // of the field in TraceMessage
  uint16_t count;
};
static_assert(sizeof(ScatterStep) == 4);

struct TraceLocation {
  uint8_t format;  // bit 0: the address is 64-bit
  uint64_t address;
};
static_assert(sizeof(TraceLocation) == 16);

// Field offsets are what scatter steps carry.
struct TraceMessage {
  uint32_t header;
  efi::EFI_GUID originGuid;
  uint32_t sequence;
  uint8_t locationFormat;
  uint64_t locationAddress;
  uint16_t payloadLength;
  union {
    const uint8_t* text;
    uint8_t inlineText[TRACE_INLINE_PAYLOAD_SIZE];
  } payload;
};
static_assert(__builtin_offsetof(TraceMessage, originGuid) == 4);
static_assert(__builtin_offsetof(TraceMessage, sequence) == 20);
static_assert(__builtin_offsetof(TraceMessage, locationFormat) == 24);
static_assert(__builtin_offsetof(TraceMessage, locationAddress) == 32);
static_assert(__builtin_offsetof(TraceMessage, payloadLength) == 40);
static_assert(__builtin_offsetof(TraceMessage, payload) == 48);

using TracePlatformHook = void (*)(TraceState* state);

// Sends the text on master 32, channel 14. EFI_SUCCESS whatever happens.
efi::EFI_STATUS SendTraceText(uint32_t severity, const uint8_t* text, uint16_t length);

void InitTraceState(TraceState* state, TracePlatformHook platformHook);
void InitTraceHandle(TraceState* state, TraceHandle* handle, const ChannelBinding* binding);
void WriteStringMessage(TraceHandle* handle, const TraceLocation* location, uint8_t subtype, uint32_t severity,
                        uint16_t length, const uint8_t* text);
void WriteScatterProgram(TraceHandle* handle, const ScatterStep* program, const TraceMessage* message);

// The standard reflected CRC-32 step: one byte into a running value.
uint32_t TraceCrc32Update(uint32_t crc, uint8_t byte);

}  // namespace board_dxe
