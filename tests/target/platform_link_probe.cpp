// Entry point of an image that exists only to prove that the whole platform
// layer links freestanding for each processor: every operation is called, so
// every dependency must resolve inside the image.
#include "platform/cmos/cmos.h"
#include "platform/cmos/cmos_bank.h"
#include "platform/ec/ec.h"
#include "platform/ec/ec_mailbox.h"
#include "platform/efi/system_table.h"
#include "platform/hw/hw_access.h"
#include "platform/hw/io_policy.h"
#include "platform/pch/gpio.h"

namespace {

volatile uint64_t sink;
volatile uint64_t input = 3;

struct Record {
  uint32_t words[256];
};

// A struct copy and a zero-initialisation: the compiler turns these into
// calls of memcpy and memset.
__attribute__((noinline)) Record CopyRecord(const Record& source) {
  Record copy = source;
  copy.words[0] = static_cast<uint32_t>(input);
  return copy;
}

void CalledOperations() {
  uint32_t value32 = 0;
  uint8_t value8 = 0;
  sink = PortRead8(0x80) + PortWrite8(0x80, 1) + PortWrite16(0x80, 0x1234);
  sink = MmioLoad8(input) + MmioLoad16(input) + MmioLoad32(input);
  sink = MmioStore8(input, 1) + MmioStore16(input, 2) + MmioStore32(input, 3);
  sink = MmioAndMask32(input, 0xFF) + MmioAndOrMask32(input, 0xFF, 1);
  sink = PciEcamAddress(0, 31, 0);
  sink = SidebandRead(0xAE, 0x1A8, 4, &value32) + SidebandWrite(0xAE, 0x1A8, 4, 0) +
         SidebandRead32(0xAE, 0x1A8, &value32) + SidebandAndOr32(0xAE, 0x1A8, 0, 0);
  sink = ReadCpuFlags() + InterruptsEnabled() + ReadTimestamp();
  InterruptsOff();
  InterruptsOn();
  SpinPause();
  sink = CmosReadByte(0xF6) + CmosReadField(1945, 2);
  CmosWriteByte(0xF7, 1);
  CmosWriteField(1947, 2, 2);
  sink = EcCommand(0xB2, 0x18) + EcCommand(0xC8, 1, 2) + EcRamRead(0x830, &value8) + EcRamWrite(0x7EA, 0x3C);
  uint64_t groups = 0;
  sink = reinterpret_cast<uintptr_t>(GpioGetGroupTable(&groups)) + GpioGetFirstGroup() + GpioGetLastGroup();
  sink = GpioIsPadValid(0x0202000D) + GpioGetPadOwnership(0x0202000D, &value32) + GpioIsPadHostOwned(0x0202000D) +
         GpioReadPadConfig(0x0202000D, 0, &value32) + GpioGetInputValue(0x0202000D, &value32) +
         GpioReadInput(0x0202000D);
}

// The forms written out inline, as code running in place from flash uses them.
void InlineOperations() {
  using Cmos = CmosBank<InlineIo>;
  using Mailbox = EcMailbox<InlineIo, efi::pei::EFI_STATUS>;
  uint8_t guardActive = 0;
  Cmos::WriteField(1947, 2, static_cast<uint8_t>(Cmos::ReadField(1947, 2) + 1));
  sink = Mailbox::Command(0xC8, 1, 2) + Mailbox::RamWrite(0x7EA, 0x3C, guardActive);
}

void Arithmetic() {
  const uint64_t a = input * 0x123456789ULL;
  const int64_t b = -static_cast<int64_t>(input) * 0x1234567;
  sink = a / (input + 7) + a % (input + 5);
  sink = static_cast<uint64_t>(b / static_cast<int64_t>(input + 2) + b % static_cast<int64_t>(input + 1));
}

}  // namespace

extern "C" efi::EFI_STATUS EFIAPI PlatformLinkProbeEntry(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*) {
  CalledOperations();
  InlineOperations();
  Arithmetic();
  Record zeroed{};
  sink = CopyRecord(zeroed).words[3];
  return efi::EFI_SUCCESS;
}

// An absolute address, so that the linker emits a relocation section.
extern "C" __attribute__((used)) void* const relocAnchor = reinterpret_cast<void*>(&PlatformLinkProbeEntry);
