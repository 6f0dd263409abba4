// The bounded text formatter: every conversion and its edge cases through one
// table (text, return value and the exact bytes in the buffer, nothing past
// it), plus its two helpers and the 16-bit byte layout.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "diag/format_text.h"
#include "platform/efi/efi_time.h"

namespace {

using namespace board_dxe;

// Memory is filled with this value before a call and the expected bytes are padded with it, so a
// stray write shows up as a difference unless it happens to store 0xCC itself.
constexpr uint8_t GUARD = 0xCC;
// Spare room behind the buffer: an overrun of up to 16 bytes lands in memory the test owns and
// compares. It also keeps the vector non-empty when a row asks for a size of zero.
constexpr size_t GUARD_BYTES = 16;
// Top bit of the 64-bit status that %r takes. It separates errors from warnings: 5 alone gives a
// warning text, while ERROR_BIT | 14 gives "Not Found".
constexpr uint64_t ERROR_BIT = uint64_t{1} << 63;

// Calls the formatter on (buffer, size in characters, caller flags).
using Call = std::function<uint64_t(void*, size_t, uint32_t)>;

// Binds a format and its arguments now and leaves buffer, size and flags to the table loop. The
// format is an untyped pointer because it may be 8-bit or 16-bit text; a row with a u"" format
// must therefore also set FMT_WIDE_FORMAT.
template <typename... Args>
Call Format(const void* format, Args... args) {
  // Captures by copy, since the call runs after Format has returned. For pointer arguments just
  // the pointer is copied, so what it points to must outlive the table; literals and the
  // namespace-level constants do.
  return [=](void* buffer, size_t size, uint32_t flags) {
    return FormatTextWithFlags(buffer, size, flags, format, args...);
  };
}

// Makes a text readable in a failure message: printable ASCII stays as it is and everything else,
// line ends included, becomes an escape.
std::string Printable(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      // Doubled braces in the format come out as single ones, so a carriage return prints as \x{D}
      // and 0x263A as \x{263A}.
      out += fmt::format("\\x{{{:X}}}", static_cast<unsigned>(c));
    }
  }
  return out;
}

// The bytes a text occupies in the buffer, terminating zero included.
std::vector<uint8_t> Encoded(const std::u16string& text, uint32_t character_size) {
  std::vector<uint8_t> bytes;
  // Appending the zero to the text makes the loop encode the terminator like any other character:
  // one zero byte in 8-bit output, two in 16-bit output.
  for (char16_t c : text + u'\0') {
    bytes.push_back(static_cast<uint8_t>(c));
    // With one byte per character the high byte is dropped, so 0x263A is expected as 0x3A alone;
    // with two it follows the low byte, giving 0x3A 0x26.
    if (character_size == 2) bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// One row of the table. Flags and size come last so that most rows can leave them out; a row that
// needs a size has to spell out its flags too, if only as 0.
struct Case {
  const char* name;
  Call call;
  std::u16string expected;  // what the buffer holds; empty in count-only mode
  // Expected return value, in characters and without the terminating zero. When the text is cut it
  // is the length actually stored; in count-only mode it is the full length.
  uint64_t result;
  uint32_t flags = 0;
  // Counted in characters, not bytes. The default leaves room for the longest expected text, the
  // 36 characters of a GUID, so rows that omit it are not truncated.
  size_t size = 64;
};

// A GUID stored at an odd address, and a time.
const uint8_t GUID_BYTES[17] = {0x00, 0xBA, 0xE7, 0xA3, 0x23, 0xD1, 0x75, 0xB9, 0x4C,
                                0x9C, 0x8F, 0x56, 0xFA, 0x4E, 0x48, 0xD9, 0x9E};
// Skips the leading filler byte. The first three GUID fields are stored low byte first, so BA E7
// A3 23 is expected as 23A3E7BA and D1 75 as 75D1; the last eight bytes print in stored order.
const void* const UNALIGNED_GUID = GUID_BYTES + 1;
// The 58 seconds do not appear in the expected text, which ends at the minutes and does not round
// them up.
const efi::EFI_TIME NEW_YEARS_EVE = {2020, 12, 31, 23, 59, 58, 0, 0, 0x07FF, 0, 0};
// The null arguments are typed constants because a bare nullptr would make Args deduce
// std::nullptr_t instead of the pointer type a real argument has.
const char* const NO_STRING = nullptr;
const char16_t* const NO_WIDE_STRING = nullptr;
const void* const NO_POINTER = nullptr;

// Argument types matter when adding a row. Without l an integer is taken as 32 bits, so -1 gives
// FFFFFFFF under %02x and 4294967295 under %u; the l rows pass int64_t. A width or precision given
// through * and a status for %r are passed as uint64_t.
std::vector<Case> Cases() {
  // Precision is applied before width: %8.3d turns 5 into 005 and then adds five blanks. On
  // strings it is a minimum as well as a limit, so %.5a pads "ab" to five characters while %.1a
  // cuts it to one. A line feed counts as two characters, and a cut may fall between them: "a\nb"
  // in a size of 3 keeps "a\r" and the zero. Counting ignores the size: "abc%5d" is 3 + 5 = 8 even
  // for a size of 1.
  return {
      // Hexadecimal: upper case always, widths, zero fill, sign, pointers.
      {"hex_two_digits", Format("%02x", 0x41), u"41", 2},
      {"hex_zero_filled_to_width", Format("%02x", 5), u"05", 2},
      {"hex_wider_than_width", Format("%02x", 0x1234), u"1234", 4},
      {"hex_negative_32bit", Format("%02x", -1), u"FFFFFFFF", 8},
      {"hex_lower_conversion_upper_digits", Format("%x", 0xabcdef), u"ABCDEF", 6},
      {"hex_width_blanks", Format("%8x", 255), u"      FF", 8},
      {"hex_upper_zero_width", Format("%08X", 255), u"000000FF", 8},
      {"hex_upper_fills_zeros_itself", Format("%8X", 255), u"000000FF", 8},
      {"hex_64bit_negative", Format("%lx", int64_t{-1}), u"FFFFFFFFFFFFFFFF", 16},
      {"hex_plus_prefix", Format("%+x", 255), u"+FF", 3},
      {"hex_zero_width_five", Format("%05x", 255), u"000FF", 5},
      {"pointer_significant_digits", Format("%p", reinterpret_cast<const void*>(0xABCD)), u"ABCD", 4},
      {"pointer_width_zero_fill", Format("%16p", reinterpret_cast<const void*>(0xABCD)), u"000000000000ABCD", 16},
      {"pointer_ignores_sign", Format("%+p", reinterpret_cast<const void*>(0x10)), u"10", 2},
      {"pointer_left_aligned_blanks", Format("%-8p|", reinterpret_cast<const void*>(0xABCD)), u"ABCD    |", 9},

      // Decimal: widths, precision, alignment, signs.
      {"negative_width", Format("%5d", -42), u"  -42", 5},
      {"negative_zero_fill", Format("%05d", -42), u"-0042", 5},
      {"negative_left_aligned", Format("%-5d", -42), u"-42  ", 5},
      {"width_and_precision", Format("%8.3d", 5), u"     005", 8},
      {"left_align_beats_zero_fill", Format("%-08d", 42), u"42      ", 8},
      {"precision_beats_zero_fill", Format("%08.3d", 42), u"     042", 8},
      {"blank_prefix_zero_fill", Format("% 05d", 42), u" 0042", 5},
      {"plus_prefix_zero_fill", Format("%+05d", 42), u"+0042", 5},
      {"width_from_argument", Format("%*d", uint64_t{6}, 42), u"    42", 6},
      {"precision_from_argument", Format("%.*d", uint64_t{4}, 42), u"0042", 4},
      {"zero_precision_zero_value", Format("[%.0d]", 0), u"[]", 2},
      {"zero_value", Format("%d", 0), u"0", 1},
      {"most_negative_32bit", Format("%d", INT32_MIN), u"-2147483648", 11},
      {"unsigned_32bit", Format("%u", -1), u"4294967295", 10},
      {"unsigned_64bit", Format("%lu", int64_t{-1}), u"18446744073709551615", 20},
      {"most_negative_64bit", Format("%ld", INT64_MIN), u"-9223372036854775808", 20},
      {"plus_sign", Format("%+d", 5), u"+5", 2},
      {"blank_sign", Format("% d", 5), u" 5", 2},
      {"plus_wins_over_blank", Format("% +d", 5), u"+5", 2},
      {"minus_wins_over_plus", Format("%+d", -5), u"-5", 2},
      {"unsigned_drops_plus", Format("%+u", 5), u"5", 1},
      {"flags_repeated_any_order", Format("%-+-+4d|", 7), u"+7  |", 5},

      // Thousands groups.
      {"grouping_seven_digits", Format("%,d", 1234567), u"1,234,567", 9},
      {"grouping_six_digits", Format("%,d", 123456), u"123,456", 7},
      {"grouping_four_digits", Format("%,d", 1234), u"1,234", 5},
      {"grouping_three_digits", Format("%,d", 123), u"123", 3},
      {"grouping_zero", Format("%,d", 0), u"0", 1},
      {"grouping_negative", Format("%,d", -1234), u"-1,234", 6},
      {"grouping_width_no_zero_fill", Format("%0,8d", 1234), u"   1,234", 8},
      {"grouping_off_for_hex", Format("%,x", 0x123456), u"123456", 6},

      // 8-bit and 16-bit strings.
      {"string", Format("%a", "hello"), u"hello", 5},
      {"string_precision_pads", Format("%.5a", "ab"), u"   ab", 5},
      {"string_precision_cuts", Format("%.1a", "ab"), u"a", 1},
      {"string_left_aligned", Format("%-5a|", "ab"), u"ab   |", 6},
      {"string_absent", Format("%a", NO_STRING), u"<null string>", 13},
      {"wide_string", Format("%s", u"wide"), u"wide", 4},
      {"wide_string_capital", Format("%S", u"wide"), u"wide", 4},
      {"wide_string_cut", Format("%.2s", u"wide"), u"wi", 2},
      {"wide_string_absent", Format("%s", NO_WIDE_STRING), u"<null string>", 13},
      {"wide_string_to_narrow_keeps_low_byte", Format("%s", u"\u263A"), u"\u003A", 1},

      // Characters.
      {"character", Format("%c", 0x41), u"A", 1},
      {"character_zero_pads_blank", Format("%c", 0), u" ", 1},
      {"character_zero_precision", Format("[%.0c]", 'A'), u"[]", 2},
      {"character_width", Format("%3c", 'A'), u"  A", 3},

      // GUIDs, times and status codes, formatted by the formatter itself.
      {"guid_unaligned", Format("%g", UNALIGNED_GUID), u"23A3E7BA-75D1-4CB9-9C8F-56FA4E48D99E", 36},
      {"guid_absent", Format("%g", NO_POINTER), u"<null guid>", 11},
      {"time", Format("%t", &NEW_YEARS_EVE), u"12/31/2020  23:59", 17},
      {"time_absent", Format("%t", NO_POINTER), u"<null time>", 11},
      {"status_success", Format("%r", uint64_t{0}), u"Success", 7},
      {"status_last_warning", Format("%r", uint64_t{5}), u"Warning Stale Data", 18},
      {"status_first_error", Format("%r", ERROR_BIT | 1), u"Load Error", 10},
      {"status_not_found", Format("%r", ERROR_BIT | 14), u"Not Found", 9},
      {"status_reserved", Format("%r", ERROR_BIT | 29), u"Reserved (29)", 13},
      {"status_last_error", Format("%r", ERROR_BIT | 33), u"Compromised Data", 16},
      {"status_unknown_warning", Format("%r", uint64_t{6}), u"00000006", 8},
      {"status_unknown_error", Format("%r", ERROR_BIT | 34), u"00000022", 8},
      {"status_error_zero", Format("%r", ERROR_BIT), u"00000000", 8},
      {"status_number_low_32_bits", Format("%r", uint64_t{0x123456789}), u"23456789", 8},
      {"status_precision_cuts", Format("%.3r", ERROR_BIT | 2), u"Inv", 3},
      {"status_width", Format("%12r", uint64_t{0}), u"     Success", 12},

      // Other conversion characters and formats ending inside a conversion.
      {"percent", Format("%%"), u"%", 1},
      {"unknown_conversion", Format("%q"), u"q", 1},
      {"percent_with_width", Format("%5%"), u"    %", 5},
      {"unknown_left_aligned", Format("%-3q|"), u"q  |", 4},
      {"format_ends_after_percent", Format("ab%"), u"ab", 2},
      {"format_ends_inside_conversion", Format("ab%-5"), u"ab", 2},

      // Line ends.
      {"line_feed", Format("a\nb"), u"a\r\nb", 4},
      {"carriage_return_line_feed", Format("a\r\nb"), u"a\r\nb", 4},
      {"line_feed_carriage_return", Format("a\n\rb"), u"a\r\nb", 4},
      {"carriage_return_alone", Format("a\rb"), u"a\rb", 3},
      {"two_line_feeds", Format("\n\n"), u"\r\n\r\n", 4},
      {"line_feed_pairs_once", Format("\n\r\n"), u"\r\n\r\n", 4},
      {"line_feed_after_percent", Format("%\n\r."), u"\r\n.", 3},

      // Truncation: n - 1 characters and the zero.
      {"cut_text", Format("abcdef"), u"abc", 3, 0, 4},
      {"cut_line_end_after_return", Format("a\nb"), u"a\r", 2, 0, 3},
      {"cut_padding", Format("%8d", 42), u"    ", 4, 0, 5},
      {"cut_grouping", Format("%,d", 1234567), u"1,", 2, 0, 3},
      {"size_one_only_zero", Format("abc"), u"", 0, 0, 1},
      {"size_zero_writes_nothing", Format("abc"), u"", 0, 0, 0},
      {"exact_fit", Format("abc"), u"abc", 3, 0, 4},

      // Count only: the whole length, whatever the buffer size; nothing written.
      {"count_no_buffer", Format("abc%5d", 42), u"", 8, FMT_COUNT_ONLY, 0},
      {"count_small_buffer", Format("abc%5d", 42), u"", 8, FMT_COUNT_ONLY, 1},
      {"count_large_buffer", Format("abc%5d", 42), u"", 8, FMT_COUNT_ONLY, 64},
      {"count_precision_wider_than_width", Format("%2.5d", 42), u"", 5, FMT_COUNT_ONLY},
      {"count_line_end", Format("a\nb"), u"", 4, FMT_COUNT_ONLY},
      {"count_wide_output_in_characters", Format("abc%5d", 42), u"", 8, FMT_COUNT_ONLY | FMT_WIDE_OUTPUT, 0},

      // 16-bit output and 16-bit format.
      {"wide_output", Format("%d|%a|%s", 42, "ab", u"cd"), u"42|ab|cd", 8, FMT_WIDE_OUTPUT},
      {"wide_output_guid", Format("%g", UNALIGNED_GUID), u"23A3E7BA-75D1-4CB9-9C8F-56FA4E48D99E", 36,
       FMT_WIDE_OUTPUT},
      {"wide_output_wide_string", Format("%s", u"\u263A\u00E9"), u"\u263A\u00E9", 2, FMT_WIDE_OUTPUT},
      {"wide_output_cut", Format("abcdef"), u"ab", 2, FMT_WIDE_OUTPUT, 3},
      {"wide_format", Format(u"x=%5d\n", 7), u"x=    7\r\n", 9, FMT_WIDE_FORMAT},
      {"wide_format_wide_output", Format(u"\u263A%s", u"\u00E9"), u"\u263A\u00E9", 2,
       FMT_WIDE_FORMAT | FMT_WIDE_OUTPUT},
      {"wide_format_narrow_output_low_byte", Format(u"\u263A"), u"\u003A", 1, FMT_WIDE_FORMAT},
      {"wide_format_count_only", Format(u"%,d", 1234567), u"", 9, FMT_WIDE_FORMAT | FMT_COUNT_ONLY},
      {"wide_format_ends_inside_conversion", Format(u"a%08"), u"a", 1, FMT_WIDE_FORMAT | FMT_WIDE_OUTPUT},
  };
}

TEST(FormatText, ConversionsTable) {
  for (const Case& c : Cases()) {
    // The rows share the same assertions, so the name in the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    const uint32_t character_size = (c.flags & FMT_WIDE_OUTPUT) ? 2 : 1;
    // Converts characters to bytes: a 16-bit row of size 3 gets 6 bytes, followed by the 16 guard
    // bytes.
    const size_t buffer_bytes = c.size * character_size;
    std::vector<uint8_t> memory(buffer_bytes + GUARD_BYTES, GUARD);

    // Count-only rows get a real buffer too, so that any write they make is caught by the
    // comparison below.
    const uint64_t result = c.call(memory.data(), c.size, c.flags);

    EXPECT_EQ(result, c.result);
    // Exactly the text and its zero, or nothing at all; untouched after it.
    std::vector<uint8_t> expected;
    // Left empty for count-only and size-zero rows, which makes the whole expectation guard bytes.
    // An empty text with a size of 1 still goes through Encoded, because its terminating zero must
    // be there.
    if (!(c.flags & FMT_COUNT_ONLY) && c.size > 0) expected = Encoded(c.expected, character_size);
    // Adds guard bytes behind the text. "abc" in a size of 4 becomes four encoded bytes and 16
    // guards, while "abc" in 64 also expects the 60 unused buffer bytes to be untouched.
    expected.resize(memory.size(), GUARD);
    if (memory != expected) {
      std::u16string written;
      // Decodes the buffer just for the message. The bound keeps a two-byte read inside the
      // memory, and if the terminator is missing the guard bytes appear in the output as escapes.
      for (size_t i = 0; i + character_size <= memory.size(); i += character_size) {
        // Low byte first, mirroring Encoded: 0x3A and 0x26 give 0x3A | 0x2600 = 0x263A.
        const char16_t ch = character_size == 2 ? static_cast<char16_t>(memory[i] | memory[i + 1] << 8) : memory[i];
        if (ch == 0) break;
        written += ch;
      }
      ADD_FAILURE() << "buffer holds \"" << Printable(written) << "\", expected \"" << Printable(c.expected) << "\"";
    }
  }
}

TEST(FormatText, FormatAsciiTakesItsArgumentsInOrder) {
  char buffer[32];
  // A pointer, a 64-bit status and a 32-bit integer follow one another, so taking one with the
  // wrong size or out of turn would spoil the later fields. The length is 2 + 1 + 11 + 1 + 2 + 1 =
  // 18.
  EXPECT_EQ(FormatAscii(buffer, sizeof(buffer), "%a=%r %d%%", "id", ERROR_BIT | 3, -7), 18u);
  EXPECT_STREQ(buffer, "id=Unsupported -7%");
}

TEST(FormatText, WideOutputIsLowByteFirstWithTwoByteZero) {
  uint8_t memory[10];
  std::fill(std::begin(memory), std::end(memory), GUARD);
  // Three characters and the zero fill the size of 4 exactly, which is 8 of the 10 bytes. The 0xE9
  // from the 8-bit format must widen to 0x00E9; sign extension would store 0xFF as its high byte.
  EXPECT_EQ(FormatTextWithFlags(memory, 4, FMT_WIDE_OUTPUT, "A\xE9%c", 0x263A), 3u);
  const uint8_t expected[10] = {0x41, 0x00, 0xE9, 0x00, 0x3A, 0x26, 0x00, 0x00, GUARD, GUARD};
  EXPECT_TRUE(std::equal(std::begin(memory), std::end(memory), std::begin(expected)));
}

TEST(FormatText, HugeWidthStopsAtTheBufferEnd) {
  // The buffer sits between guard bytes on both sides.
  std::vector<uint8_t> memory(8 + 2 * 5 + 8, GUARD);
  uint8_t* buffer = memory.data() + 8;
  // The padding alone would need 2^40 characters. Four blanks and the zero use up the size of 5,
  // so the digit is not reached and the result is 4.
  EXPECT_EQ(FormatTextWithFlags(buffer, 5, FMT_WIDE_OUTPUT, "%*d", uint64_t{1} << 40, 1), 4u);
  for (size_t i = 0; i < memory.size(); ++i) {
    const bool inside = i >= 8 && i < 8 + 10;
    // Bytes 8 to 15 hold four 16-bit blanks, with the low byte at even offsets because the buffer
    // starts at offset 8. Bytes 16 and 17 are the two-byte zero.
    const uint8_t want = !inside ? GUARD : (i < 16 ? (i % 2 == 0 ? ' ' : 0) : 0);
    EXPECT_EQ(memory[i], want) << "byte " << i;
  }
  // The same format in count-only mode reports the full width, and a null buffer is accepted
  // because nothing is stored.
  EXPECT_EQ(FormatTextWithFlags(nullptr, 0, FMT_COUNT_ONLY, "%*d", uint64_t{1} << 40, 1), uint64_t{1} << 40);
}

TEST(FormatText, CountOfATextLongerThan64BitsStopsAtTheLargest) {
  // Two characters and a width of 2^64 - 1: the count must not wrap round to 1.
  EXPECT_EQ(FormatTextWithFlags(nullptr, 0, FMT_COUNT_ONLY, "ab%*d", UINT64_MAX, 1), UINT64_MAX);
  // Each width is 2^63, so the sum is 2^64, one more than 64 bits can hold; the count stays at the
  // maximum instead of wrapping to 0.
  EXPECT_EQ(FormatTextWithFlags(nullptr, 0, FMT_COUNT_ONLY, "%*d%*d", UINT64_MAX / 2 + 1, 1, UINT64_MAX / 2 + 1, 2),
            UINT64_MAX);
  // Two widths of 2^63 - 1 add up to 2^64 - 2, which still fits and must be reported exactly, so
  // the limit applies to real overflow alone.
  EXPECT_EQ(FormatTextWithFlags(nullptr, 0, FMT_COUNT_ONLY, "%*d%*d", UINT64_MAX / 2, 1, UINT64_MAX / 2, 2),
            UINT64_MAX - 1);
}

struct DigitsCase {
  uint64_t value;
  uint32_t radix;
  const char* digits;  // most significant first
};

// The digits lie backwards behind a leading zero: for 0xABCDEF, buffer[0] is the zero, buffer[1]
// is 'F' and buffer[6] is 'A', where the returned pointer points.
TEST(ValueToReversedDigits, StoresZeroThenDigitsFromTheLeastSignificant) {
  const DigitsCase cases[] = {
      {0, 10, "0"},
      {0, 16, "0"},
      {7, 10, "7"},
      {1234567890, 10, "1234567890"},
      {0xABCDEF, 16, "ABCDEF"},
      {UINT64_MAX, 10, "18446744073709551615"},
      {UINT64_MAX, 16, "FFFFFFFFFFFFFFFF"},
  };
  for (const DigitsCase& c : cases) {
    SCOPED_TRACE(c.digits);
    char buffer[FMT_DIGIT_BUFFER_SIZE];
    // A filler that is neither a digit nor zero, so bytes the helper did not write can be
    // recognised afterwards.
    std::fill(std::begin(buffer), std::end(buffer), 'x');
    const char* last = ValueToReversedDigits(buffer, c.value, c.radix);
    EXPECT_EQ(buffer[0], '\0');
    // Fatal on purpose: the reads below start from this pointer, so a wrong one must end the test
    // first. The distance equals the digit count because the zero takes index 0.
    ASSERT_EQ(static_cast<size_t>(last - buffer), std::string(c.digits).size());
    std::string read_back;
    // Walking down from the most significant digit restores reading order, and the zero at
    // buffer[0] ends the loop.
    for (const char* p = last; *p != '\0'; --p) read_back += *p;
    EXPECT_EQ(read_back, c.digits);
    // Nothing may be stored beyond the most significant digit.
    EXPECT_EQ(last[1], 'x');
  }
}

// The helper takes the start, the end, a count, the character and its size in bytes, and returns
// the position after the last character written, so calls can be chained.
TEST(FillCharacters, WritesWhileCountLastsAndBeforeTheEnd) {
  uint8_t memory[8];
  std::fill(std::begin(memory), std::end(memory), GUARD);

  // Count runs out first.
  EXPECT_EQ(FillCharacters(memory, memory + 6, 2, '-', 1), memory + 2);
  // The end comes first: 16-bit characters, low byte first.
  EXPECT_EQ(FillCharacters(memory + 2, memory + 6, 5, 0x263A, 2), memory + 6);
  // Nothing at the end or with no count.
  EXPECT_EQ(FillCharacters(memory + 6, memory + 6, 3, '!', 1), memory + 6);
  EXPECT_EQ(FillCharacters(memory, memory + 6, 0, '!', 1), memory);

  // Two dashes come from the first call. The second asks for five 16-bit characters, but just 4
  // bytes remain before memory + 6, so two fit. The '!' calls leave no trace, and the last two
  // bytes lie beyond the end given.
  const uint8_t expected[8] = {'-', '-', 0x3A, 0x26, 0x3A, 0x26, GUARD, GUARD};
  EXPECT_TRUE(std::equal(std::begin(memory), std::end(memory), std::begin(expected)));
}

}  // namespace
