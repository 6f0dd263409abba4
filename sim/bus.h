// The board's two address spaces: 16-bit I/O ports and 64-bit physical
// memory. Device models attach by range; where nothing answers, a read
// returns all ones and a write is dropped, as on the real board.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/access_log.h"
#include "sim/clock.h"
#include "sim/wait_watch.h"

namespace sim {

enum class Space : uint8_t { Io, Memory };

class Device {
 public:
  virtual ~Device() = default;
  // Addresses are absolute; width is 1, 2, 4 or 8 bytes.
  virtual uint64_t read(uint64_t address, unsigned width) = 0;
  virtual void write(uint64_t address, unsigned width, uint64_t value) = 0;

  // What the fast-forwarding of busy waits asks a device.
  // The earliest virtual time after `now` at which the device changes on its
  // own what a read returns (a byte finished on the bus, a counter reaching
  // terminal count), if it ever will.
  virtual std::optional<uint64_t> nextEvent(uint64_t /*now*/) const { return std::nullopt; }
  // Whether doing this access again could change the device (a read that
  // clears or pops, a write that starts something). By default reads are
  // quiet and writes are not. A busy wait is a cycle of quiet accesses.
  virtual bool accessHasEffect(uint64_t /*address*/, unsigned /*width*/, bool write) const { return write; }
};

constexpr uint64_t AllOnes(unsigned width) { return width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (width * 8)) - 1; }

class Bus {
 public:
  Bus(VirtualClock& clock, AccessLog& log) : clock_(clock), watch_(clock, log, *this) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Ranges are inclusive and may not overlap.
  void map(Space space, uint64_t first, uint64_t last, Device& device, std::string name);
  void unmap(const Device& device);

  // A module's access: logged, charged to the virtual clock.
  uint64_t read(ModuleId module, Space space, unsigned width, uint64_t address);
  void write(ModuleId module, Space space, unsigned width, uint64_t address, uint64_t value);
  // A module's processor operation, applied and charged by the board: logged
  // the same way. Hooks do not run for it.
  void recordCpuOp(const Access& access, bool hasEffect) {
    watch_.record(access, hasEffect);
    watch_.finishAccess();
  }

  // What fast-forwards busy waits (every logged access passes through it).
  WaitWatch& waitWatch() { return watch_; }
  const WaitWatch& waitWatch() const { return watch_; }

  // The earliest time after `now` at which a mapped device changes on its
  // own; the same for the device at one address (none where nothing answers).
  std::optional<uint64_t> nextDeviceEvent(uint64_t now) const;
  std::optional<uint64_t> nextEventAt(Space space, uint64_t address, uint64_t now) const;
  // Whatever else happens at a set time between two accesses (an SMI raised
  // at a time) tells the bus when, so that no wait is moved past it.
  using EventSource = std::function<std::optional<uint64_t>(uint64_t now)>;
  int addEventSource(EventSource source);
  void removeEventSource(int id);
  std::optional<uint64_t> nextSourceEvent(uint64_t now) const;

  // The simulator's own look at the bus: neither logged nor timed.
  uint64_t peek(Space space, unsigned width, uint64_t address);
  void poke(Space space, unsigned width, uint64_t address, uint64_t value);

  // Called after every logged access, to raise events between two accesses of
  // a module. The board's own machinery adds hooks; a test sets its one hook.
  using Hook = std::function<void(const Access&)>;
  int addAfterAccess(Hook hook);
  void removeAfterAccess(int id);
  void setAfterAccess(Hook hook) { testHook_ = std::move(hook); }

  // Name of the device at an address, or "" where nothing answers.
  std::string deviceName(Space space, uint64_t address) const;
  bool answers(Space space, uint64_t address) const { return find(space, address) != nullptr; }

 private:
  struct Mapping {
    Space space;
    uint64_t first;
    uint64_t last;
    Device* device;
    std::string name;
  };

  Device* find(Space space, uint64_t address) const;
  void finish(const Access& access, bool hasEffect);

  VirtualClock& clock_;
  WaitWatch watch_;
  std::vector<Mapping> mappings_;
  std::vector<std::pair<int, EventSource>> sources_;
  int nextSourceId_ = 1;
  std::vector<std::pair<int, Hook>> hooks_;
  int nextHookId_ = 1;
  bool runningHooks_ = false;
  Hook testHook_;
};

}  // namespace sim
