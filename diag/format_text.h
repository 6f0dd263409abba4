// Bounded text formatting for diagnostics: '%' conversions of integers,
// strings of both character widths, characters, pointers, GUIDs, times and
// status codes, written as 8-bit or 16-bit characters into a caller's buffer
// (never past it, always zero-terminated) or only counted. Line feeds become
// carriage return plus line feed. Nothing is kept between calls.
//
// Conversion: '%' [flags] [width] ['.' precision] ['l' | 'L'] type
//   flags  '-' left align, '+' sign, ' ' blank before positive numbers,
//          ',' thousands groups, '0' zero fill; '*' takes a width or precision
//          from the arguments as a uint64_t
//   types  d u x X p c a s S g t r; any other character prints itself
// Integers are read as int (int64_t with 'l'), 'c' as int, 'p' 'a' 's' 'S'
// 'g' 't' as pointers and 'r' as a 64-bit status. Hexadecimal digits are
// always upper case.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace board_dxe {

// Set by the parser for one conversion.
inline constexpr uint32_t FMT_LEFT_ALIGN = 0x0001;
inline constexpr uint32_t FMT_SIGN = 0x0002;
inline constexpr uint32_t FMT_BLANK = 0x0004;
inline constexpr uint32_t FMT_GROUPING = 0x0008;
inline constexpr uint32_t FMT_64BIT = 0x0010;
inline constexpr uint32_t FMT_ZERO_FILL = 0x0020;
inline constexpr uint32_t FMT_HEX = 0x0080;
inline constexpr uint32_t FMT_HAS_WIDTH = 0x0200;
inline constexpr uint32_t FMT_WIDE_ARGUMENT = 0x0400;
inline constexpr uint32_t FMT_HAS_PRECISION = 0x0800;
inline constexpr uint32_t FMT_REVERSED = 0x1000;
inline constexpr uint32_t FMT_UNSIGNED = 0x4000;
// Given by the caller: 16-bit output characters, 16-bit format characters,
// count the characters instead of writing them.
inline constexpr uint32_t FMT_WIDE_OUTPUT = 0x0040;
inline constexpr uint32_t FMT_WIDE_FORMAT = 0x0100;
inline constexpr uint32_t FMT_COUNT_ONLY = 0x2000;
inline constexpr uint32_t FMT_CALLER_FLAGS = FMT_WIDE_OUTPUT | FMT_WIDE_FORMAT | FMT_COUNT_ONLY;

// Digits of one number or the text of one GUID, time or status number.
inline constexpr size_t FMT_DIGIT_BUFFER_SIZE = 38;

// A variable argument list that can be handed down by pointer, so that
// every conversion takes the next argument from the same list.
struct FormatArguments {
  __builtin_va_list list;
};

// Formats `format` (zero-terminated; 16-bit characters, low byte first, with
// FMT_WIDE_FORMAT) into `buffer` of `buffer_size` characters, the terminating
// zero included (16-bit characters with FMT_WIDE_OUTPUT). Returns the
// characters written without the zero; with FMT_COUNT_ONLY nothing is written
// (`buffer` may be null) and the characters of the whole text are returned,
// UINT64_MAX for a text longer than that.
uint64_t FormatText(void* buffer, size_t buffer_size, uint32_t flags, const void* format,
                    FormatArguments* arguments);

// FormatText with 8-bit format and output.
uint64_t FormatAscii(char* buffer, size_t buffer_size, const char* format, ...);

// FormatText with the caller's flags (only the three caller flags count).
uint64_t FormatTextWithFlags(void* buffer, size_t buffer_size, uint32_t flags, const void* format, ...);

// Writes `character` (`character_size` 1 or 2 bytes, low byte first) `count`
// times while `position` is before `end`; returns the new position.
uint8_t* FillCharacters(uint8_t* position, const uint8_t* end, uint64_t count, uint16_t character,
                        uint32_t character_size);

// Stores a zero byte at buffer[0], then the digits of `value` in `radix`
// (10 or 16) from the least significant one; at least one digit. Returns the
// address of the most significant digit.
char* ValueToReversedDigits(char* buffer, uint64_t value, uint32_t radix);

}  // namespace board_dxe
