// The EC mailbox: commands with data bytes and guarded EC RAM transactions,
// generic over the I/O policy and the module's status width.
//
// Every status wait is bounded. A dead or absent EC (an absent one reads as
// all ones, so IBF never clears) must never hang a module: after the
// caller's poll limit (EC_WAIT_POLL_LIMIT unless it passes another) the
// operation stops sending and reports EFI_TIMEOUT, still restoring
// interrupts and the guarded SMI enable bits.
#pragma once

#include "platform/hw/hw_access.h"
#include "platform/hw/sideband.h"

inline constexpr uint16_t EC_COMMAND_PORT = 0x25D;
inline constexpr uint16_t EC_DATA_PORT = 0x25C;
inline constexpr uint8_t EC_STATUS_OBF = 0x01;
inline constexpr uint8_t EC_STATUS_IBF = 0x02;
inline constexpr uint8_t EC_CMD_RAM_READ = 0x80;
inline constexpr uint8_t EC_CMD_RAM_WRITE = 0x81;

// One poll is a delay write and a status read, two port accesses of about a
// microsecond each: 500000 polls are about one second of EC time, the bound
// of the waits at boot.
inline constexpr uint32_t EC_WAIT_POLL_LIMIT = 500000;

// How many polls each status wait of an operation may make. A type of its own,
// so that it can never be taken for a data byte.
struct EcPollLimit {
  uint32_t polls = EC_WAIT_POLL_LIMIT;
};

// The guard keeps this GPIO SMI enable bit off during a RAM transaction.
inline constexpr uint8_t EC_GUARD_SIDEBAND_PORT = 0xAE;
inline constexpr uint16_t EC_GUARD_REGISTER_OFFSET = 0x1A8;
inline constexpr uint32_t EC_GUARD_BIT = 0x00008000;

// A further SMI enable bit a module's RAM transactions hold off with the
// guard's own (that of an SMI whose handler also uses the mailbox and can
// cut into them), and its record: 1 while a transaction has cleared it.
struct EcExtraGuard {
  SidebandBit bit;  // mask 0: none
  uint8_t active;
};

template <typename Io, typename Status>
struct EcMailbox {
  using Codes = efi::StatusCodes<Status>;
  using Sideband = SidebandAccess<Io, Status>;

  static Status Command(uint8_t command, uint8_t data1, EcPollLimit pollLimit = {}) {
    if (!WaitInputEmpty(pollLimit)) return Codes::EFI_TIMEOUT;
    Io::Out8(EC_COMMAND_PORT, command);
    if (!WaitInputEmpty(pollLimit)) return Codes::EFI_TIMEOUT;
    Io::Out8(EC_DATA_PORT, data1);
    return Codes::EFI_SUCCESS;
  }

  // No wait after the last byte: the first wait of the next operation absorbs it.
  static Status Command(uint8_t command, uint8_t data1, uint8_t data2, EcPollLimit pollLimit = {}) {
    const Status status = Command(command, data1, pollLimit);
    if (Codes::IsError(status)) return status;
    if (!WaitInputEmpty(pollLimit)) return Codes::EFI_TIMEOUT;
    Io::Out8(EC_DATA_PORT, data2);
    return Codes::EFI_SUCCESS;
  }

  // guardActive is the module's record of whether the guard cleared the SMI
  // enable bit; transactions must not nest. `extra` is the module's further
  // bit, where it has one.
  static Status RamRead(uint16_t address, uint8_t* value, uint8_t& guardActive, EcPollLimit pollLimit = {},
                        EcExtraGuard* extra = nullptr) {
    const uint64_t flags = Io::ReadFlags();
    Io::DisableInterrupts();
    GuardEnter(guardActive, extra);
    Status status = Command(EC_CMD_RAM_READ, AddressHigh(address), AddressLow(address), pollLimit);
    if (!Codes::IsError(status)) {
      if (WaitOutputFull(pollLimit)) {
        *value = Io::In8(EC_DATA_PORT);
      } else {
        status = Codes::EFI_TIMEOUT;
      }
    }
    Finish(flags, guardActive, extra);
    return status;
  }

  static Status RamWrite(uint16_t address, uint8_t value, uint8_t& guardActive, EcPollLimit pollLimit = {},
                         EcExtraGuard* extra = nullptr) {
    const uint64_t flags = Io::ReadFlags();
    Io::DisableInterrupts();
    GuardEnter(guardActive, extra);
    Status status = Command(EC_CMD_RAM_WRITE, AddressHigh(address), AddressLow(address), pollLimit);
    if (!Codes::IsError(status)) {
      if (WaitInputEmpty(pollLimit)) {
        Io::Out8(EC_DATA_PORT, value);
      } else {
        status = Codes::EFI_TIMEOUT;
      }
    }
    Finish(flags, guardActive, extra);
    return status;
  }

  static bool WaitInputEmpty(EcPollLimit pollLimit = {}) { return WaitStatus(EC_STATUS_IBF, 0, pollLimit); }
  static bool WaitOutputFull(EcPollLimit pollLimit = {}) { return WaitStatus(EC_STATUS_OBF, EC_STATUS_OBF, pollLimit); }

  // Each bit is cleared only if it was set. A source held off keeps its
  // events in its status bit: its SMI comes when the bit is put back.
  static void GuardEnter(uint8_t& guardActive, EcExtraGuard* extra = nullptr) {
    uint32_t value = 0;
    Sideband::Read32(EC_GUARD_SIDEBAND_PORT, EC_GUARD_REGISTER_OFFSET, &value);
    if ((value & EC_GUARD_BIT) != 0) {
      Sideband::AndOr32(EC_GUARD_SIDEBAND_PORT, EC_GUARD_REGISTER_OFFSET, ~EC_GUARD_BIT, 0);
      guardActive = 1;
    } else {
      guardActive = 0;
    }
    if (extra == nullptr) return;
    extra->active = 0;
    if (extra->bit.mask == 0) return;
    Sideband::Read32(extra->bit.port, extra->bit.offset, &value);
    if ((value & extra->bit.mask) != 0) {
      Sideband::AndOr32(extra->bit.port, extra->bit.offset, ~extra->bit.mask, 0);
      extra->active = 1;
    }
  }

  // The extra bit, cleared last, comes back first.
  static void GuardLeave(const uint8_t& guardActive, const EcExtraGuard* extra = nullptr) {
    if (extra != nullptr && extra->active == 1) {
      Sideband::AndOr32(extra->bit.port, extra->bit.offset, ~extra->bit.mask, extra->bit.mask);
    }
    if (guardActive == 1) {
      Sideband::AndOr32(EC_GUARD_SIDEBAND_PORT, EC_GUARD_REGISTER_OFFSET, ~EC_GUARD_BIT, EC_GUARD_BIT);
    }
  }

 private:
  static uint8_t AddressHigh(uint16_t address) { return static_cast<uint8_t>(address >> 8); }
  static uint8_t AddressLow(uint16_t address) { return static_cast<uint8_t>(address & 0xFF); }

  // Interrupts come back (if they were on) before the guarded bits do.
  static void Finish(uint64_t savedFlags, const uint8_t& guardActive, const EcExtraGuard* extra) {
    if ((savedFlags & CPU_FLAGS_INTERRUPT_ENABLE) != 0) Io::EnableInterrupts();
    GuardLeave(guardActive, extra);
  }

  // The delay write comes before every status read, the first one included.
  static bool WaitStatus(uint8_t mask, uint8_t wanted, EcPollLimit pollLimit) {
    for (uint32_t poll = 0; poll < pollLimit.polls; ++poll) {
      Io::Out8(IO_DELAY_PORT, 0);
      if ((Io::In8(EC_COMMAND_PORT) & mask) == wanted) return true;
    }
    return false;
  }
};
