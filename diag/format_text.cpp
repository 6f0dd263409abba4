/*
 * Renders a format text and its arguments into a bounded buffer, or only counts the result.
 * FormatText walks the format; each literal, line end or conversion gets a fresh Item, which the
 * Select functions fill and PutItem lays out through Put. GUIDs, times and status codes outside
 * the table go through a nested FormatTextWithFlags call into the outer call's digit buffer, so
 * that buffer must stay untouched until PutItem has printed the item. Arguments come from one
 * shared list, consumed in the order in which '*' and the conversion characters appear.
 */
#include "diag/format_text.h"

#include "platform/efi/efi_time.h"
#include "platform/efi/efi_types.h"

namespace board_dxe {

namespace {

constinit const char DIGITS[] = "0123456789ABCDEF";
constinit const char LINE_END_TEXT[] = "\r\n";
constinit const char CARRIAGE_RETURN_TEXT[] = "\r";
constinit const char NULL_STRING_TEXT[] = "<null string>";
constinit const char NULL_GUID_TEXT[] = "<null guid>";
constinit const char NULL_TIME_TEXT[] = "<null time>";
constinit const char GUID_FORMAT[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";
constinit const char TIME_FORMAT[] = "%02d/%02d/%04d  %02d:%02d";
constinit const char STATUS_NUMBER_FORMAT[] = "%08X";

// Success and warnings 0 to 5, then errors 1 to 33.
constexpr uint64_t STATUS_ERROR_BIT = uint64_t{1} << 63;
constexpr uint64_t STATUS_LAST_WARNING = 5;
constexpr uint64_t STATUS_LAST_ERROR = 33;
constinit const char* const STATUS_TEXTS[] = {
    "Success",
    "Warning Unknown Glyph",
    "Warning Delete Failure",
    "Warning Write Failure",
    "Warning Buffer Too Small",
    "Warning Stale Data",
    "Load Error",
    "Invalid Parameter",
    "Unsupported",
    "Bad Buffer Size",
    "Buffer Too Small",
    "Not Ready",
    "Device Error",
    "Write Protected",
    "Out of Resources",
    "Volume Corrupt",
    "Volume Full",
    "No Media",
    "Media changed",
    "Not Found",
    "Access Denied",
    "No Response",
    "No mapping",
    "Time out",
    "Not started",
    "Already started",
    "Aborted",
    "ICMP Error",
    "TFTP Error",
    "Protocol Error",
    "Incompatible Version",
    "Security Violation",
    "CRC Error",
    "End of Media",
    "Reserved (29)",
    "Reserved (30)",
    "End of File",
    "Invalid Language",
    "Compromised Data",
};
// Error n sits at index STATUS_LAST_WARNING + n: error 1 at 6, error 33 at 38, the last of 39
// entries. A text added or dropped without its constant fails here.
static_assert(sizeof(STATUS_TEXTS) / sizeof(STATUS_TEXTS[0]) == STATUS_LAST_WARNING + 1 + STATUS_LAST_ERROR);

// Texts carry no alignment promise: 16-bit characters are read bytewise.
uint16_t ReadCharacter(const uint8_t* position, uint32_t character_size) {
  if (character_size == 1) return position[0];
  return static_cast<uint16_t>(position[0] | position[1] << 8);
}

// Where the characters go. `end` is the last character of the buffer, kept
// for the terminating zero.
struct Output {
  uint8_t* position;
  const uint8_t* end;
  uint32_t character_size;
  // False while counting; position and end are then null.
  bool writes;
  uint64_t total;  // characters of the text, written or not
};

// The total grows by the whole count even when the buffer has room for only part of it.
void Put(Output& output, uint64_t count, uint16_t character) {
  // A width taken from the arguments can be near 2^64: the count stops at
  // the largest figure instead of wrapping round to a small one.
  output.total = count > UINT64_MAX - output.total ? UINT64_MAX : output.total + count;
  if (output.writes) {
    output.position = FillCharacters(output.position, output.end, count, character, output.character_size);
  }
}

// One literal, line end or conversion.
struct Item {
  uint32_t flags;
  uint64_t width;
  // For numbers the least number of digits, for strings with FMT_HAS_PRECISION the most characters
  // read. PutItem later raises it to the printed length without width padding.
  uint64_t precision;
  uint16_t prefix;  // 0: none
  bool grouping;
  // Chooses what fills the gap between count and precision: zeros after the prefix, or blanks
  // before the text.
  bool zero_digits;
  uint64_t count;
  uint32_t phase;
  const uint8_t* text;  // numbers (FMT_REVERSED): the most significant digit
  uint8_t character[4];  // a one-character text, 16-bit
};

// The text points into the item itself, so an item must be passed by reference; a copy would still
// point at the old one. The two zero bytes end the text for PutItem.
void SetCharacterText(Item& item, uint16_t character) {
  item.character[0] = static_cast<uint8_t>(character);
  item.character[1] = static_cast<uint8_t>(character >> 8);
  item.character[2] = 0;
  item.character[3] = 0;
  item.text = item.character;
  item.flags |= FMT_WIDE_ARGUMENT;
}

// Leaves FMT_WIDE_ARGUMENT alone, so the flag must be clear for these 8-bit texts.
void SetText(Item& item, const char* text) {
  item.text = reinterpret_cast<const uint8_t*>(text);
}

bool IsDecimalDigit(uint16_t character) {
  return character >= '0' && character <= '9';
}

// Line feed, carriage return or any other character; a line end pair in
// either order is consumed whole.
void SelectCharacter(Item& item, uint16_t character, const uint8_t*& format, uint32_t format_size) {
  // The current character is not zero, so the next one is at worst the terminator and may be read.
  const uint16_t next = ReadCharacter(format + format_size, format_size);
  if (character == '\n') {
    SetText(item, LINE_END_TEXT);
    if (next == '\r') format += format_size;
  } else if (character == '\r') {
    if (next == '\n') {
      SetText(item, LINE_END_TEXT);
      format += format_size;
    } else {
      SetText(item, CARRIAGE_RETURN_TEXT);
    }
  } else {
    SetCharacterText(item, character);
  }
}

void SelectNumber(Item& item, int64_t value, char* digit_buffer) {
  if (item.flags & FMT_BLANK) item.prefix = ' ';
  // A plus overrides the blank when both flags are given.
  if (item.flags & FMT_SIGN) item.prefix = '+';

  uint64_t magnitude = static_cast<uint64_t>(value);
  uint32_t radix = 10;
  if (item.flags & FMT_HEX) {
    radix = 16;
    item.grouping = false;
    // An int arrives sign-extended; without the cut, -1 would print sixteen Fs instead of
    // FFFFFFFF.
    if (!(item.flags & FMT_64BIT)) magnitude = static_cast<uint32_t>(value);
  } else {
    if (item.flags & FMT_GROUPING) {
      // Grouped numbers drop zero fill and any given precision, so a width pads them with blanks
      // and no zeros end up outside the comma groups.
      item.grouping = true;
      item.flags &= ~FMT_ZERO_FILL;
      item.precision = 1;
    }
    if (value < 0 && !(item.flags & FMT_UNSIGNED)) {
      item.prefix = '-';
      item.flags |= FMT_SIGN;
      // Unsigned negation also holds for the smallest int64_t, whose magnitude 2^63 has no signed
      // form.
      magnitude = 0 - magnitude;
    } else if ((item.flags & FMT_UNSIGNED) && !(item.flags & FMT_64BIT)) {
      magnitude = static_cast<uint32_t>(value);
    }
  }

  const char* most_significant = ValueToReversedDigits(digit_buffer, magnitude, radix);
  item.count = static_cast<uint64_t>(most_significant - digit_buffer);
  // Precision 0 prints a zero value as no digits at all, leaving only a prefix if there is one.
  if (magnitude == 0 && item.precision == 0) item.count = 0;

  // Digits still to come before the first comma, counted upwards to 3.
  item.phase = static_cast<uint32_t>(item.count % 3);
  if (item.phase != 0) item.phase = 3 - item.phase;
  // From here the count includes commas. For 1234567 the phase is 2, so a comma follows the first
  // digit, and 7 digits plus (7 - 1) / 3 = 2 commas give 9. The minus one keeps 123456 at a single
  // comma.
  if (item.grouping && item.count > 0) item.count += (item.count - 1) / 3;

  // The prefix is added to both figures, so the number of zeros between them stays the same: -5
  // with precision 3 has count 2 and precision 4, giving -005.
  if (item.prefix != 0) {
    ++item.count;
    ++item.precision;
  }
  item.flags |= FMT_REVERSED;
  item.zero_digits = true;
  // Zero fill is turned into precision after the prefix was counted, so the sign fits inside the
  // width: %05d of -42 has count 3 and precision 5, giving -0042. Left alignment or an explicit
  // precision cancels it.
  if ((item.flags & (FMT_ZERO_FILL | FMT_HAS_WIDTH)) == (FMT_ZERO_FILL | FMT_HAS_WIDTH) &&
      !(item.flags & (FMT_LEFT_ALIGN | FMT_HAS_PRECISION))) {
    item.precision = item.width;
  }
  item.text = reinterpret_cast<const uint8_t*>(most_significant);
}

// An error with code 14 picks index 5 + 14 = 19, "Not Found"; the same code without the error bit
// is outside the warnings and prints as a number.
void SelectStatus(Item& item, uint64_t status, char* digit_buffer) {
  const uint64_t code = status & ~STATUS_ERROR_BIT;
  if ((status & STATUS_ERROR_BIT) && code >= 1 && code <= STATUS_LAST_ERROR) {
    SetText(item, STATUS_TEXTS[STATUS_LAST_WARNING + code]);
  } else if (!(status & STATUS_ERROR_BIT) && code <= STATUS_LAST_WARNING) {
    SetText(item, STATUS_TEXTS[code]);
  } else {
    // Only the low 32 bits are shown, so the error bit does not appear in the number.
    FormatTextWithFlags(digit_buffer, FMT_DIGIT_BUFFER_SIZE, 0, STATUS_NUMBER_FORMAT, static_cast<uint32_t>(status));
    SetText(item, digit_buffer);
  }
}

void SelectGuid(Item& item, const void* guid, char* digit_buffer) {
  if (guid == nullptr) {
    SetText(item, NULL_GUID_TEXT);
    return;
  }
  const auto* bytes = static_cast<const uint8_t*>(guid);
  // The first three fields are stored low byte first, the last eight bytes print in storage order.
  // The top byte is widened before its shift to keep it out of the sign bit of an int.
  const uint32_t data1 = static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
                         static_cast<uint32_t>(bytes[3]) << 24;
  const uint16_t data2 = ReadCharacter(bytes + 4, 2);
  const uint16_t data3 = ReadCharacter(bytes + 6, 2);
  // The text takes 36 characters and a zero, which fits the 38 of the buffer. The nested call has
  // its own digit buffer.
  FormatTextWithFlags(digit_buffer, FMT_DIGIT_BUFFER_SIZE, 0, GUID_FORMAT, data1, data2, data3, bytes[8], bytes[9],
                      bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  SetText(item, digit_buffer);
}

void SelectTime(Item& item, const efi::EFI_TIME* time, char* digit_buffer) {
  if (time == nullptr) {
    SetText(item, NULL_TIME_TEXT);
    return;
  }
  FormatTextWithFlags(digit_buffer, FMT_DIGIT_BUFFER_SIZE, 0, TIME_FORMAT, time->Month, time->Day, time->Year,
                      time->Hour, time->Minute);
  SetText(item, digit_buffer);
}

void SelectString(Item& item, const void* string) {
  // The starting precision of 1 would make PutItem pad an empty string to one blank.
  if (!(item.flags & FMT_HAS_PRECISION)) item.precision = 0;
  if (string == nullptr) {
    // The replacement text is 8-bit; with the flag left from 's', PutItem would read two letters
    // as one character.
    item.flags &= ~FMT_WIDE_ARGUMENT;
    SetText(item, NULL_STRING_TEXT);
  } else {
    item.text = static_cast<const uint8_t*>(string);
  }
}

// An int is sign-extended to 64 bits; SelectNumber cuts it back for hexadecimal and unsigned
// output.
int64_t NextInteger(const Item& item, FormatArguments* arguments) {
  if (item.flags & FMT_64BIT) return __builtin_va_arg(arguments->list, int64_t);
  return __builtin_va_arg(arguments->list, int);
}

// The conversion character that ended the parsing.
void SelectConversion(Item& item, uint16_t conversion, const uint8_t*& format, uint32_t format_size,
                      FormatArguments* arguments, char* digit_buffer) {
  switch (conversion) {
    case 'a':
      SelectString(item, __builtin_va_arg(arguments->list, const void*));
      return;
    case 's':
    case 'S':
      item.flags |= FMT_WIDE_ARGUMENT;
      SelectString(item, __builtin_va_arg(arguments->list, const void*));
      return;
    case 'c':
      SetCharacterText(item, static_cast<uint16_t>(__builtin_va_arg(arguments->list, int)));
      return;
    case 'g':
      SelectGuid(item, __builtin_va_arg(arguments->list, const void*), digit_buffer);
      return;
    case 't':
      SelectTime(item, __builtin_va_arg(arguments->list, const efi::EFI_TIME*), digit_buffer);
      return;
    case 'r':
      SelectStatus(item, __builtin_va_arg(arguments->list, uint64_t), digit_buffer);
      return;
    case 'p': {
      // Pointers take all 64 bits and no sign. Zero fill acts only with a width: 0x1000 prints as
      // 1000 with %p and as 00001000 with %8p.
      item.flags &= ~(FMT_SIGN | FMT_BLANK | FMT_ZERO_FILL);
      item.flags |= FMT_64BIT | FMT_ZERO_FILL | FMT_HEX;
      const auto address = reinterpret_cast<uintptr_t>(__builtin_va_arg(arguments->list, const void*));
      SelectNumber(item, static_cast<int64_t>(address), digit_buffer);
      return;
    }
    case 'X':
      // The difference from 'x' is zero fill, not letter case: 0x1F prints as 001F with %4X and as
      // two blanks and 1F with %4x.
      item.flags |= FMT_ZERO_FILL;
      [[fallthrough]];
    case 'x':
      item.flags |= FMT_HEX;
      SelectNumber(item, NextInteger(item, arguments), digit_buffer);
      return;
    case 'u':
      if (!(item.flags & FMT_HEX)) {
        item.flags &= ~FMT_SIGN;
        item.flags |= FMT_UNSIGNED;
      }
      [[fallthrough]];
    case 'd':
      SelectNumber(item, NextInteger(item, arguments), digit_buffer);
      return;
    default:
      // This is how %% prints a percent sign; no argument is consumed, and a width still applies.
      SelectCharacter(item, conversion, format, format_size);
      return;
  }
}

// Parses the flags, width and precision after '%' up to the conversion
// character, which `format` is left on. False when the format ends first.
bool ParseConversion(Item& item, const uint8_t*& format, uint32_t format_size, FormatArguments* arguments,
                     char* digit_buffer) {
  for (;;) {
    // Steps over the '%' or the last character handled, so each case must leave the format on the
    // last character it used.
    format += format_size;
    const uint16_t character = ReadCharacter(format, format_size);
    switch (character) {
      case 0:
        return false;
      case '.':
        item.flags |= FMT_HAS_PRECISION;
        break;
      case '-':
        item.flags |= FMT_LEFT_ALIGN;
        break;
      case '+':
        item.flags |= FMT_SIGN;
        break;
      case ' ':
        item.flags |= FMT_BLANK;
        break;
      case ',':
        item.flags |= FMT_GROUPING;
        break;
      case 'l':
      case 'L':
        item.flags |= FMT_64BIT;
        break;
      case '*': {
        // Read as unsigned: a negative value does not mean left alignment but a width near 2^64.
        const uint64_t value = __builtin_va_arg(arguments->list, uint64_t);
        if (item.flags & FMT_HAS_PRECISION) {
          item.precision = value;
        } else {
          item.width = value;
          item.flags |= FMT_HAS_WIDTH;
        }
        break;
      }
      default:
        if (!IsDecimalDigit(character)) {
          SelectConversion(item, character, format, format_size, arguments, digit_buffer);
          return true;
        }
        // A leading 0 is both the fill flag and the first digit of the width, so 08 gives 0 * 10 +
        // 8 = 8. In %0*d the argument then replaces the width 0.
        if (character == '0' && !(item.flags & FMT_HAS_PRECISION)) item.flags |= FMT_ZERO_FILL;
        uint64_t value = character - '0';
        // Looks one character ahead, so the format stays on the last digit for the step at the top
        // of the loop.
        while (IsDecimalDigit(ReadCharacter(format + format_size, format_size))) {
          format += format_size;
          value = value * 10 + (ReadCharacter(format, format_size) - '0');
        }
        if (item.flags & FMT_HAS_PRECISION) {
          item.precision = value;
        } else {
          item.width = value;
          item.flags |= FMT_HAS_WIDTH;
        }
        break;
    }
  }
}

// Prints in fixed order: width blanks, prefix and fill, the characters, then trailing blanks if
// left aligned.
void PutItem(Output& output, Item& item) {
  const uint32_t argument_size = (item.flags & FMT_WIDE_ARGUMENT) ? 2 : 1;
  if (!(item.flags & FMT_REVERSED)) {
    item.count = 0;
    // The precision is tested before the read, so a string with precision 4 needs no terminator
    // within its first four characters.
    while ((!(item.flags & FMT_HAS_PRECISION) || item.count < item.precision) &&
           ReadCharacter(item.text + item.count * argument_size, argument_size) != 0) {
      ++item.count;
    }
  }
  if (item.precision < item.count) item.precision = item.count;

  // The comparison also guards the subtractions below, which would wrap for a width smaller than
  // the item.
  const bool pad_width = (item.flags & FMT_HAS_WIDTH) && item.width > item.precision;
  if (pad_width && !(item.flags & FMT_LEFT_ALIGN)) Put(output, item.width - item.precision, ' ');
  if (item.zero_digits) {
    if (item.prefix != 0) Put(output, 1, item.prefix);
    Put(output, item.precision - item.count, '0');
  } else {
    // A string shorter than its precision is filled on the left: "abc" with precision 5 gets two
    // blanks first.
    Put(output, item.precision - item.count, ' ');
    if (item.prefix != 0) Put(output, 1, item.prefix);
  }

  if (item.flags & FMT_REVERSED) {
    const uint8_t* digit = item.text;
    // Positions cover prefix, digits and commas alike; the prefix is already out, so it takes up
    // the first one.
    uint64_t position = item.prefix != 0 ? 1 : 0;
    while (position < item.count) {
      Put(output, 1, *digit--);
      ++position;
      if (item.grouping && ++item.phase == 3) {
        item.phase = 0;
        // The last digit also completes a group; the test keeps a comma from following it.
        if (position < item.count) Put(output, 1, ',');
        ++position;
      }
    }
  } else {
    for (uint64_t index = 0; index < item.count; ++index) {
      Put(output, 1, ReadCharacter(item.text + index * argument_size, argument_size));
    }
  }

  if (pad_width && (item.flags & FMT_LEFT_ALIGN)) Put(output, item.width - item.precision, ' ');
}

}  // namespace

// With 16-bit characters the room up to the end must be a whole number of characters, since the
// end is checked only before the first byte of each.
uint8_t* FillCharacters(uint8_t* position, const uint8_t* end, uint64_t count, uint16_t character,
                        uint32_t character_size) {
  for (; count > 0 && position < end; --count) {
    *position++ = static_cast<uint8_t>(character);
    if (character_size == 2) *position++ = static_cast<uint8_t>(character >> 8);
  }
  return position;
}

char* ValueToReversedDigits(char* buffer, uint64_t value, uint32_t radix) {
  *buffer = 0;
  // 42 in radix 10 stores 0, '2', '4' and returns buffer + 2. The largest 64-bit value needs 20
  // decimal digits plus the zero.
  do {
    *++buffer = DIGITS[value % radix];
    value /= radix;
  } while (value != 0);
  return buffer;
}

uint64_t FormatText(void* buffer, size_t buffer_size, uint32_t flags, const void* format,
                    FormatArguments* arguments) {
  const uint32_t caller_flags = flags & FMT_CALLER_FLAGS;
  const bool count_only = caller_flags & FMT_COUNT_ONLY;
  // Without a usable buffer nothing is written, not even the terminating zero.
  if (!count_only && (buffer_size == 0 || buffer == nullptr)) return 0;

  auto* const start = static_cast<uint8_t*>(buffer);
  const uint32_t format_size = (caller_flags & FMT_WIDE_FORMAT) ? 2 : 1;
  Output output{};
  output.character_size = (caller_flags & FMT_WIDE_OUTPUT) ? 2 : 1;
  // Counting writes nothing, so it never runs out of room either.
  output.writes = !count_only;
  if (output.writes) {
    output.position = start;
    output.end = start + (buffer_size - 1) * output.character_size;
  }

  char digit_buffer[FMT_DIGIT_BUFFER_SIZE];
  const auto* position = static_cast<const uint8_t*>(format);
  for (;;) {
    const uint16_t character = ReadCharacter(position, format_size);
    if (character == 0) break;
    // A full buffer ends the walk, leaving later arguments unread; counting goes through the whole
    // format.
    if (output.writes && output.position >= output.end) break;

    Item item{};
    item.flags = caller_flags;
    item.precision = 1;
    if (character == '%') {
      // An unfinished conversion at the end prints nothing, and the text before it is kept.
      if (!ParseConversion(item, position, format_size, arguments, digit_buffer)) break;
    } else {
      SelectCharacter(item, character, position, format_size);
    }
    PutItem(output, item);
    position += format_size;
  }

  if (count_only) return output.total;
  // Writing stops at the end position, so the character reserved there always leaves room for the
  // zero.
  output.position[0] = 0;
  if (output.character_size == 2) output.position[1] = 0;
  return static_cast<uint64_t>(output.position - start) / output.character_size;
}

uint64_t FormatAscii(char* buffer, size_t buffer_size, const char* format, ...) {
  FormatArguments arguments;
  __builtin_va_start(arguments.list, format);
  const uint64_t length = FormatText(buffer, buffer_size, 0, format, &arguments);
  __builtin_va_end(arguments.list);
  return length;
}

uint64_t FormatTextWithFlags(void* buffer, size_t buffer_size, uint32_t flags, const void* format, ...) {
  FormatArguments arguments;
  __builtin_va_start(arguments.list, format);
  const uint64_t length = FormatText(buffer, buffer_size, flags, format, &arguments);
  __builtin_va_end(arguments.list);
  return length;
}

}  // namespace board_dxe
