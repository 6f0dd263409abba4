// tsc_check: an EFI application that reads the TSC frequency table BoardDxe
// installs and measures the TSC itself against the firmware's Stall, so that
// the two figures come from independent clocks. Its last line is for the
// runner: "tsc-check: table <hz> measured <hz>" or "tsc-check: no table".
#include "hw_backend.h"
#include "platform/efi/efi_guids.h"
#include "platform/efi/system_table.h"

namespace {

using efi::CHAR16;
using efi::EFI_STATUS;
using efi::UINTN;

// The text output protocol as far as this application calls it: Reset, then OutputString.
struct TextOutput;
using OutputStringFunction = EFI_STATUS(EFIAPI*)(TextOutput* This, const CHAR16* Text);
struct TextOutput {
  efi::VOID* Reset;
  OutputStringFunction OutputString;
};

using StallFunction = EFI_STATUS(EFIAPI*)(UINTN Microseconds);

constexpr UINTN kStallMicroseconds = 200000;
constexpr uint64_t kStallsPerSecond = 1000000 / kStallMicroseconds;
constexpr int kSamples = 5;

TextOutput* console = nullptr;

void Print(const CHAR16* text) { console->OutputString(console, text); }

void PrintDecimal(uint64_t value) {
  CHAR16 digits[21];
  int at = 20;
  digits[at] = 0;
  do {
    digits[--at] = static_cast<CHAR16>(u'0' + value % 10);
    value /= 10;
  } while (value != 0);
  Print(digits + at);
}

void PrintHex(uint64_t value) {
  CHAR16 digits[17];
  for (int i = 15; i >= 0; --i) {
    const unsigned nibble = value & 0xF;
    digits[i] = static_cast<CHAR16>(nibble < 10 ? u'0' + nibble : u'A' + nibble - 10);
    value >>= 4;
  }
  digits[16] = 0;
  Print(u"0x");
  Print(digits);
}

const uint64_t* FindTscTable(const efi::EFI_SYSTEM_TABLE* systemTable) {
  for (UINTN i = 0; i < systemTable->NumberOfTableEntries; ++i) {
    const efi::EFI_CONFIGURATION_TABLE& entry = systemTable->ConfigurationTable[i];
    if (efi::SameGuid(entry.VendorGuid, efi::TSC_FREQUENCY_TABLE_GUID)) {
      return static_cast<const uint64_t*>(entry.VendorTable);
    }
  }
  return nullptr;
}

// The median of a few timed stalls: a single one can include the emulator
// translating code or the host scheduling something else.
uint64_t MeasureTscFrequency(StallFunction stall) {
  uint64_t ticks[kSamples];
  for (int i = 0; i < kSamples; ++i) {
    const uint64_t start = hw::ReadTsc();
    stall(kStallMicroseconds);
    ticks[i] = hw::ReadTsc() - start;
  }
  for (int i = 1; i < kSamples; ++i) {
    for (int j = i; j > 0 && ticks[j - 1] > ticks[j]; --j) {
      const uint64_t swap = ticks[j];
      ticks[j] = ticks[j - 1];
      ticks[j - 1] = swap;
    }
  }
  return ticks[kSamples / 2] * kStallsPerSecond;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI TscCheckEntry(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE* SystemTable) {
  console = static_cast<TextOutput*>(SystemTable->ConOut);
  const uint64_t* table = FindTscTable(SystemTable);
  if (table == nullptr) {
    Print(u"TSC frequency table: not installed\r\n");
  } else {
    Print(u"TSC frequency table at ");
    PrintHex(reinterpret_cast<uintptr_t>(table));
    Print(u": ");
    PrintDecimal(*table);
    Print(u" Hz\r\n");
  }

  const auto stall = reinterpret_cast<StallFunction>(SystemTable->BootServices->Stall);
  const uint64_t measured = MeasureTscFrequency(stall);
  Print(u"TSC against Stall: ");
  PrintDecimal(measured);
  Print(u" Hz (median of 5 x 200 ms)\r\n");

  if (table == nullptr) {
    Print(u"tsc-check: no table\r\n");
    return efi::EFI_NOT_FOUND;
  }
  Print(u"tsc-check: table ");
  PrintDecimal(*table);
  Print(u" measured ");
  PrintDecimal(measured);
  Print(u"\r\n");
  return efi::EFI_SUCCESS;
}

// Makes the linker emit a relocation section, without which a loader could not place the image.
extern "C" __attribute__((used)) void* const tscCheckRelocAnchor = reinterpret_cast<void*>(&TscCheckEntry);
