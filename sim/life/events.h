// What a life reports: the steps, the phases and what the firmware did to
// the board in each, in virtual-time order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sim/access_log.h"
#include "sim/devices/trace_decoder.h"
#include "sim/life/dxe_flash_view.h"

namespace sim {

struct StepEvent {
  int line;
  std::string text;
};
struct PhaseBegin {
  std::string phase;
  std::string detail;
};
struct PhaseEnd {
  std::string phase;
  uint64_t ticks;
  uint64_t portAccesses;
  uint64_t memoryAccesses;
  std::string result;
  // After the module's last access, until the devices finished what the
  // phase left them (the EC taking its last byte): the next phase starts then.
  uint64_t settleTicks = 0;
};
struct ServiceEvent {
  std::string service;
  std::string detail;
  uint64_t status;
};
// A read of the EC data port after the command: the answer the EC had
// ready, or (answered false) the stale latch with output-buffer-full clear.
struct EcReadView {
  uint8_t value;
  bool answered;
};
struct EcCommandEvent {
  uint8_t command;
  std::vector<uint8_t> data;
  std::vector<EcReadView> reads = {};
};
struct EcRamWriteEvent {
  uint16_t address;
  uint8_t before;
  uint8_t after;
};
struct CmosChangeEvent {
  uint8_t index;
  uint8_t before;
  uint8_t after;
};
struct GpioSmiEvent {
  uint64_t address;
  bool status;
  uint32_t written;
  uint32_t before;
  uint32_t after;
  // The pads of the written bits in the board's GPIO layout: "GPI 70 (group
  // 2 pad 22)"; empty for an address that is no SMI register of that layout.
  std::string pads = {};
};
struct PostCodeEvent {
  uint16_t port;
  uint8_t width;
  uint16_t value;
};

// An SMI and the handlers its dispatchers called, in order.
struct SmiEvent {
  std::string source;
  std::vector<std::string> handlers;
};
// A module's store to main memory or SMRAM.
struct MemoryWriteEvent {
  uint64_t address;
  uint8_t width;
  uint64_t value;
  bool smram;
};
// The stores of one phase that landed where nothing answers (the bus drops
// them), by register: on hardware they would reach whatever sits there.
struct StrayStore {
  bool port;  // an I/O port; otherwise a physical address
  uint64_t address;
  uint8_t width;  // bytes
  uint64_t count;
  uint64_t lastValue;
};
struct StrayStoresEvent {
  std::vector<StrayStore> stores;  // in the order of each register's first store
};
// A module stopped the processor: its post code, then an endless loop.
struct HaltEvent {
  uint8_t code;
};
// Misuse of a firmware service that a real core would not survive or would
// silently get wrong (e.g. a question the configuration database has no
// answer for).
struct DefectEvent {
  std::string kind;
  std::string detail;
};
// A firmware service never returned: the life ends here. The module
// functions that were waiting for it, innermost first.
struct ServiceHangEvent {
  std::string service;
  std::string detail;
  std::vector<std::string> moduleFrames;
};
// One I2C transfer on the serial-IO controller's bus, START to STOP (or to
// where the master gave up: no STOP).
struct I2cTransferEvent {
  uint16_t address;
  std::vector<uint8_t> written;
  std::vector<uint8_t> read;
  bool acknowledged;
  bool aborted;
  bool stopped;
  uint64_t end;
  std::vector<uint8_t> unsent;  // data bytes given for the transfer that an abort kept off the bus
  uint64_t sclHz = 0;           // the bus speed at the START
};
// The TSC frequency BoardDxe works with (its own variable, read after the
// entry) and where it came from, told by what happened: "configuration
// table", "GUID HOB", "PIT measurement", "none" (0), or "unknown" when no
// source of the step accounts for it.
struct TscFrequencyEvent {
  uint64_t hz;
  std::string source;
};

// BoardDxe's SPI controller layer after its constructor: what it made of the
// flash descriptor and the firmware.
struct FlashLayerEvent {
  uint64_t spiBar;  // 0: no controller to talk to
  unsigned components;
  uint64_t flashSize;  // from the descriptor's densities; 0 without a controller
  uint64_t windowOffset;
  std::vector<FlashRegionView> regions;
  bool protocolFound;
  bool exitEventCreated;
};
// One candidate of the flash part walk: the token, its kind as the table
// gives it, what was asked of the hardware and the answer.
// One read of the SPI part through the flash protocol, and what it returned.
struct SpiReadView {
  std::string command;  // "SFDP" or "JEDEC identifier"
  uint32_t address;     // SFDP: the byte address; 0 for the identifier
  uint32_t count;
  std::vector<uint8_t> bytes;  // as the protocol returned them; empty when the read failed
  uint64_t status;
};
struct FlashCandidateEvent {
  uint32_t token;
  std::string name;    // the table's name for the part, if any
  std::string kind;    // e.g. "SPI", "parallel, three-cycle", "no header entry"
  std::string probe;   // e.g. "JEDEC identifier EF 40 18"
  std::string result;  // "match", "no match", or why it was not probed
  // For a probe that failed: the status the probe returns for what the
  // hardware answered, and why (e.g. "no 4 KiB erase", "identifier mismatch").
  std::string status = {};
  std::string reason = {};
  std::vector<SpiReadView> reads = {};  // SPI candidates
};
// The SPI parameters of the part identified, as the module holds them.
struct SpiParametersView {
  uint32_t deviceSize;
  uint32_t eraseBlockSize;
  uint8_t eraseInstruction;  // the 4 KiB erase
  uint32_t flags;
  uint8_t idLength;  // flags bits 6:4
};
// The end of the walk: the part identified (or none), its device record and
// the token stored for the next boot.
struct FlashIdentifiedEvent {
  bool found;
  uint32_t token;
  std::string name;
  uint32_t rememberedBefore;  // the token the walk started from; 0: none
  uint32_t kind;
  uint32_t partId;
  uint8_t sizeCode;
  uint32_t blockSize;
  uint32_t blockCount;
  // False: the database has no part table (it does not know the header
  // space), so the walk ended before it began and stored nothing.
  bool partTable = true;
  std::optional<SpiParametersView> spi = {};  // an SPI part identified
};

// An expect step's result: what the scenario expected and what the board held.
struct ExpectationEvent {
  int line;
  std::string expected;  // the step as written, after "expect"
  bool met;
  std::string found;
};

// The PCH family a module went by, once per phase that read the device id of
// 0:31:0: the id read, its family by the parts' own lists, and the series the
// module itself holds where it keeps one (1 H, 2 LP, 3 unclassified).
struct PchDetectedEvent {
  uint16_t deviceId;
  std::string idFamily;  // "H", "LP" or "neither family"
  std::optional<uint32_t> moduleSeries;
};

// A pad event whose pad had no SMI enable set: the status bit is set, no SMI.
struct NoSmiEvent {
  std::string reason;
};

// A message the trace hub received on one channel, header to flag, decoded.
struct TraceMessageEvent {
  DecodedTraceMessage message;
};

using EventBody = std::variant<StepEvent, PhaseBegin, PhaseEnd, ServiceEvent, EcCommandEvent, EcRamWriteEvent,
                               CmosChangeEvent, GpioSmiEvent, PostCodeEvent, SmiEvent, MemoryWriteEvent, HaltEvent,
                               I2cTransferEvent, TscFrequencyEvent, TraceMessageEvent, FlashLayerEvent,
                               FlashCandidateEvent, FlashIdentifiedEvent, DefectEvent, ServiceHangEvent, StrayStoresEvent,
                               ExpectationEvent, PchDetectedEvent, NoSmiEvent>;

struct Event {
  uint64_t time;
  std::string module;  // who caused it; empty for the outside world
  EventBody body;
};

class LifeObserver {
 public:
  virtual ~LifeObserver() = default;
  virtual void onEvent(const Event& event) = 0;
  // Every bus and processor access of the modules, in order, interleaved
  // with the events.
  virtual void onAccess(const Access& /*access*/, const std::string& /*module*/) {}
};

// Keeps everything; handy for tests.
class RecordingObserver : public LifeObserver {
 public:
  void onEvent(const Event& event) override { events.push_back(event); }
  void onAccess(const Access& access, const std::string& /*module*/) override { accesses.push_back(access); }

  template <typename T>
  std::vector<T> all() const {
    std::vector<T> found;
    for (const Event& e : events) {
      if (const T* body = std::get_if<T>(&e.body)) found.push_back(*body);
    }
    return found;
  }

  std::vector<Event> events;
  std::vector<Access> accesses;
};

}  // namespace sim
