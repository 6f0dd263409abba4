// The trace message encoder against the simulator's decoder, which shares
// nothing with it: a message of any template, origin, sequence, location,
// severity, subtype and text from the fuzz input is encoded into the stores
// a channel would take, and the decoder must read back exactly what was
// sent, CRC included. The text is its own heap block of exactly its bytes
// (with its zero when it has no length), so a read past it is an ASan report.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "diag/trace_message.h"
#include "sim/devices/trace_decoder.h"

namespace {

using namespace board_dxe;

// Turns one fuzz input into one WriteStringMessage call and checks the result against the input.
// The channel operations are replaced by recorders that append to a shared list of stores, so no
// trace hardware is touched. The entry point sets up state and handle, overwrites the handle's
// fields from the input, clears the list, encodes, then hands the list to the decoder and compares
// field by field. Any mismatch ends in an abort, which the fuzzer reports together with the input
// that caused it.
[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "trace_message property failed: %s %s\n", what, detail.c_str());
  abort();
}

// Global because the channel operations are plain function pointers with no context argument. It
// outlives an input, so it has to be cleared before each message.
std::vector<sim::TraceUnit> units;

void Store(uint8_t offset, uint8_t width, uint64_t value) {
  units.push_back({units.size(), offset, width, value});
}
void WriteTimestamped32(TraceHandle*, uint32_t value) { Store(sim::kTraceTimestamped, 4, value); }
void WriteMarkedTimestamped32(TraceHandle*, uint32_t value) { Store(sim::kTraceMarkedTimestamped, 4, value); }
void Write8(TraceHandle*, uint8_t value) { Store(sim::kTraceData, 1, value); }
void Write16(TraceHandle*, uint16_t value) { Store(sim::kTraceData, 2, value); }
void Write32(TraceHandle*, uint32_t value) { Store(sim::kTraceData, 4, value); }
void Write64(TraceHandle*, uint64_t value) { Store(sim::kTraceData, 8, value); }
void WriteFlag(TraceHandle*) { Store(sim::kTraceFlag, 4, 0); }

void BindChannel(TraceHandle* handle, const ChannelBinding* binding) {
  handle->master = binding->master;
  handle->channel = binding->channel;
}

// The initialisers are positional. The two timestamped writers and Write32 have the same
// signature, so swapping them would still compile and record wrong offsets.
void RecordingOps(TraceState* state) {
  state->handleHook = BindChannel;
  state->channelOps = {WriteTimestamped32, WriteMarkedTimestamped32, Write8, Write16, Write32, Write64, WriteFlag};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider data(input, size);
  TraceState state;
  TraceHandle handle;
  const ChannelBinding binding = {TRACE_POST_CODE_MASTER, TRACE_POST_CODE_CHANNEL};
  InitTraceState(&state, RecordingOps);
  InitTraceHandle(&state, &handle, &binding);

  handle.tag = data.ConsumeIntegral<uint32_t>();
  const std::vector<uint8_t> guid = data.ConsumeBytes<uint8_t>(sizeof(handle.originGuid));
  // Near the end of the input fewer than 16 bytes may come back, so just those are copied and the
  // rest keep what initialisation left there.
  if (!guid.empty()) memcpy(&handle.originGuid, guid.data(), guid.size());
  handle.sequence = data.ConsumeIntegral<uint32_t>();
  // Encoding may advance the handle's counter, so the value before the call is kept for both
  // sequence checks below.
  const uint32_t sequence = handle.sequence;
  const uint8_t subtype = data.ConsumeIntegral<uint8_t>();
  const uint32_t severity = data.ConsumeIntegral<uint32_t>();
  TraceLocation location{};
  const bool hasLocation = data.ConsumeBool();
  if (hasLocation) {
    location.format = data.ConsumeIntegral<uint8_t>();
    location.address = data.ConsumeIntegral<uint64_t>();
  }
  const bool sized = data.ConsumeBool();
  std::vector<uint8_t> text;
  if (sized) {
    text = data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<size_t>(1, 600));
    // An exhausted input gives no bytes. One zero byte keeps the length at 1 or more, since length
    // 0 selects the zero-terminated form.
    if (text.empty()) text.push_back(0);
  } else {
    text = data.ConsumeRemainingBytes<uint8_t>();
    if (text.size() > 40) text.resize(40);
    text.push_back(0);
  }
  // A vector's allocation may reach past its last element, for instance after the cut to 40, and
  // could hide an over-read.
  auto block = std::make_unique<uint8_t[]>(text.size());
  if (!text.empty()) memcpy(block.get(), text.data(), text.size());
  const uint16_t length = sized ? static_cast<uint16_t>(text.size()) : 0;

  // Done after initialisation and right before encoding, so the list holds this message's stores
  // alone.
  units.clear();
  WriteStringMessage(&handle, hasLocation ? &location : nullptr, subtype, severity, length, block.get());

  for (const sim::TraceUnit& unit : units) {
    if (!sim::TraceStoreAllowed(unit.offset, unit.width)) Fail("a store the channel does not take");
  }
  const sim::DecodedTraceMessage m = sim::DecodeTraceMessage(
      static_cast<uint16_t>(binding.master), static_cast<uint16_t>(binding.channel), units);
  if (m.malformed) Fail("the message does not decode:", m.reason);
  // Three bits of severity are expected back: 0x0B is sent as 3.
  if (m.header.type != TRACE_TYPE_STRING || m.header.subtype != subtype || m.header.severity != (severity & 7)) {
    Fail("the header does not say what was sent");
  }
  const bool originSent = (handle.tag & TRACE_HEADER_ORIGIN_MASK) == TRACE_ORIGIN_GUID_FOLLOWS;
  if (m.originGuid.has_value() != originSent ||
      (originSent && memcmp(m.originGuid->data(), &handle.originGuid, 16) != 0)) {
    Fail("the origin GUID is not the handle's");
  }
  const bool sequenced = (handle.tag & TRACE_HEADER_SEQUENCE) != 0;
  if (m.sequence.has_value() != sequenced || (sequenced && *m.sequence != sequence)) Fail("the sequence differs");
  // The sum wraps in 32 bits, so 0xFFFFFFFF must become 0. Without the sequence flag the counter
  // must stay put.
  if (handle.sequence != sequence + (sequenced ? 1u : 0u)) Fail("the handle's sequence did not move on by one");
  if (m.location.has_value() != hasLocation) Fail("the location is not what was sent");
  if (hasLocation) {
    // Bit 0 of the format selects a 64-bit address. When it is clear the low half is expected:
    // 0x100000005 reads back as 5.
    const uint64_t address = (location.format & 1) ? location.address : static_cast<uint32_t>(location.address);
    if (m.location->format != location.format || m.location->address != address) Fail("the location differs");
  }
  if (sized) {
    if (m.payloadLength != length || m.payload != text) Fail("the payload is not the text");
  } else {
    std::vector<uint8_t> inline24(TRACE_INLINE_PAYLOAD_SIZE, 0);
    // Text stops at its first zero or at the inline size, and the rest stays zero: 'A', 0, 'B'
    // gives 'A' and zeros. The appended terminator keeps the index inside the text.
    for (size_t i = 0; i < inline24.size() && text[i] != 0; ++i) inline24[i] = text[i];
    if (m.payloadLength.has_value() || m.payload != inline24) Fail("the inline payload is not the text");
  }
  const bool checksum = (handle.tag & TRACE_HEADER_CHECKSUM) != 0;
  if (m.crcPresent != checksum || (checksum && !(m.crcChecked && m.crcOk))) Fail("the CRC is not right");
  return 0;
}
