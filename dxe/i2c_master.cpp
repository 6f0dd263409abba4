/*
 * Finds the register window of a serial controller and runs polled I2C transfers on it.
 * GetControllerBase turns a controller index into an address, or 0 for an index out of range, and
 * I2cWriteRead refuses a window of 0. A transfer programs and enables the controller, then feeds
 * commands and collects bytes in one loop until it is done, aborted or out of time. No interrupts
 * are used, and time is measured in the ticks of ReadTimestamp.
 */
#include "dxe/i2c_master.h"

#include "platform/hw/hw_access.h"

namespace board_dxe {

// The position in this table is the controller index that callers pass, so rows must not be sorted
// or removed: index 6 is device 30, function 2.
constinit const SerialControllerDevice SERIAL_CONTROLLER_DEVICES[SERIAL_CONTROLLER_COUNT] = {
    {21, 0}, {21, 1}, {21, 2}, {21, 3}, {25, 2}, {25, 1}, {30, 2}, {30, 3}, {30, 0}, {30, 1}, {25, 0},
};

namespace {

constexpr uint32_t PCI_VENDOR_ID_MASK = 0xFFFF;
constexpr uint32_t PCI_BAR0_OFFSET = 0x10;
// A 64-bit BAR fills two 4-byte registers, so window 0 is read at 0x10 and window 2 at 0x20.
constexpr uint32_t PCI_BAR_STRIDE = 8;
constexpr uint32_t PCI_BAR_ADDRESS_MASK = 0xFFFFF000;
constexpr uint32_t PCI_BAR_TYPE_BITS = 0x7;  // I/O space, memory type
constexpr uint32_t PCI_BAR_MEMORY_64 = 0x4;
constexpr uint32_t I2C_CONTROLLER_ABSENT = 0xFFFFFFFF;
constexpr uint32_t I2C_CONTROLLER_OFF = 0;
constexpr uint32_t I2C_ENABLED = 1u << 0;

uint32_t Read(uint64_t window, uint32_t offset) { return MmioLoad32(window + offset); }
void Write(uint64_t window, uint32_t offset, uint32_t value) { MmioStore32(window + offset, value); }

bool PastDeadline(uint64_t deadline) { return ReadTimestamp() > deadline; }

// The caller's status stands whatever the wait brings; a controller that
// never reports itself disabled costs one more timeout, not a hang.
void DisableController(uint64_t window, uint64_t timeout) {
  // Clears the enable bit alone and leaves the register's other bits as they were.
  MmioAndMask32(window + I2C_ENABLE, ~I2C_ENABLED);
  const uint64_t deadline = ReadTimestamp() + timeout;
  while ((Read(window, I2C_ENABLE_STATUS) & I2C_ENABLED) != 0) {
    if (PastDeadline(deadline)) return;
  }
}

void ProgramController(uint64_t window, uint8_t target) {
  // The settings are written between a disable and the final enable, so the controller never runs
  // with half of them. The two reads are there for their clearing effect; their values are
  // dropped.
  Write(window, I2C_ENABLE, 0);
  Read(window, I2C_CLEAR_ALL_INTERRUPTS);
  Read(window, I2C_CLEAR_TRANSMIT_ABORT);
  Write(window, I2C_SDA_HOLD, I2C_SDA_HOLD_VALUE);
  Write(window, I2C_SCL_HIGH_COUNT, I2C_SCL_HIGH_COUNT_VALUE);
  Write(window, I2C_SCL_LOW_COUNT, I2C_SCL_LOW_COUNT_VALUE);
  Write(window, I2C_TARGET_ADDRESS, target);
  Write(window, I2C_CONTROL, I2C_CONTROL_VALUE);
  Write(window, I2C_ENABLE, I2C_ENABLED);
}

}  // namespace

uint64_t GetControllerBase(int32_t controllerIndex, uint8_t window) {
  if (controllerIndex < 0 || controllerIndex >= SERIAL_CONTROLLER_COUNT) return 0;
  const SerialControllerDevice& row = SERIAL_CONTROLLER_DEVICES[controllerIndex];
  const uint64_t config = PciEcamAddress(0, row.device, row.function);
  if ((MmioLoad32(config) & PCI_VENDOR_ID_MASK) == INTEL_VENDOR_ID) {
    // Window 1 stands for the device's configuration space, not for a BAR.
    if (window == 1) return config;
    const uint64_t bar = config + PCI_BAR0_OFFSET + window * PCI_BAR_STRIDE;
    const uint32_t low = MmioLoad32(bar);
    uint64_t base = low & PCI_BAR_ADDRESS_MASK;
    // A 64-bit BAR placed above 4 GiB: its low half alone would point into RAM.
    if ((low & PCI_BAR_TYPE_BITS) == PCI_BAR_MEMORY_64) base |= static_cast<uint64_t>(MmioLoad32(bar + 4)) << 32;
    return base;
  }
  // The device does not show up in PCI configuration space, so its window is taken from a fixed
  // area with one stride per controller index.
  const uint64_t fallback =
      SERIAL_FALLBACK_WINDOW_BASE + static_cast<uint64_t>(controllerIndex) * SERIAL_FALLBACK_WINDOW_STRIDE;
  return window == 0 ? fallback : fallback + SERIAL_FALLBACK_WINDOW1_OFFSET;
}

efi::EFI_STATUS I2cWriteRead(uint64_t registerWindow, uint8_t target, uint8_t writeCount, const uint8_t* writeData,
                             uint8_t readCount, uint8_t* readBuffer, uint64_t timeout) {
  if ((writeCount != 0 && writeData == nullptr) || (writeCount == 0 && readCount == 0) ||
      (readCount != 0 && readBuffer == nullptr)) {
    return efi::EFI_INVALID_PARAMETER;
  }
  // An unassigned BAR gives window 0: the registers would land in RAM at 0x00..0x9C.
  if (registerWindow == 0) return efi::EFI_DEVICE_ERROR;
  // Tested before anything is programmed: all ones means that nothing answers at this address.
  if (Read(registerWindow, I2C_CONTROL) == I2C_CONTROLLER_ABSENT) return efi::EFI_DEVICE_ERROR;
  if (Read(registerWindow, I2C_CONTROL) == I2C_CONTROLLER_OFF) return efi::EFI_DEVICE_ERROR;

  ProgramController(registerWindow, target);
  // One deadline covers both the wait for the enable and the transfer; only the final disable gets
  // a fresh timeout.
  const uint64_t deadline = ReadTimestamp() + timeout;
  while ((Read(registerWindow, I2C_ENABLE_STATUS) & I2C_ENABLED) == 0) {
    if (PastDeadline(deadline)) return efi::EFI_TIMEOUT;  // left enabled
  }

  uint32_t toWrite = writeCount;      // data bytes still to push
  uint32_t readsToIssue = readCount;  // read commands still to push
  uint32_t toReceive = readCount;     // bytes still to pull
  // Stands unless the loop ends by an abort or by completion.
  efi::EFI_STATUS status = efi::EFI_TIMEOUT;
  for (;;) {
    if ((Read(registerWindow, I2C_RAW_INTERRUPT_STATUS) & I2C_TRANSMIT_ABORT) != 0) {
      Read(registerWindow, I2C_CLEAR_TRANSMIT_ABORT);
      status = efi::EFI_DEVICE_ERROR;
      break;
    }
    // At most one entry is pushed per round, data bytes before read commands. Each byte to receive
    // needs its own read command, and the last entry carries the stop: one write and two reads
    // push the byte, a read, then a read with stop.
    if ((Read(registerWindow, I2C_STATUS) & I2C_STATUS_TX_NOT_FULL) != 0) {
      if (toWrite > 0) {
        uint32_t entry = *writeData++;
        if (toWrite == 1 && readCount == 0) entry |= I2C_COMMAND_STOP;
        Write(registerWindow, I2C_DATA_COMMAND, entry);
        --toWrite;
      } else if (readsToIssue > 0) {
        Write(registerWindow, I2C_DATA_COMMAND,
              readsToIssue == 1 ? I2C_COMMAND_READ | I2C_COMMAND_STOP : I2C_COMMAND_READ);
        --readsToIssue;
      }
    }
    // Pulling in the same loop keeps received bytes from piling up until the last command is out.
    // After a failure the buffer may be partly filled.
    if (toReceive > 0 && (Read(registerWindow, I2C_STATUS) & I2C_STATUS_RX_NOT_EMPTY) != 0) {
      *readBuffer++ = static_cast<uint8_t>(Read(registerWindow, I2C_DATA_COMMAND));
      --toReceive;
    }
    // Read commands need no test of their own, as no byte arrives without one. The activity bit
    // covers written bytes that are queued but not yet on the bus.
    if (toWrite == 0 && toReceive == 0 && (Read(registerWindow, I2C_STATUS) & I2C_STATUS_ACTIVITY) == 0) {
      status = efi::EFI_SUCCESS;
      break;
    }
    // Tested last, so a transfer that completes in this round succeeds even if the deadline has
    // just passed.
    if (PastDeadline(deadline)) break;
  }
  // Success, abort and timeout in the loop all come through here, so none of them leaves the
  // controller enabled without an attempt to stop it.
  DisableController(registerWindow, timeout);
  return status;
}

}  // namespace board_dxe
