// The PMC, the trace hub and its message decoder, driven through the board's
// bus with the stores a module would make.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "sim/board.h"

namespace {

using sim::TraceHub;

// A channel takes 0x40 bytes and a master 128 channels, so channel 14 lies 14 * 0x40 = 0x380 above
// the start of master 32 at 0xFE200000.
constexpr uint64_t kChannel14 = 0xFE200380;  // master 32, channel 14
// From the low end: type 2 and severity 2 in 0x22, the length flag 0x200, origin 0xFF, subtype 1.
constexpr uint32_t kPostCodeHeader = 0x01FF0222;
// In the order the bytes are sent. Encode packs them into two 64-bit stores, the same two values
// that the nine-store test writes out.
constexpr uint8_t kGuid[16] = {0xBA, 0xE7, 0xA3, 0x23, 0xD1, 0x75, 0xB9, 0x4C,
                               0x9C, 0x8F, 0x56, 0xFA, 0x4E, 0x48, 0xD9, 0x9E};

struct Store {
  // Relative to the channel: 0x10 takes the header, 0x00 the data units and 0x30 the flag that
  // ends a message.
  uint8_t offset;
  // In bytes, although the decoder's reasons speak of bits.
  unsigned width;
  uint64_t value;
};

class TraceHubTest : public ::testing::Test {
 protected:
  explicit TraceHubTest(sim::BoardConfig config = {}) : board_(config), module_(board_.log().moduleId("test")) {}

  void send(const std::vector<Store>& stores, uint64_t channel = kChannel14) {
    for (const Store& s : stores) board_.bus().write(module_, sim::Space::Memory, s.width, channel + s.offset, s.value);
  }
  // Expects one message over the board's whole life, so loops that reuse the board take
  // messages().back() instead. With no message at all, at() throws rather than reading past the
  // end.
  const sim::DecodedTraceMessage& only() {
    EXPECT_EQ(board_.traceHub().messages().size(), 1u);
    return board_.traceHub().messages().at(0);
  }

  // Must stay declared before module_: members are initialised in this order, and module_ gets its
  // id from the board's log.
  sim::Board board_;
  sim::ModuleId module_;
};

// A test-only encoder of string messages, written from the message layout.
struct Encoding {
  // Encode rewrites the bits 0x80, 0x100, 0x200 and 0x400 from the fields below, so setting them
  // here has no effect.
  uint32_t header = kPostCodeHeader;
  bool guid = true;
  std::optional<uint32_t> sequence;
  std::optional<sim::TraceLocation> location;
  bool length = true;  // false: 24 inline bytes
  bool checksum = false;
  // In bytes. A sum below the text's length leaves the message short, which some tests do on
  // purpose.
  std::vector<unsigned> payloadWidths;  // empty: widest first
};

// Emits the units in the order the decoder expects: header, GUID, sequence, location, length,
// payload, CRC, flag. Alongside the stores it collects the same bytes in sent, from which the CRC
// is computed at the end.
std::vector<Store> Encode(const std::string& text, const Encoding& e) {
  uint32_t header = e.header;
  // Each flag is set or cleared, never left alone, so the header agrees with the units that follow
  // even if the caller passed other bits.
  header = e.sequence ? header | 0x80 : header & ~0x80u;
  header = e.location ? header | 0x100 : header & ~0x100u;
  header = e.length ? header | 0x200 : header & ~0x200u;
  header = e.checksum ? header | 0x400 : header & ~0x400u;
  std::vector<Store> stores{{0x10, 4, header}};
  std::vector<uint8_t> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(static_cast<uint8_t>(header >> (8 * i)));
  // Adds one data store and its bytes together, so the CRC input cannot drift from what is stored.
  // The lowest byte of the value is the first byte of the stream.
  auto unit = [&](unsigned width, const uint8_t* bytes) {
    uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= uint64_t(bytes[i]) << (8 * i);
    stores.push_back({0x00, width, value});
    sent.insert(sent.end(), bytes, bytes + width);
  };
  // Only the low width bytes go out: a length of 26 in two bytes is stored as 0x001A and adds 1A
  // 00 to the CRC input.
  auto field = [&](uint64_t value, unsigned width) {
    uint8_t bytes[8];
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    unit(width, bytes);
  };
  if (e.guid) {
    unit(8, kGuid);
    unit(8, kGuid + 8);
  }
  if (e.sequence) field(*e.sequence, 4);
  if (e.location) {
    field(e.location->format, 1);
    // Bit 0 of the format selects the address width, so the format has to be sent first.
    field(e.location->address, (e.location->format & 1) ? 8 : 4);
  }
  std::vector<uint8_t> payload(text.begin(), text.end());
  if (e.length) {
    field(payload.size(), 2);
  } else {
    // Without a length the payload is a fixed 24 bytes: shorter text is padded with zeros, longer
    // text is cut.
    payload.resize(24, 0);
  }
  std::vector<unsigned> widths = e.payloadWidths;
  if (widths.empty()) {
    size_t left = payload.size();
    for (unsigned w : {8u, 4u, 2u, 1u}) {
      // Eights repeat while they fit and each narrower width is used at most once: 26 bytes become
      // 8, 8, 8, 2. The empty() test comes before back() because a text under 8 bytes reaches the
      // narrower widths with no entry yet.
      while (left >= w && (w == 8 || widths.empty() || widths.back() > w)) {
        widths.push_back(w);
        left -= w;
      }
    }
  }
  // The length unit has already gone out, so padding does not alter the length sent: 15 bytes with
  // widths 8 and 8 still announce 15 and then send 16. Without the padding the last unit would
  // read past the payload.
  size_t total = 0;
  for (unsigned w : widths) total += w;
  payload.resize(std::max(total, payload.size()), 0);  // widths that overrun the text send zeros
  size_t at = 0;
  for (unsigned w : widths) {
    unit(w, payload.data() + at);
    at += w;
  }
  if (e.checksum) {
    // Covers the header and every data unit so far. The CRC is then pushed straight into stores,
    // bypassing unit, so it never becomes part of its own input.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, sent.data(), static_cast<uInt>(sent.size())));
    stores.push_back({0x00, 4, crc});
  }
  // The flag is last, which puts a CRC second from the end; the CRC tests find it by that
  // position.
  stores.push_back({0x30, 4, 0});
  return stores;
}

TEST_F(TraceHubTest, DecodesThePostCodeMessageFromItsNineStores) {
  // Written out by hand, so this test does not depend on Encode. The length 0x1A is 26 bytes,
  // carried as 8 + 8 + 8 + 2; in the last pair 0x0A0D goes out low byte first and reads as "\r\n".
  send({{0x10, 4, 0x01FF0222},
        {0x00, 8, 0x4CB975D123A3E7BA},
        {0x00, 8, 0x9ED9484EFA568F9C},
        {0x00, 2, 0x001A},
        {0x00, 8, 0x6275486563617254},
        {0x00, 8, 0x4354534F50203A20},
        {0x00, 8, 0x3E31343C3D45444F},
        {0x00, 2, 0x0A0D},
        {0x30, 4, 0}});
  const sim::DecodedTraceMessage& m = only();
  EXPECT_FALSE(m.malformed) << m.reason;
  EXPECT_EQ(m.text, "TraceHub : POSTCODE=<41>\r\n");
  EXPECT_EQ(m.payloadLength, 26);
  // The stores carry neither number: the hub works out master and channel from the address.
  EXPECT_EQ(m.master, 32);
  EXPECT_EQ(m.channel, 14);
  EXPECT_EQ(m.header.type, 2);
  EXPECT_EQ(m.header.severity, 2);
  EXPECT_EQ(m.header.subtype, 1);
  EXPECT_EQ(m.header.origin, 0xFF);
  EXPECT_TRUE(m.header.hasLength);
  EXPECT_FALSE(m.header.hasChecksum);
  ASSERT_TRUE(m.originGuid.has_value());
  // The first store splits from its low end into a 32-bit and two 16-bit groups, 23A3E7BA, 75D1
  // and 4CB9; the second store appears byte by byte.
  EXPECT_EQ(sim::FormatGuid(*m.originGuid), "{23A3E7BA-75D1-4CB9-9C8F-56FA4E48D99E}");
  EXPECT_FALSE(m.crcPresent);
  EXPECT_FALSE(m.crcChecked);
  EXPECT_FALSE(m.sequence.has_value());
  EXPECT_FALSE(m.location.has_value());
  // The header and the flag count as units too, one for each store.
  EXPECT_EQ(m.units.size(), 9u);

  const auto& stores = board_.traceHub().stores();
  ASSERT_EQ(stores.size(), 9u);
  EXPECT_EQ(stores[0].offset, 0x10);
  EXPECT_EQ(stores[3].width, 2);
  EXPECT_EQ(stores[8].offset, 0x30);
  for (const sim::TraceStore& s : stores) {
    EXPECT_EQ(s.master, 32);
    EXPECT_EQ(s.channel, 14);
    EXPECT_FALSE(s.malformed);
  }
  EXPECT_LT(m.start, m.end);
}

TEST_F(TraceHubTest, ChecksTheCrcOverHeaderAndUnits) {
  struct Case {
    uint32_t flip;  // XORed into the CRC sent
    bool ok;
  };
  // The flips touch the lowest and the highest bit, so a comparison of only part of the word would
  // fail here. The rounds share one board, hence back() below.
  for (const Case c : {Case{0, true}, Case{0x1, false}, Case{0x80000000, false}}) {
    Encoding e;
    e.checksum = true;
    e.sequence = 7;
    std::vector<Store> stores = Encode("checked", e);
    stores[stores.size() - 2].value ^= c.flip;
    send(stores);
    const sim::DecodedTraceMessage& m = board_.traceHub().messages().back();
    SCOPED_TRACE(c.flip);
    EXPECT_TRUE(m.crcPresent);
    EXPECT_TRUE(m.crcChecked);
    EXPECT_EQ(m.crcOk, c.ok);
    EXPECT_EQ(m.malformed, !c.ok);
    EXPECT_EQ(m.reason.starts_with("CRC mismatch"), !c.ok) << m.reason;
    // A mismatch marks the message malformed but does not discard what was decoded.
    EXPECT_EQ(m.sequence, 7u);
    EXPECT_EQ(m.text, "checked");
  }
}

TEST_F(TraceHubTest, ACrcOfAnotherWidthIsMalformed) {
  Encoding e;
  e.checksum = true;
  std::vector<Store> stores = Encode("abc", e);
  Store& crc = stores[stores.size() - 2];
  const uint64_t value = crc.value;
  // The two halves together still hold the correct CRC, so the width is the only thing wrong.
  crc = {0x00, 2, value & 0xFFFF};
  // Inserting may move the vector's elements, after which crc no longer refers to anything; the
  // value was copied beforehand for this line.
  stores.insert(stores.end() - 1, Store{0x00, 2, value >> 16});
  send(stores);
  EXPECT_TRUE(only().malformed);
  EXPECT_EQ(only().reason, "unexpected width: the CRC came as a 16-bit unit");
}

TEST_F(TraceHubTest, AMessageCutShortIsMalformed) {
  // Nine stores: the header, two GUID halves, the length at index 3, four payload units, and the
  // flag at index 8.
  std::vector<Store> full = Encode("TraceHub : POSTCODE=<41>\r\n", {});
  // The flag straight after the length: no payload at all.
  std::vector<Store> early(full.begin(), full.begin() + 4);
  early.push_back(full.back());
  send(early);
  EXPECT_TRUE(only().malformed);
  EXPECT_EQ(only().reason, "message cut short: the flag before the payload was complete");

  // A header before the flag: the first message is cut short, the second decodes.
  std::vector<Store> noFlag(full.begin(), full.end() - 1);
  send(noFlag);
  send(full);
  const auto& messages = board_.traceHub().messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(messages[1].malformed);
  EXPECT_EQ(messages[1].reason, "message cut short: a new header before the flag");
  // The text survives although the message is malformed.
  EXPECT_EQ(messages[1].text, "TraceHub : POSTCODE=<41>\r\n");
  EXPECT_FALSE(messages[2].malformed) << messages[2].reason;
}

TEST_F(TraceHubTest, MessagesOnDifferentChannelsInterleave) {
  const std::vector<Store> a = Encode("on channel 14", {});
  const std::vector<Store> b = Encode("on master 33", {});
  const uint64_t master33 = TraceHub::ChannelAddress(33, 0);
  EXPECT_EQ(master33, 0xFE202000u);
  // Channel numbers carry over: channel 128 of master 32 is the address of channel 0 of master 33.
  EXPECT_EQ(TraceHub::ChannelAddress(32, 128), master33);
  // One store at a time from each message, so a decoder with a single shared state would mix them.
  // The first has 8 stores and the second 7, which is why each index is checked.
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) send({a[i]});
    if (i < b.size()) send({b[i]}, master33);
  }
  const auto& messages = board_.traceHub().messages();
  ASSERT_EQ(messages.size(), 2u);
  for (const auto& m : messages) {
    EXPECT_FALSE(m.malformed) << m.reason;
    EXPECT_EQ(m.text, m.master == 33 ? "on master 33" : "on channel 14");
  }
  // Holds in either order, as one channel is 14 and the other 0; the test does not fix which
  // message completes first.
  EXPECT_EQ(messages[1].channel + messages[0].channel, 14);
}

TEST_F(TraceHubTest, WithoutALengthThePayloadIs24InlineBytes) {
  Encoding e;
  e.header = 0x01FF0022;
  e.length = false;
  send(Encode("short", e));
  const sim::DecodedTraceMessage& m = only();
  EXPECT_FALSE(m.malformed) << m.reason;
  EXPECT_FALSE(m.header.hasLength);
  EXPECT_FALSE(m.payloadLength.has_value());
  EXPECT_EQ(m.payload.size(), 24u);
  // The payload keeps its 24 bytes, while the text stops at the zero padding.
  EXPECT_EQ(m.text, "short");
  // The header, two GUID halves, three 8-byte units and the flag; there is no length unit.
  EXPECT_EQ(m.units.size(), 1u + 2 + 3 + 1);
}

TEST_F(TraceHubTest, APayloadIsTakenFromUnitsOfAnyWidthInOrder) {
  struct Case {
    std::vector<unsigned> widths;
    std::string reason;
  };
  // 15 bytes: 8 + 4 + 2 + 1 fits exactly, a second 8 finds only seven bytes left, and 8 + 4 + 2
  // stops one byte short.
  const std::string text = "fifteen bytes!!";
  for (const Case& c : {Case{{8, 4, 2, 1}, ""}, Case{{1, 2, 4, 8}, ""}, Case{{1, 1, 1, 4, 8}, ""},
                        Case{{8, 8}, "unexpected width: a 64-bit unit runs past the end of the payload"},
                        Case{{8, 4, 2}, "message cut short: the flag before the payload was complete"}}) {
    SCOPED_TRACE(c.reason);
    Encoding e;
    e.payloadWidths = c.widths;
    send(Encode(text, e));
    const sim::DecodedTraceMessage& m = board_.traceHub().messages().back();
    EXPECT_EQ(m.malformed, !c.reason.empty());
    EXPECT_EQ(m.reason, c.reason);
    if (c.reason.empty()) {
      EXPECT_EQ(m.text, text);
    }
  }
}

TEST_F(TraceHubTest, ALocationWithA64BitAddressComesBeforeTheLength) {
  Encoding e;
  // Format 1 has bit 0 set, which selects the 64-bit address.
  e.location = sim::TraceLocation{1, 0x123456789ABCDEF0};
  const std::vector<Store> stores = Encode("located", e);
  // Pins the position first: after the header and the GUID come the format and the address, before
  // any length.
  ASSERT_EQ(stores[3].width, 1u);
  ASSERT_EQ(stores[4].width, 8u);
  send(stores);
  const sim::DecodedTraceMessage& m = only();
  EXPECT_FALSE(m.malformed) << m.reason;
  EXPECT_TRUE(m.header.hasLocation);
  ASSERT_TRUE(m.location.has_value());
  EXPECT_EQ(m.location->format, 1);
  EXPECT_EQ(m.location->address, 0x123456789ABCDEF0u);
  EXPECT_EQ(m.text, "located");
}

TEST_F(TraceHubTest, StoresOfAWidthTheChannelDoesNotTakeAreMalformed) {
  struct Case {
    Store bad;
    std::string reason;
  };
  for (const Case& c : {Case{{0x10, 8, 0x01FF0222}, "unexpected width: a 64-bit header"},
                        Case{{0x30, 1, 0}, "unexpected width: a 8-bit flag"}}) {
    // Each case gets its own board, so index 0 and the counts below belong to that case alone.
    sim::Board board;
    const sim::ModuleId module = board.log().moduleId("test");
    std::vector<Store> stores = Encode("x", {});
    (c.bad.offset == 0x10 ? stores.front() : stores.back()) = c.bad;
    for (const Store& s : stores) board.bus().write(module, sim::Space::Memory, s.width, kChannel14 + s.offset, s.value);
    ASSERT_EQ(board.traceHub().messages().size(), 1u);
    EXPECT_EQ(board.traceHub().messages()[0].reason, c.reason);
    const auto& recorded = board.traceHub().stores();
    EXPECT_TRUE((c.bad.offset == 0x10 ? recorded.front() : recorded.back()).malformed);
    // Exactly one store is marked: the bad width must not spoil the record of its neighbours.
    EXPECT_EQ(std::count_if(recorded.begin(), recorded.end(), [](const auto& s) { return s.malformed; }), 1);
  }
}

TEST_F(TraceHubTest, DataBeforeAHeaderIsOutOfOrder) {
  // The flag closes what the stray unit began, so the two stores yield one message.
  send({{0x00, 8, 0x4141414141414141}, {0x30, 4, 0}});
  EXPECT_EQ(only().reason, "units out of order: a store at offset 0x00 before any header");
}

TEST_F(TraceHubTest, UnitsAfterTheEndOfTheMessageAreTooMany) {
  std::vector<Store> stores = Encode("abc", {});
  // Goes between the payload and the flag. The header announces no CRC, so the message is already
  // complete after "abc" and this unit is surplus.
  stores.insert(stores.end() - 1, Store{0x00, 4, 0});
  send(stores);
  EXPECT_EQ(only().reason, "too many units: 1 after the end of the message");
}

// Random texts of every length round-trip through the stores and the decoder,
// with and without sequence and CRC.
TEST_F(TraceHubTest, RandomTextsOfEveryLengthRoundTrip) {
  // A fixed seed keeps a failure repeatable from run to run.
  std::mt19937 random(41);
  // Starts at 1, so no text contains a zero byte, which ends the text in the inline case above.
  std::uniform_int_distribution<int> byte(1, 255);
  for (size_t length = 1; length <= 255; ++length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char>(byte(random)));
    Encoding e;
    // The two remainders give all four combinations within six lengths: 1 has neither, 2 the CRC,
    // 3 the sequence, 6 both.
    e.checksum = length % 2 == 0;
    if (length % 3 == 0) e.sequence = static_cast<uint32_t>(length);
    send(Encode(text, e));
    const sim::DecodedTraceMessage& m = board_.traceHub().messages().back();
    SCOPED_TRACE(length);
    ASSERT_FALSE(m.malformed) << m.reason;
    EXPECT_EQ(m.text, text);
    EXPECT_EQ(m.payloadLength, length);
    // Must also be false when no CRC was sent, so a missing one never passes for a good one.
    EXPECT_EQ(m.crcOk, e.checksum);
    EXPECT_EQ(m.sequence, e.sequence);
  }
  EXPECT_EQ(board_.traceHub().messages().size(), 255u);
}

class PmcTest : public TraceHubTest {
 protected:
  uint64_t readMemory(unsigned width, uint64_t address) {
    return board_.bus().read(module_, sim::Space::Memory, width, address);
  }
  // Memory-mapped configuration space: on a base of 0xE0000000, device 31 adds 31 << 15 = 0xF8000
  // and function 2 adds 2 << 12 = 0x2000.
  static constexpr uint64_t kPmcConfig = 0xE00FA000;  // 0:31:2
};

TEST_F(PmcTest, AnswersAtZeroThirtyOneTwoWithItsWindowAtTheBase) {
  EXPECT_EQ(readMemory(2, kPmcConfig), 0x8086u);
  EXPECT_EQ(readMemory(4, kPmcConfig + 0x48) & 0xFFFF0000, 0xFE000000u);
  EXPECT_EQ(readMemory(4, 0xFE0005D0), 0u);
  // An ordinary offset in the window must keep what is written to it.
  board_.bus().write(module_, sim::Space::Memory, 4, 0xFE000100, 0xCAFE);
  EXPECT_EQ(readMemory(4, 0xFE000100), 0xCAFEu);
  EXPECT_EQ(readMemory(4, TraceHub::kBase), 0u);  // the hub is there
}

struct PmcCase {
  const char* name;
  sim::BoardConfig config;
  uint64_t vendor;       // at 0:31:2 offset 0
  uint64_t baseRegister; // at offset 0x48
  // All ones when nothing answers at that address, because the PMC is missing or its base is zero.
  uint64_t control;      // at 0xFE0005D0
  // Follows the disable setting alone: the hub takes stores even with the PMC absent or without a
  // base.
  bool hubTakesStores;
};

class PmcConfigTest : public ::testing::TestWithParam<PmcCase> {};

TEST_P(PmcConfigTest, ConfigurationDecidesWhatTheFirmwareSees) {
  const PmcCase& c = GetParam();
  sim::Board board(c.config);
  const sim::ModuleId module = board.log().moduleId("test");
  auto read = [&](unsigned width, uint64_t address) { return board.bus().read(module, sim::Space::Memory, width, address); };
  EXPECT_EQ(read(2, 0xE00FA000), c.vendor);
  EXPECT_EQ(read(4, 0xE00FA048), c.baseRegister);
  EXPECT_EQ(read(4, 0xFE0005D0), c.control);
  for (const Store& s : Encode("hello", {})) board.bus().write(module, sim::Space::Memory, s.width, kChannel14 + s.offset, s.value);
  EXPECT_EQ(board.traceHub().messages().size(), c.hubTakesStores ? 1u : 0u);
  // A disabled hub keeps no record of the stores either, not just no messages.
  EXPECT_EQ(board.traceHub().stores().empty(), !c.hubTakesStores);
}

// Starts from the defaults, so each case states only its difference. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture.
sim::BoardConfig With(void (*change)(sim::BoardConfig&)) {
  sim::BoardConfig config;
  change(config);
  return config;
}

// Absent and LeftOff reach the same result through two different settings. In the last case the
// control register cannot be read, since its window has no base, yet the hub remains off.
INSTANTIATE_TEST_SUITE_P(
    Cases, PmcConfigTest,
    ::testing::Values(
        PmcCase{"Present", {}, 0x8086, 0xFE000000, 0, true},
        PmcCase{"Absent", With([](sim::BoardConfig& c) { c.pmc.present = false; }), 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
                true},
        PmcCase{"LeftOff", With([](sim::BoardConfig& c) { c.absent.insert(sim::DeviceKind::Pmc); }), 0xFFFF,
                0xFFFFFFFF, 0xFFFFFFFF, true},
        PmcCase{"BaseUnassigned", With([](sim::BoardConfig& c) { c.pmc.base = 0; }), 0x8086, 0, 0xFFFFFFFF, true},
        PmcCase{"HubDisabled", With([](sim::BoardConfig& c) { c.pmc.traceHubDisabled = true; }), 0x8086, 0xFE000000,
                1, false},
        PmcCase{"DisabledWithBaseUnassigned", With([](sim::BoardConfig& c) {
                  c.pmc.traceHubDisabled = true;
                  c.pmc.base = 0;
                }),
                0x8086, 0, 0xFFFFFFFF, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PmcTest, TheDisableBitStopsTheHubWhileItIsSet) {
  const std::vector<Store> message = Encode("first", {});
  // The header and both GUID halves; the length is the first store to arrive after the bit is set.
  send({message.begin(), message.begin() + 3});
  board_.bus().write(module_, sim::Space::Memory, 4, 0xFE0005D0, 1);
  send({message.begin() + 3, message.end()});
  // "first" makes seven stores, so four are ignored.
  EXPECT_EQ(board_.traceHub().ignoredStores(), message.size() - 3);
  // The message begun before the bit was set is still open and is not listed until something
  // closes it.
  EXPECT_TRUE(board_.traceHub().messages().empty());
  board_.bus().write(module_, sim::Space::Memory, 4, 0xFE0005D0, 0);
  // Clearing the bit does not resume the old message; this header closes it as cut short and
  // starts a new one.
  send(Encode("second", {}));
  const auto& messages = board_.traceHub().messages();
  ASSERT_EQ(messages.size(), 2u);
  // The stores before the bit was set, then nothing until the next header.
  EXPECT_EQ(messages[0].reason, "message cut short: a new header before the payload length was complete");
  EXPECT_EQ(messages[0].units.size(), 3u);
  EXPECT_EQ(messages[1].text, "second");
}

TEST(TraceHubOff, TheWindowReadsAllOnesAndTakesNothing) {
  // The unary plus turns each lambda into a function pointer. Two lambdas have two different
  // types, and the braced list needs one common type.
  for (const auto& change : {+[](sim::BoardConfig& c) { c.traceHub.on = false; },
                             +[](sim::BoardConfig& c) { c.absent.insert(sim::DeviceKind::TraceHub); }}) {
    sim::Board board(With(change));
    const sim::ModuleId module = board.log().moduleId("test");
    EXPECT_EQ(board.bus().read(module, sim::Space::Memory, 4, TraceHub::kBase), 0xFFFFFFFFu);
    // kLast is the window's last byte, so this is the last full 32-bit read inside it.
    EXPECT_EQ(board.bus().read(module, sim::Space::Memory, 4, TraceHub::kLast - 3), 0xFFFFFFFFu);
    for (const Store& s : Encode("lost", {})) board.bus().write(module, sim::Space::Memory, s.width, kChannel14 + s.offset, s.value);
    EXPECT_TRUE(board.traceHub().stores().empty());
    EXPECT_TRUE(board.traceHub().messages().empty());
  }
}

}  // namespace
