// How the reports tell a fast-forwarded busy wait (a Repeat entry of the log).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "tools/boardsim/report.h"

namespace {

constexpr uint64_t kTscHz = 2'000'000'000;  // 2000 ticks per microsecond

// A Repeat entry reuses the slots of an ordinary access. Where an I/O access carries its port and
// value, this one carries the number of further accesses and the tick at which the wait ended, and
// the last slot holds how many accesses make up one round of the loop.
sim::Access Repeat(uint64_t start, uint64_t count, uint64_t end, uint8_t period) {
  return {start, count, end, 1, sim::AccessKind::Repeat, period};
}

// At 2000 ticks per microsecond the first wait lasts 400,000 ticks, or 200 µs, and is stamped with
// its start, 2,000 / 2000 = 1.000 µs. The second lasts 20,000 ticks, or 10 µs, and stays below the
// limit. Comparing the whole stream also proves that the short wait and the plain port read print
// nothing.
TEST(ReadableReport, TellsBusyWaitsOfAtLeastAHundredMicroseconds) {
  std::ostringstream out;
  boardsim::ReadableReport report(out, kTscHz);
  report.onAccess(Repeat(2'000, 996, 402'000, 2), "BoardDxe");  // 200 µs
  report.onAccess(Repeat(500'000, 1, 520'000, 1), "BoardPei");  // 10 µs: an EC byte
  report.onAccess({600'000, 0x25D, 0x02, 1, sim::AccessKind::IoRead, 1}, "BoardPei");
  EXPECT_EQ(out.str(),
            "    [       1.000 µs] BoardDxe  busy wait of 200.000 µs: 996 more accesses repeating the last 2\n");
}

// Unlike the readable report, this one has no lower limit: a wait of 7,000 ticks is written too.
// The report is given no clock rate, so times stay raw ticks. The whole object is compared, so an
// added or renamed key fails the test.
TEST(JsonLinesReport, CarriesEveryBusyWaitWithItsCycleCountAndSpan) {
  std::ostringstream out;
  boardsim::JsonLinesReport report(out);
  report.onAccess(Repeat(2'000, 3, 9'000, 1), "BoardPei");
  const nlohmann::json line = nlohmann::json::parse(out.str());
  EXPECT_EQ(line, nlohmann::json({{"type", "access"},
                                  {"kind", "repeat"},
                                  {"t", 2'000},
                                  {"end", 9'000},
                                  {"module", "BoardPei"},
                                  {"period", 1},
                                  {"count", 3}}));
}

sim::DecodedTraceMessage PostCodeMessage() {
  sim::DecodedTraceMessage m;
  m.master = 32;
  m.channel = 14;
  m.start = 2'000;
  m.end = 4'000;
  m.header = sim::DecodeTraceHeader(0x01FF0222);
  // The first three GUID fields are stored little-endian: BA E7 A3 23 reads as 23A3E7BA, D1 75 as
  // 75D1 and B9 4C as 4CB9. The last eight bytes are printed in stored order.
  m.originGuid = std::array<uint8_t, 16>{0xBA, 0xE7, 0xA3, 0x23, 0xD1, 0x75, 0xB9, 0x4C,
                                         0x9C, 0x8F, 0x56, 0xFA, 0x4E, 0x48, 0xD9, 0x9E};
  m.payloadLength = 4;
  m.payload = {'<', '\r', '\n', 0xE9};
  m.text = "<\r\n\xE9";
  m.units = {{2'000, 0x10, 4, 0x01FF0222}, {4'000, 0x30, 4, 0}};
  return m;
}

TEST(ReadableReport, ShowsATraceMessageAsItsEscapedTextAndHowItChecked) {
  struct Case {
    bool crcChecked;
    std::string reason;
    std::string ending;
  };
  for (const Case& c : {Case{false, "", "(no CRC)"}, Case{true, "", "(CRC checked)"},
                        Case{true, "CRC mismatch: sent 0x00000001, computed 0x12345678",
                             "(MALFORMED: CRC mismatch: sent 0x00000001, computed 0x12345678)"}}) {
    sim::DecodedTraceMessage m = PostCodeMessage();
    m.crcChecked = c.crcChecked;
    // Deriving the flag from the reason keeps the two consistent in each case. The third case is
    // both checked and malformed, and the malformed ending wins.
    m.malformed = !c.reason.empty();
    m.reason = c.reason;
    std::ostringstream out;
    boardsim::ReadableReport report(out, kTscHz);
    report.onEvent({4'000, "BoardDxe", sim::TraceMessageEvent{m}});
    EXPECT_EQ(out.str(), "    [       2.000 µs] BoardDxe  trace master 32 channel 14: \"<\\r\\n\\xE9\" " + c.ending + "\n");
  }
}

// A wide write puts its low byte on the named port and the next byte on the port above, so 0x1234
// on 0x80 gives 0x34 and 0x12. In the last case the high byte would go to 0x82, and the list
// leaves that port out.
TEST(ReadableReport, AWidePostCodeWriteShowsTheByteEachPortReceived) {
  struct Case {
    sim::PostCodeEvent code;
    std::string text;
  };
  for (const Case& c : {Case{{0x80, 1, 0x41}, "post code 0x41 on port 0x80"},
                        Case{{0x80, 2, 0x1234}, "post code 0x1234 on port 0x80 (0x80 ← 0x34, 0x81 ← 0x12)"},
                        Case{{0x81, 2, 0x00AB}, "post code 0x00AB on port 0x81 (0x81 ← 0xAB)"}}) {
    std::ostringstream out;
    boardsim::ReadableReport report(out, kTscHz);
    report.onEvent({2'000, "BoardPei", c.code});
    EXPECT_EQ(out.str(), "    [       1.000 µs] BoardPei  " + c.text + "\n");
  }
}

TEST(JsonLinesReport, CarriesATraceMessageWithItsFieldsAndRawUnits) {
  std::ostringstream out;
  boardsim::JsonLinesReport report(out);
  report.onEvent({4'000, "BoardDxe", sim::TraceMessageEvent{PostCodeMessage()}});
  const nlohmann::json line = nlohmann::json::parse(out.str());
  EXPECT_EQ(line["type"], "trace-message");
  EXPECT_EQ(line["module"], "BoardDxe");
  EXPECT_EQ(line["master"], 32);
  EXPECT_EQ(line["channel"], 14);
  EXPECT_EQ(line["header"], 0x01FF0222);
  EXPECT_EQ(line["severity"], 2);
  EXPECT_EQ(line["subtype"], 1);
  EXPECT_EQ(line["origin"], 0xFF);
  EXPECT_EQ(line["origin_guid"], "{23A3E7BA-75D1-4CB9-9C8F-56FA4E48D99E}");
  EXPECT_EQ(line["payload_length"], 4);
  // The character literals turn into the numbers 60, 13 and 10, so the payload is compared as an
  // array of byte values, not as a string.
  EXPECT_EQ(line["payload"], nlohmann::json({'<', '\r', '\n', 0xE9}));
  EXPECT_EQ(line["crc"], nlohmann::json({{"present", false}, {"checked", false}, {"ok", false}}));
  EXPECT_EQ(line["malformed"], false);
  EXPECT_FALSE(line.contains("reason"));
  EXPECT_FALSE(line.contains("sequence"));
  // This must stop the test on a mismatch, because indexing a const JSON array past its end is
  // undefined.
  ASSERT_EQ(line["units"].size(), 2u);
  EXPECT_EQ(line["units"][0], nlohmann::json({{"t", 2'000}, {"offset", 0x10}, {"width", 4}, {"value", 0x01FF0222}}));
  EXPECT_EQ(line["units"][1]["offset"], 0x30);
}

}  // namespace
