/*
 * Frames one text as a single trace message and streams it to a channel in units of 1, 2, 4 or 8
 * bytes. WriteStringMessage fills a message record and, beside it, a short program naming the
 * fields to send. WriteScatterProgram, reached through the state's messageWriter, walks that
 * program and passes each unit to a UnitWriter, which also feeds the optional CRC-32. The state
 * must be set up before the handle, because the handle is bound through a hook that the platform
 * installs in the state. SendTraceText runs the whole chain with a state and a handle on its own
 * stack.
 */
#include "diag/trace_message.h"

#include "diag/trace_transport.h"

namespace board_dxe {

namespace {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320;  // reflected IEEE 802.3
constexpr uint32_t CRC32_INITIAL = 0xFFFFFFFF;
constexpr uint8_t LOCATION_64BIT = 0x01;
constexpr size_t MAX_SCATTER_STEPS = 7;  // origin, sequence, location (2), length, payload, end

struct Crc32Table {
  uint32_t entries[256];
};

// Entry i is what eight reflected shift steps make of byte i, so an update costs one lookup
// instead of eight shifts. Byte 0x80, for example, shifts down to 1 in seven steps and becomes the
// polynomial itself in the eighth.
constexpr Crc32Table MakeCrc32Table() {
  Crc32Table table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? CRC32_POLYNOMIAL : 0);
    table.entries[i] = crc;
  }
  return table;
}

constinit const Crc32Table CRC32_TABLE = MakeCrc32Table();

// Units and fields are read byte by byte: little-endian, no alignment needed.
uint64_t ReadLittleEndian(const uint8_t* bytes, unsigned size) {
  uint64_t value = 0;
  // Goes from the last byte down, so the first byte ends up lowest: {0x34, 0x12} with size 2 gives
  // 0x12, then 0x1234.
  for (unsigned i = size; i > 0; --i) value = value << 8 | bytes[i - 1];
  return value;
}

void CopyBytes(void* target, const void* source, size_t size) {
  auto* to = static_cast<uint8_t*>(target);
  const auto* from = static_cast<const uint8_t*>(source);
  for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

// Hands one unit to the channel and, with the checksum on, its bytes to the CRC.
class UnitWriter {
 public:
  // The operations are referenced inside the handle's state, not copied, so the state must outlive
  // the writer.
  UnitWriter(TraceHandle* handle, bool checksum) : handle_(handle), ops_(handle->state->channelOps), checksum_(checksum) {}

  // Opens the message with its one timestamped store. The header's four bytes enter the CRC before
  // all others, lowest byte first.
  void header(uint32_t value) {
    ops_.WriteTimestamped32(handle_, value);
    feed(value, 4);
  }
  void unit(const uint8_t* bytes, unsigned size) {
    const uint64_t value = ReadLittleEndian(bytes, size);
    switch (size) {
      case 1: ops_.Write8(handle_, static_cast<uint8_t>(value)); break;
      case 2: ops_.Write16(handle_, static_cast<uint16_t>(value)); break;
      case 4: ops_.Write32(handle_, static_cast<uint32_t>(value)); break;
      default: ops_.Write64(handle_, value); break;
    }
    feed(value, size);
  }
  // The CRC goes out inverted and is not fed into itself. The flag store has to come last, as it
  // closes the message.
  void finish() {
    if (checksum_) ops_.Write32(handle_, ~crc_);
    ops_.WriteFlag(handle_);
  }

 private:
  void feed(uint64_t value, unsigned size) {
    if (!checksum_) return;
    for (unsigned i = 0; i < size; ++i) crc_ = TraceCrc32Update(crc_, static_cast<uint8_t>(value >> (8 * i)));
  }

  TraceHandle* handle_;
  const ChannelOps& ops_;
  bool checksum_;
  uint32_t crc_ = CRC32_INITIAL;
};

// A block in the widest units first: 64-bit while 8 bytes remain, then at most one of 32, 16 and 8 bits.
void WriteBlock(UnitWriter& writer, const uint8_t* block, uint16_t count) {
  uint32_t left = count;
  for (; left >= 8; left -= 8, block += 8) writer.unit(block, 8);
  // At most 7 bytes are left here, so each size fits no more than once: a 15-byte block goes out
  // as 8, 4, 2 and 1.
  for (unsigned size = 4; size > 0; size /= 2) {
    if (left >= size) {
      writer.unit(block, size);
      block += size;
      left -= size;
    }
  }
}

}  // namespace

// The low byte of the running value, mixed with the new byte, picks the entry; the other three
// bytes move down. Starting from all ones and inverting the result are left to the caller, as in
// UnitWriter.
uint32_t TraceCrc32Update(uint32_t crc, uint8_t byte) { return CRC32_TABLE.entries[(crc ^ byte) & 0xFF] ^ (crc >> 8); }

void InitTraceState(TraceState* state, TracePlatformHook platformHook) {
  *state = TraceState{};
  state->messageWriter = WriteScatterProgram;
  // Runs last, over a cleared state, so what the hook installs stays. It has to supply the handle
  // hook, which InitTraceHandle calls without a test, and the channel operations.
  platformHook(state);
}

void InitTraceHandle(TraceState* state, TraceHandle* handle, const ChannelBinding* binding) {
  *handle = TraceHandle{};
  handle->state = state;
  state->handleHook(handle, binding);
}

efi::EFI_STATUS SendTraceText(uint32_t severity, const uint8_t* text, uint16_t length) {
  TraceState state;
  TraceHandle handle;
  const ChannelBinding binding = {TRACE_POST_CODE_MASTER, TRACE_POST_CODE_CHANNEL};
  InitTraceState(&state, InstallChannelOps);
  InitTraceHandle(&state, &handle, &binding);
  // The all-ones origin field is what makes WriteStringMessage send the GUID copied in next.
  handle.tag = (handle.tag & ~(TRACE_HEADER_UNIT_MASK | TRACE_HEADER_ORIGIN_MASK)) | TRACE_ORIGIN_GUID_FOLLOWS;
  CopyBytes(&handle.originGuid, &TRACE_ORIGIN_GUID, sizeof(efi::EFI_GUID));
  WriteStringMessage(&handle, nullptr, TRACE_SUBTYPE_STRING, severity, length, text);
  return efi::EFI_SUCCESS;
}

void WriteStringMessage(TraceHandle* handle, const TraceLocation* location, uint8_t subtype, uint32_t severity,
                        uint16_t length, const uint8_t* text) {
  TraceMessage message{};
  ScatterStep program[MAX_SCATTER_STEPS];
  size_t steps = 0;
  // The order of these calls is the order on the wire. Offsets are narrowed to 8 bits, which the
  // largest one, 48 for the payload, fits.
  const auto step = [&](uint8_t format, size_t offset, uint16_t count) {
    program[steps++] = {format, static_cast<uint8_t>(offset), count};
  };

  // The location and length bits say what this message carries, set below;
  // a template that holds them would announce fields the message lacks.
  message.header = (handle->tag & TRACE_TAG_KEPT_BITS & ~(TRACE_HEADER_LOCATION | TRACE_HEADER_LENGTH)) |
                   static_cast<uint32_t>(subtype) << TRACE_SUBTYPE_SHIFT |
                   (severity & TRACE_SEVERITY_MASK) << TRACE_SEVERITY_SHIFT | TRACE_TYPE_STRING;

  // With no other tag bits, subtype 1, severity 3 and a GUID origin make the header 0x01FF0032 at
  // this point; a payload length later adds 0x200.
  if ((message.header & TRACE_HEADER_ORIGIN_MASK) == TRACE_ORIGIN_GUID_FOLLOWS) {
    CopyBytes(&message.originGuid, &handle->originGuid, sizeof(efi::EFI_GUID));
    step(8, __builtin_offsetof(TraceMessage, originGuid), 2);
  }
  if ((message.header & TRACE_HEADER_SEQUENCE) != 0) {
    // The counter lives in the handle and advances only for messages that carry it.
    message.sequence = handle->sequence++;
    step(4, __builtin_offsetof(TraceMessage, sequence), 1);
  }
  if (location != nullptr) {
    message.locationFormat = location->format;
    message.locationAddress = location->address;
    message.header |= TRACE_HEADER_LOCATION;
    step(1, __builtin_offsetof(TraceMessage, locationFormat), 1);
    // For a 32-bit address the step takes the first four bytes of the 64-bit field, which are its
    // low half in little-endian order.
    step((location->format & LOCATION_64BIT) != 0 ? 8 : 4, __builtin_offsetof(TraceMessage, locationAddress), 1);
  }
  if (length != 0) {
    message.header |= TRACE_HEADER_LENGTH;
    message.payloadLength = length;
    step(2, __builtin_offsetof(TraceMessage, payloadLength), 1);
    message.payload.text = text;  // read in place; the terminating zero is not sent
    step(SCATTER_BLOCK, __builtin_offsetof(TraceMessage, payload), length);
  } else {
    // Up to and including the first zero byte, then zero fill.
    for (size_t i = 0; i < TRACE_INLINE_PAYLOAD_SIZE; ++i) {
      message.payload.inlineText[i] = text[i];
      if (text[i] == 0) break;
    }
    // All 24 bytes go out as three 64-bit units however short the text is, and no length field
    // announces them.
    step(8, __builtin_offsetof(TraceMessage, payload), TRACE_INLINE_PAYLOAD_SIZE / 8);
  }
  // The program carries no step count: this marker is what stops WriteScatterProgram.
  step(SCATTER_END, 0, 0);
  handle->state->messageWriter(handle, program, &message);
}

void WriteScatterProgram(TraceHandle* handle, const ScatterStep* program, const TraceMessage* message) {
  // The checksum bit is among the tag bits kept in the header, so the header announces a CRC
  // exactly when one is written.
  UnitWriter writer(handle, (handle->tag & TRACE_HEADER_CHECKSUM) != 0);
  writer.header(message->header);
  const auto* record = reinterpret_cast<const uint8_t*>(message);
  for (const ScatterStep* step = program; step->format != SCATTER_END; ++step) {
    const uint8_t* field = record + step->offset;
    switch (step->format) {
      case 1:
      case 2:
      case 4:
      case 8:
        // The count repeats a unit over adjacent bytes: the GUID step, format 8 and count 2, sends
        // the units at offsets 4 and 12.
        for (uint32_t i = 0; i < step->count; ++i) writer.unit(field + i * step->format, step->format);
        break;
      case SCATTER_BLOCK: {
        const uint8_t* block = nullptr;
        // The record holds the text's address here, not the text, so the pointer is copied out
        // first and then followed.
        CopyBytes(&block, field, sizeof(block));
        WriteBlock(writer, block, step->count);
        break;
      }
      default: break;  // unknown formats are skipped
    }
  }
  writer.finish();
}

}  // namespace board_dxe
