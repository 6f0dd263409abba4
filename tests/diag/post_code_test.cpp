// Post codes: CMOS 0xF7, the 16-bit port write and the text on the trace
// hub, decoded by the hub model.
#include <gtest/gtest.h>

#include "diag/post_code.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using dxe_testing::DxeBoard;

// The tests change global switches of the code under test, so the fixture puts them back after
// each one; otherwise the outcome would depend on the order in which tests run.
class PostCode : public ::testing::Test {
 protected:
  void TearDown() override {
    board_dxe::POST_CODE_OPTIONS = board_dxe::POST_CODE_OPTION_ENABLED;
    board_dxe::TRACE_POST_CODES = 0x01;
  }
};

// The sinks keep different parts of one value: 0xABCDEF12 leaves 0x12 in CMOS, 0xEF12 at the port
// and all eight digits in the text, which has at least two digits.
struct PostCodeCase {
  uint32_t value;
  uint8_t cmos;
  uint16_t port;
  std::string text;
};

TEST_F(PostCode, EachSinkGetsItsPartOfTheCode) {
  const PostCodeCase cases[] = {
      {0x41, 0x41, 0x0041, "TraceHub : POSTCODE=<41>\r\n"},
      {0x05, 0x05, 0x0005, "TraceHub : POSTCODE=<05>\r\n"},
      {0x1234, 0x34, 0x1234, "TraceHub : POSTCODE=<1234>\r\n"},
      {0xABCDEF12, 0x12, 0xEF12, "TraceHub : POSTCODE=<ABCDEF12>\r\n"},
  };
  for (const PostCodeCase& c : cases) {
    // A new board per case, so the counts of one below are not disturbed by earlier codes.
    DxeBoard board;
    EXPECT_EQ(board_dxe::SendPostCode(c.value), c.value);
    EXPECT_EQ(board->cmos().byte(0xF7), c.cmos) << c.text;
    const auto& codes = board->postCodes().codes();
    // Fatal, because codes[0] is read next.
    ASSERT_EQ(codes.size(), 1u) << c.text;
    EXPECT_EQ(codes[0].port, 0x80);
    EXPECT_EQ(codes[0].width, 2);
    EXPECT_EQ(codes[0].value, c.port);
    const auto& messages = board->traceHub().messages();
    ASSERT_EQ(messages.size(), 1u) << c.text;
    const sim::DecodedTraceMessage& m = messages[0];
    EXPECT_FALSE(m.malformed) << m.reason;
    EXPECT_EQ(m.master, 32);
    EXPECT_EQ(m.channel, 14);
    EXPECT_EQ(m.header.severity, 2);
    EXPECT_EQ(m.header.subtype, 1);
    EXPECT_EQ(m.text, c.text);
    // The length covers the carriage return and line feed but no terminating zero: 26 bytes for
    // the code 41.
    EXPECT_EQ(m.payloadLength, c.text.size());
    EXPECT_FALSE(m.crcPresent) << "post codes carry no CRC";
  }
}

TEST_F(PostCode, TheOrderIsCmosThenPortThenTrace) {
  DxeBoard board;
  board_dxe::SendPostCode(0x41);
  const auto log = board.bus();
  // Gives the index of the first matching access, or the log size when there is none.
  const auto at = [&](auto predicate) {
    return std::find_if(log.begin(), log.end(), predicate) - log.begin();
  };
  const auto cmosData = at([](const sim::Access& a) { return a.kind == sim::AccessKind::IoWrite && a.address == 0x73; });
  const auto port = at([](const sim::Access& a) { return a.kind == sim::AccessKind::IoWrite && a.address == 0x80; });
  const auto trace = at([](const sim::Access& a) { return a.kind == sim::AccessKind::MemWrite; });
  EXPECT_LT(cmosData, port);
  EXPECT_LT(port, trace);
  // Proves that a memory write was found at all; with the two comparisons above, it shows the same
  // for both port writes.
  EXPECT_LT(trace, static_cast<std::ptrdiff_t>(log.size()));
}

TEST_F(PostCode, WithoutTheTraceSwitchOrHubOnlyCmosAndPortSeeIt) {
  {
    DxeBoard board;
    board_dxe::TRACE_POST_CODES = 0;
    EXPECT_EQ(board_dxe::SendPostCode(0x41), 0x41u);
    EXPECT_EQ(board->cmos().byte(0xF7), 0x41);
    EXPECT_EQ(board->postCodes().codes().size(), 1u);
    EXPECT_TRUE(board->traceHub().stores().empty());
    for (const sim::Access& a : board.bus()) EXPECT_NE(a.kind, sim::AccessKind::MemRead) << "no availability test";
  }
  // Switched back on by hand, since TearDown runs after the whole test. The disabled hub must be
  // the sole reason that no message appears.
  board_dxe::TRACE_POST_CODES = 1;
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.pmc.traceHubDisabled = true;
  DxeBoard board(config);
  EXPECT_EQ(board_dxe::SendPostCode(0x41), 0x41u);
  EXPECT_EQ(board->cmos().byte(0xF7), 0x41);
  EXPECT_EQ(board->postCodes().codes().size(), 1u);
  EXPECT_TRUE(board->traceHub().messages().empty());
}

TEST_F(PostCode, EnabledFollowsOptionBit3Only) {
  // 0xF7 sets every bit except bit 3 and must still read as disabled.
  const std::pair<uint8_t, bool> cases[] = {{0x08, true}, {0x00, false}, {0xF7, false}, {0xFF, true}};
  for (const auto& [options, enabled] : cases) {
    board_dxe::POST_CODE_OPTIONS = options;
    EXPECT_EQ(board_dxe::PostCodesEnabled() == efi::TRUE, enabled) << int(options);
  }
}

}  // namespace
