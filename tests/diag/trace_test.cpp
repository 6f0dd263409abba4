// The trace hub transport and the message encoder at the access level: the
// availability test, channel addresses, the units of a message and its CRC.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "diag/trace_message.h"
#include "diag/trace_transport.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using namespace expect;
using board_dxe::GetTraceChannelAddress;
using dxe_testing::DxeBoard;
using sim::AccessKind;

constexpr uint64_t kPmcConfig = 0xE00FA000;  // 0:31:2
// Base the simulated PMC reports at configuration offset 0x48. The availability test adds 0x5D0 to
// it to reach the register whose bit 0 disables the hub.
constexpr uint64_t kPmcBase = 0xFE000000;
const std::string kPostCode41 = "TraceHub : POSTCODE=<41>\r\n";

// Half-open range of 2 MiB: 0xFE200000 counts, 0xFE400000 does not. At 0x2000 bytes per master it
// takes in masters 32 to 287, so the stores on master 32, channel 14 fall inside while the PMC
// accesses stay out.
bool InTraceWindow(const sim::Access& a) { return a.address >= 0xFE200000 && a.address < 0xFE400000; }

// Keeps the writes in log order, so that a message can be compared unit by unit without the
// availability reads that stand between its stores. Reads of the window itself are dropped too.
std::vector<sim::Access> TraceStores(const std::vector<sim::Access>& log) {
  std::vector<sim::Access> stores;
  for (const sim::Access& a : log) {
    if (a.kind == AccessKind::MemWrite && InTraceWindow(a)) stores.push_back(a);
  }
  return stores;
}

// The four reads of one availability test on an available hub.
std::vector<Step> AvailabilityReads() {
  // In order: the 16-bit vendor identifier shows that the PMC is there, offset 0x48 gives its
  // base, base + 0x5D0 holds the disable bit, and the window must not read as all ones.
  return {MemRead(2, kPmcConfig, 0x8086), MemRead32(kPmcConfig + 0x48), MemRead32(kPmcBase + 0x5D0),
          MemRead32(0xFE200000)};
}

// An address is 0xFE200000 + (master - 32) * 0x2000 + channel * 0x40. For 255/255 that adds
// 0x1BE000 and 0x3FC0, giving 0xFE3C1FC0. Channels from 128 up run into the next master, so 32/128
// equals 33/0. The highest pair is 3871/127; 3872/0 and 3871/128 would both come to 0x100000000,
// which 32 bits cannot hold.
TEST(TraceChannelAddress, MastersAndChannels) {
  struct Case {
    uint16_t master, channel;
    efi::EFI_STATUS status;
    uint32_t address;
  };
  const Case cases[] = {
      {32, 14, efi::EFI_SUCCESS, 0xFE200380},   {32, 0, efi::EFI_SUCCESS, 0xFE200000},
      {33, 0, efi::EFI_SUCCESS, 0xFE202000},    {32, 128, efi::EFI_SUCCESS, 0xFE202000},
      {255, 255, efi::EFI_SUCCESS, 0xFE3C1FC0}, {3871, 127, efi::EFI_SUCCESS, 0xFFFFFFC0},
      {31, 0, efi::EFI_INVALID_PARAMETER, 0},   {0, 14, efi::EFI_INVALID_PARAMETER, 0},
      // These would wrap below the window into RAM.
      {3872, 0, efi::EFI_INVALID_PARAMETER, 0}, {3871, 128, efi::EFI_INVALID_PARAMETER, 0},
      {0xFFFF, 0xFFFF, efi::EFI_INVALID_PARAMETER, 0},
  };
  DxeBoard board;
  for (const Case& c : cases) {
    uint32_t address = 0;
    EXPECT_EQ(GetTraceChannelAddress(c.master, c.channel, &address), c.status) << c.master << "/" << c.channel;
    EXPECT_EQ(address, c.address) << c.master << "/" << c.channel;
  }
}

// The hub is tested before the arguments: 31 and 3872 are out of range and give
// EFI_INVALID_PARAMETER on an available hub, but here they report EFI_DEVICE_ERROR like the valid
// master 32.
TEST(TraceChannelAddress, EveryMasterIsUnavailableWhenTheHubIs) {
  DxeBoard board;
  board->pmc().setTraceHubDisabled(true);
  for (uint16_t master : {31, 32, 3872}) {
    uint32_t address = 0;
    EXPECT_EQ(GetTraceChannelAddress(master, 0, &address), efi::EFI_DEVICE_ERROR) << master;
  }
}

// An absent PMC leaves the caller's variable alone, which the 0x1234 put there beforehand shows. A
// register value of 0xFE00ABCD must come back as 0xFE000000, since its low bits are no part of the
// address. The inner scope ends the first board before the second is attached.
TEST(PmcBase, NoPlaceAbsentDeviceAndTheMaskedBase) {
  EXPECT_EQ(board_dxe::GetPmcBase(nullptr), efi::EFI_INVALID_PARAMETER);
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.pmc.present = false;
  {
    DxeBoard board(config);
    uint32_t base = 0x1234;
    EXPECT_EQ(board_dxe::GetPmcBase(&base), efi::EFI_UNSUPPORTED);
    EXPECT_EQ(base, 0x1234u);
  }
  DxeBoard board;
  board->bus().poke(sim::Space::Memory, 4, kPmcConfig + 0x48, 0xFE00ABCD);
  uint32_t base = 0;
  EXPECT_EQ(board_dxe::GetPmcBase(&base), efi::EFI_SUCCESS);
  EXPECT_EQ(base, 0xFE000000u);
}

// The units of post code 0x41's text: nine stores after forty reads in all.
TEST(SendTraceText, ThePostCodeTextIsNineStoresOnMaster32Channel14) {
  DxeBoard board;
  const size_t mark = board.mark();
  EXPECT_EQ(board_dxe::SendTraceText(2, reinterpret_cast<const uint8_t*>(kPostCode41.data()), 26), efi::EFI_SUCCESS);
  const auto log = board.bus(mark);
  // The units in order: the header at channel offset 0x10, the origin GUID as two 64-bit halves,
  // the length 26 as 0x001A, the text as 8 + 8 + 8 + 2 bytes, and a zero at offset 0x30 that ends
  // the message. Values are little-endian, so 0x6275486563617254 is "TraceHub" and 0x0A0D the
  // closing CR LF. Header bit 9 (0x200) announces the length.
  EXPECT_TRUE(Matches(TraceStores(log), {MemWrite32(0xFE200390, 0x01FF0222), MemWrite(8, 0xFE200380, 0x4CB975D123A3E7BA),
                                         MemWrite(8, 0xFE200380, 0x9ED9484EFA568F9C), MemWrite(2, 0xFE200380, 0x001A),
                                         MemWrite(8, 0xFE200380, 0x6275486563617254),
                                         MemWrite(8, 0xFE200380, 0x4354534F50203A20),
                                         MemWrite(8, 0xFE200380, 0x3E31343C3D45444F), MemWrite(2, 0xFE200380, 0x0A0D),
                                         MemWrite32(0xFE2003B0, 0)}));
  // The probe and every store first run the whole availability test.
  size_t reads = 0;
  for (const sim::Access& a : log) reads += a.kind == AccessKind::MemRead;
  // Ten tests of four reads make 40; with the nine stores that accounts for all 49 log entries, so
  // nothing else reached the bus.
  EXPECT_EQ(reads, 40u);
  EXPECT_EQ(log.size(), 49u);
  // The probe's test, then one before each of the nine stores.
  const auto slice = [&](size_t first) {
    return std::vector<sim::Access>(log.begin() + static_cast<std::ptrdiff_t>(first),
                                    log.begin() + static_cast<std::ptrdiff_t>(first + 4));
  };
  EXPECT_TRUE(Matches(slice(0), AvailabilityReads())) << "the probe";
  // Entries 0 to 3 belong to the probe, then each store takes five: four reads and the write.
  // Store 8 has its reads at 44 to 47 and its write at 48, the last entry.
  for (size_t store = 0; store < 9; ++store) {
    EXPECT_TRUE(Matches(slice(4 + 5 * store), AvailabilityReads())) << "before store " << store;
    EXPECT_EQ(log[4 + 5 * store + 4].kind, AccessKind::MemWrite) << store;
  }
  EXPECT_EQ(board->traceHub().messages().size(), 1u);
}

struct Unavailable {
  const char* name;
  void (*arrange)(sim::BoardConfig& config);
  // True where the PMC's base can be obtained, so that base + 0x5D0 is read before the hub is
  // given up.
  bool readsPmcRegister;
};

TEST(SendTraceText, AnUnavailableHubGetsNoStore) {
  const Unavailable cases[] = {
      {"PMC bit 0 set", [](sim::BoardConfig& c) { c.pmc.traceHubDisabled = true; }, true},
      {"window reads all ones", [](sim::BoardConfig& c) { c.absent.insert(sim::DeviceKind::TraceHub); }, true},
      {"PMC absent", [](sim::BoardConfig& c) { c.pmc.present = false; }, false},
      {"PMC base unassigned", [](sim::BoardConfig& c) { c.pmc.base = 0; }, false},
  };
  for (const Unavailable& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    c.arrange(config);
    DxeBoard board(config);
    const size_t mark = board.mark();
    board_dxe::SendTraceText(2, reinterpret_cast<const uint8_t*>(kPostCode41.data()), 26);
    const auto log = board.bus(mark);
    EXPECT_TRUE(TraceStores(log).empty()) << c.name;
    EXPECT_FALSE(log.empty()) << c.name << ": the probe still reads";
    // No register is read through a base that was never obtained.
    const bool readPmcRegister = std::any_of(log.begin(), log.end(), [](const sim::Access& a) {
      // Comparing only the low 16 bits catches a read at 0x5D0 off a base of 0 as well as one at
      // 0xFE0005D0.
      return a.kind == AccessKind::MemRead && (a.address & 0xFFFF) == 0x5D0;
    });
    EXPECT_EQ(readPmcRegister, c.readsPmcRegister) << c.name;
  }
}

// A message through the encoder with a handle built by hand.
std::vector<sim::Access> SendMessage(DxeBoard& board, uint32_t tag, const board_dxe::TraceLocation* location,
                                     const std::string& text, uint16_t length) {
  // State and handle are new for each call, so nothing carries over from an earlier message. The
  // mark is set after the initialisation, which keeps the setup out of the result. The length is
  // passed apart from the text, because 0 asks for a message without a length field.
  board_dxe::TraceState state;
  board_dxe::TraceHandle handle;
  const board_dxe::ChannelBinding binding = {32, 14};
  board_dxe::InitTraceState(&state, board_dxe::InstallChannelOps);
  board_dxe::InitTraceHandle(&state, &handle, &binding);
  handle.tag = tag;
  handle.originGuid = board_dxe::TRACE_ORIGIN_GUID;
  const size_t mark = board.mark();
  board_dxe::WriteStringMessage(&handle, location, 1, 2, length, reinterpret_cast<const uint8_t*>(text.c_str()));
  return TraceStores(board.bus(mark));
}

std::vector<unsigned> Widths(const std::vector<sim::Access>& stores) {
  std::vector<unsigned> widths;
  for (const auto& s : stores) widths.push_back(s.width);
  return widths;
}

// Around the payload stand header 4, GUID 8 and 8, length 2, and the end marker 4. The payload
// takes the widest unit that still fits what is left: 15 bytes go out as 8 + 4 + 2 + 1, and 8
// bytes as a single unit with no remainder.
TEST(WriteStringMessage, PayloadUnitsAreTheWidestThatFit) {
  const std::pair<size_t, std::vector<unsigned>> cases[] = {
      {1, {4, 8, 8, 2, 1, 4}},
      {8, {4, 8, 8, 2, 8, 4}},
      {15, {4, 8, 8, 2, 8, 4, 2, 1, 4}},
  };
  for (const auto& [length, widths] : cases) {
    DxeBoard board;
    const auto stores = SendMessage(board, 0x00FF0000, nullptr, std::string(length, 'x'), static_cast<uint16_t>(length));
    EXPECT_EQ(Widths(stores), widths) << length;
  }
}

// Length 0 drops both the length unit and its header bit, and the payload becomes three 64-bit
// units. "Hi" is 0x48 0x69, which reads 0x6948 with the first byte lowest.
TEST(WriteStringMessage, WithoutALengthThePayloadIs24InlineBytes) {
  DxeBoard board;
  const auto stores = SendMessage(board, 0x00FF0000, nullptr, "Hi", 0);
  ASSERT_EQ(Widths(stores), (std::vector<unsigned>{4, 8, 8, 8, 8, 8, 4}));
  EXPECT_EQ(stores[0].value, 0x01FF0022u);  // no length bit
  EXPECT_EQ(stores[3].value, 0x6948u);      // "Hi", then zeros
  EXPECT_EQ(stores[4].value, 0u);
}

// A location takes two units, a format byte and the address. Format 0x01 goes with a 64-bit
// address here; the round-trip test uses format 0x00 with a 32-bit one. The three bytes of "abc"
// then need a 2 and a 1.
TEST(WriteStringMessage, ALocationGoesBetweenOriginAndLength) {
  DxeBoard board;
  const board_dxe::TraceLocation location = {0x01, 0x1122334455667788};
  const auto stores = SendMessage(board, 0x00FF0000, &location, "abc", 3);
  ASSERT_EQ(Widths(stores), (std::vector<unsigned>{4, 8, 8, 1, 8, 2, 2, 1, 4}));
  EXPECT_EQ(stores[0].value & 0x100, 0x100u);
  EXPECT_EQ(stores[3].value, 0x01u);
  EXPECT_EQ(stores[4].value, 0x1122334455667788u);
}

// The two header bits follow from what the call brings, not from the handle's tag. Left set, they
// would make a decoder take the first payload bytes for a location and a length, which is why the
// hub model's view of the message is checked as well.
TEST(WriteStringMessage, ATemplateDoesNotAnnounceALocationOrLengthTheMessageLacks) {
  DxeBoard board;
  const auto stores = SendMessage(board, 0x00FF0000 | board_dxe::TRACE_HEADER_LOCATION | board_dxe::TRACE_HEADER_LENGTH,
                                  nullptr, "Hi", 0);
  ASSERT_EQ(Widths(stores), (std::vector<unsigned>{4, 8, 8, 8, 8, 8, 4}));
  EXPECT_EQ(stores[0].value, 0x01FF0022u);
  const auto& received = board->traceHub().messages();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_FALSE(received[0].malformed) << received[0].reason;
  EXPECT_EQ(received[0].text, "Hi");
}

TEST(WriteStringMessage, WithTheChecksumBitACrcOfEverythingBeforeItEndsTheMessage) {
  DxeBoard board;
  const std::string text = "TraceHub : POSTCODE=<41>\r\n";
  const auto stores = SendMessage(board, 0x00FF0400, nullptr, text, static_cast<uint16_t>(text.size()));
  ASSERT_GE(stores.size(), 3u);
  EXPECT_EQ(stores[0].value & 0x400, 0x400u);
  // The bytes of every unit before the CRC, low byte first, through zlib.
  std::vector<uint8_t> bytes;
  // The last two stores are the CRC and the end marker, so the sum stops before them. What remains
  // is 4 + 8 + 8 + 2 + 26 = 48 bytes, header included.
  for (size_t i = 0; i + 2 < stores.size(); ++i) {
    for (unsigned b = 0; b < stores[i].width; ++b) bytes.push_back(static_cast<uint8_t>(stores[i].value >> (8 * b)));
  }
  const sim::Access& crc = stores[stores.size() - 2];
  EXPECT_EQ(crc.width, 4u);
  EXPECT_EQ(crc.address, 0xFE200380u);
  EXPECT_EQ(crc.value, crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
  EXPECT_EQ(stores.back().address, 0xFE2003B0u);
}

// The firmware's own encoder against the hub model's decoder, which knows the
// message layout and nothing of the encoder: random texts of every length up
// to past 255 and a few long ones, with sequence numbers, a 32-bit location
// on some and a CRC on others.
TEST(WriteStringMessage, EveryMessageRoundTripsThroughTheIndependentDecoder) {
  struct Sent {
    std::vector<uint8_t> text;
    uint32_t sequence;
    std::optional<uint32_t> location;
    bool crc;
  };
  std::mt19937 random(20261216);
  std::vector<size_t> lengths;
  for (size_t length = 1; length <= 300; ++length) lengths.push_back(length);
  // 65535 is the largest length the 16-bit length field can state.
  for (size_t length : {511, 512, 1000, 4095, 65535}) lengths.push_back(length);

  DxeBoard board;
  board_dxe::TraceState state;
  board_dxe::TraceHandle handle;
  const board_dxe::ChannelBinding binding = {32, 14};
  board_dxe::InitTraceState(&state, board_dxe::InstallChannelOps);
  board_dxe::InitTraceHandle(&state, &handle, &binding);
  handle.originGuid = board_dxe::TRACE_ORIGIN_GUID;
  // Sixteen messages use up the numbers to 0xFFFFFFFF and the one of length 17 carries 0. The test
  // sets the sequence only here, so the encoder has to advance it by one per message.
  handle.sequence = 0xFFFFFFF0;  // wraps on the way
  std::vector<Sent> sent;
  for (size_t length : lengths) {
    Sent s;
    s.text.resize(length);
    // Values run from 1 to 255: without a zero byte the text has no early end and can be compared
    // in full.
    for (uint8_t& byte : s.text) byte = static_cast<uint8_t>(1 + random() % 255);
    // Even lengths carry a CRC, lengths not divisible by 3 a location, so six lengths in a row
    // cover all four combinations: 1 has a location, 2 both, 3 neither, 6 a CRC alone.
    s.crc = length % 2 == 0;
    if (length % 3 != 0) s.location = static_cast<uint32_t>(random());
    s.sequence = static_cast<uint32_t>(0xFFFFFFF0u + sent.size());  // one more per message
    handle.tag = 0x00FF0000 | board_dxe::TRACE_HEADER_SEQUENCE | (s.crc ? board_dxe::TRACE_HEADER_CHECKSUM : 0);
    const board_dxe::TraceLocation location = {0x00, s.location.value_or(0)};
    board_dxe::WriteStringMessage(&handle, s.location ? &location : nullptr, 1, 2, static_cast<uint16_t>(length),
                                  s.text.data());
    sent.push_back(std::move(s));
  }

  const auto& received = board->traceHub().messages();
  ASSERT_EQ(received.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    const Sent& s = sent[i];
    const sim::DecodedTraceMessage& m = received[i];
    SCOPED_TRACE(testing::Message() << "length " << s.text.size());
    ASSERT_FALSE(m.malformed) << m.reason;
    EXPECT_EQ(m.master, 32);
    EXPECT_EQ(m.channel, 14);
    EXPECT_EQ(m.header.type, board_dxe::TRACE_TYPE_STRING);
    EXPECT_EQ(m.header.severity, 2u);
    ASSERT_TRUE(m.originGuid.has_value());
    EXPECT_EQ(sim::FormatGuid(*m.originGuid), "{23A3E7BA-75D1-4CB9-9C8F-56FA4E48D99E}");
    EXPECT_EQ(m.sequence, std::optional<uint32_t>(s.sequence));
    EXPECT_EQ(m.location.has_value(), s.location.has_value());
    if (m.location && s.location) {
      EXPECT_EQ(m.location->format, 0);
      EXPECT_EQ(m.location->address, *s.location);
    }
    EXPECT_EQ(m.payloadLength, std::optional<uint16_t>(static_cast<uint16_t>(s.text.size())));
    EXPECT_EQ(m.payload, s.text);
    EXPECT_EQ(m.text, std::string(s.text.begin(), s.text.end()));
    EXPECT_EQ(m.crcPresent, s.crc);
    EXPECT_EQ(m.crcChecked, s.crc);
    if (s.crc) {
      EXPECT_TRUE(m.crcOk) << std::hex << m.crcSent << " " << m.crcComputed;
    }
  }
}

// Since 7 is odd, i * 7 + 3 modulo 256 hits each byte value exactly once. TraceCrc32Update works
// on the raw register, so the caller starts from 0xFFFFFFFF and inverts at the end; zlib's crc32
// does both inside.
TEST(TraceCrc32, MatchesZlibOnEveryByteValue) {
  std::vector<uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : bytes) crc = board_dxe::TraceCrc32Update(crc, b);
  EXPECT_EQ(~crc, crc32(0, bytes.data(), static_cast<uInt>(bytes.size())));
}

}  // namespace
