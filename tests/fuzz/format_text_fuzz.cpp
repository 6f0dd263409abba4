// The diagnostics formatter with a format and arguments from the fuzz input.
// The arguments are built of the kinds the format asks for (a scan of the
// format that follows the formatter's own grammar): real strings, GUIDs and
// times for the pointer conversions, or NULL, which the formatter takes too.
// Every buffer is its own heap block of exactly the size handed over, so a
// read or write past one is an ASan report. Checked: the text is always
// terminated inside the buffer, a count-only run counts exactly what a run
// with room writes, and a short buffer gets a prefix of that text.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "diag/format_text.h"
#include "platform/efi/efi_time.h"

namespace {

using board_dxe::FMT_COUNT_ONLY;
using board_dxe::FMT_WIDE_FORMAT;
using board_dxe::FMT_WIDE_OUTPUT;

constexpr size_t kMaxArguments = 12;
constexpr size_t kMaxFormatCharacters = 96;
constexpr size_t kMaxStringCharacters = 48;
// A reference rendering in a buffer this large (characters); a text longer
// than that (a huge width) is compared only as far.
constexpr uint64_t kReferenceCharacters = 1 << 14;

enum class Kind { Integer, Integer64, Star, Ascii, Wide, Guid, Time, Address, Status };

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "format_text property failed: %s\n", what);
  abort();
}

uint16_t At(const std::vector<uint8_t>& format, size_t index, size_t size) {
  const size_t at = index * size;
  return size == 1 ? format[at] : static_cast<uint16_t>(format[at] | format[at + 1] << 8);
}

void Terminate(std::vector<uint8_t>& format, size_t index, size_t size) {
  for (size_t i = 0; i < size; ++i) format[index * size + i] = 0;
}

// The arguments the formatter will take, in order, following its parser:
// '%' then flags, '*' (an argument), digits, and one conversion character.
// A format that would need more than kMaxArguments is cut before the
// conversion that would take one too many.
std::vector<Kind> ScanArguments(std::vector<uint8_t>& format, size_t size) {
  std::vector<Kind> kinds;
  const size_t characters = format.size() / size;
  const auto take = [&](Kind kind, size_t percent) {
    if (kinds.size() == kMaxArguments) {
      Terminate(format, percent, size);
      return false;
    }
    kinds.push_back(kind);
    return true;
  };
  for (size_t i = 0; i < characters; ++i) {
    uint16_t c = At(format, i, size);
    if (c == 0) break;
    if (c != '%') continue;
    const size_t percent = i;
    bool wide64 = false;
    for (;;) {
      ++i;
      c = At(format, i, size);
      if (c == 0) return kinds;
      if (c == '.' || c == '-' || c == '+' || c == ' ' || c == ',') continue;
      if (c == 'l' || c == 'L') {
        wide64 = true;
        continue;
      }
      if (c == '*') {
        if (!take(Kind::Star, percent)) return kinds;
        continue;
      }
      if (c >= '0' && c <= '9') continue;
      Kind kind;
      switch (c) {
        case 'a': kind = Kind::Ascii; break;
        case 's':
        case 'S': kind = Kind::Wide; break;
        case 'g': kind = Kind::Guid; break;
        case 't': kind = Kind::Time; break;
        case 'p': kind = Kind::Address; break;
        case 'r': kind = Kind::Status; break;
        case 'c': kind = Kind::Integer; break;
        case 'd':
        case 'u':
        case 'x':
        case 'X': kind = wide64 ? Kind::Integer64 : Kind::Integer; break;
        default: goto next;  // prints itself, takes nothing
      }
      if (!take(kind, percent)) return kinds;
      break;
    }
  next:;
  }
  return kinds;
}

// Heap blocks of exactly the bytes an argument has.
struct Arguments {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  uint64_t slots[kMaxArguments] = {};

  const void* block(const std::vector<uint8_t>& bytes) {
    blocks.push_back(std::make_unique<uint8_t[]>(bytes.size()));
    if (!bytes.empty()) memcpy(blocks.back().get(), bytes.data(), bytes.size());
    return blocks.back().get();
  }
};

void BuildArguments(const std::vector<Kind>& kinds, FuzzedDataProvider& data, Arguments& arguments) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    uint64_t& slot = arguments.slots[i];
    const bool null = data.ConsumeIntegralInRange<uint8_t>(0, 15) == 0;
    switch (kinds[i]) {
      case Kind::Integer: slot = static_cast<uint64_t>(static_cast<int64_t>(data.ConsumeIntegral<int32_t>())); break;
      case Kind::Integer64:
      case Kind::Address:
      case Kind::Status: slot = data.ConsumeIntegral<uint64_t>(); break;
      // Widths and precisions: mostly modest, now and then anything.
      case Kind::Star:
        slot = data.ConsumeBool() ? data.ConsumeIntegral<uint64_t>() : data.ConsumeIntegralInRange<uint64_t>(0, 300);
        break;
      case Kind::Ascii: {
        if (null) break;
        std::vector<uint8_t> text(data.ConsumeIntegralInRange<size_t>(0, kMaxStringCharacters));
        for (auto& c : text) c = data.ConsumeIntegralInRange<uint8_t>(1, 255);
        text.push_back(0);
        slot = reinterpret_cast<uintptr_t>(arguments.block(text));
        break;
      }
      case Kind::Wide: {
        if (null) break;
        std::vector<uint8_t> text(2 * data.ConsumeIntegralInRange<size_t>(0, kMaxStringCharacters));
        for (size_t c = 0; c < text.size(); c += 2) {
          const uint16_t character = data.ConsumeIntegralInRange<uint16_t>(1, 0xFFFF);
          text[c] = static_cast<uint8_t>(character);
          text[c + 1] = static_cast<uint8_t>(character >> 8);
        }
        text.push_back(0);
        text.push_back(0);
        slot = reinterpret_cast<uintptr_t>(arguments.block(text));
        break;
      }
      case Kind::Guid: {
        if (null) break;
        std::vector<uint8_t> guid = data.ConsumeBytes<uint8_t>(16);
        guid.resize(16);
        slot = reinterpret_cast<uintptr_t>(arguments.block(guid));
        break;
      }
      case Kind::Time: {
        if (null) break;
        std::vector<uint8_t> time = data.ConsumeBytes<uint8_t>(sizeof(efi::EFI_TIME));
        time.resize(sizeof(efi::EFI_TIME));
        slot = reinterpret_cast<uintptr_t>(arguments.block(time));
        break;
      }
    }
  }
}

// Every argument is passed as one 64-bit integer: on x86-64 an int, an
// int64_t, a uint64_t and a pointer all travel in the same 8-byte slot, and
// va_arg of an int reads the low half, so the formatter reads each as the
// type it asks for.
uint64_t Format(void* buffer, size_t size, uint32_t flags, const void* format, const uint64_t (&a)[kMaxArguments]) {
  static_assert(kMaxArguments == 12);
  return board_dxe::FormatTextWithFlags(buffer, size, flags, format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                        a[8], a[9], a[10], a[11]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider data(input, size);
  const uint8_t mode = data.ConsumeIntegral<uint8_t>();
  const uint32_t flags = ((mode & 1) ? FMT_WIDE_FORMAT : 0) | ((mode & 2) ? FMT_WIDE_OUTPUT : 0);
  const size_t formatSize = (flags & FMT_WIDE_FORMAT) ? 2 : 1;
  const size_t outputSize = (flags & FMT_WIDE_OUTPUT) ? 2 : 1;
  const size_t bufferCharacters = data.ConsumeIntegralInRange<size_t>(0, 200);

  const size_t formatCharacters = data.ConsumeIntegralInRange<size_t>(0, kMaxFormatCharacters);
  std::vector<uint8_t> format = data.ConsumeBytes<uint8_t>(formatCharacters * formatSize);
  format.resize(format.size() / formatSize * formatSize);
  format.resize(format.size() + formatSize, 0);  // terminated
  const std::vector<Kind> kinds = ScanArguments(format, formatSize);
  Arguments arguments;
  BuildArguments(kinds, data, arguments);
  // The format is read in place: its own block of exactly its bytes.
  auto formatBlock = std::make_unique<uint8_t[]>(format.size());
  if (!format.empty()) memcpy(formatBlock.get(), format.data(), format.size());

  // Count only: the buffer may be null.
  const uint64_t total = Format(nullptr, 0, flags | FMT_COUNT_ONLY, formatBlock.get(), arguments.slots);

  // A buffer with room for the whole text (or a long piece of a huge one).
  const uint64_t referenceCharacters = total < kReferenceCharacters ? total + 1 : kReferenceCharacters;
  auto reference = std::make_unique<uint8_t[]>(referenceCharacters * outputSize);
  const uint64_t referenceLength =
      Format(reference.get(), referenceCharacters, flags, formatBlock.get(), arguments.slots);
  if (referenceLength != referenceCharacters - 1) Fail("a buffer with room does not get the counted text");

  // The buffer the input asked for, exactly that large.
  auto buffer = std::make_unique<uint8_t[]>(bufferCharacters * outputSize + (bufferCharacters == 0 ? 1 : 0));
  memset(buffer.get(), 0xA5, bufferCharacters * outputSize);
  const uint64_t length = Format(buffer.get(), bufferCharacters, flags, formatBlock.get(), arguments.slots);
  if (bufferCharacters == 0) {
    if (length != 0) Fail("an empty buffer reports characters");
    return 0;
  }
  const uint64_t expected = total < bufferCharacters - 1 ? total : bufferCharacters - 1;
  if (length != expected) Fail("a short buffer does not get as much of the text as fits");
  for (size_t i = 0; i < outputSize; ++i) {
    if (buffer[length * outputSize + i] != 0) Fail("the text is not terminated where its length says");
  }
  const uint64_t compared = length < referenceLength ? length : referenceLength;
  if (memcmp(buffer.get(), reference.get(), compared * outputSize) != 0) {
    Fail("a short buffer's text is not a prefix of the whole text");
  }
  return 0;
}
