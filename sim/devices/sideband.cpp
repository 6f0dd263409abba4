/*
 * Keeps the registers of each GPIO community as a byte array keyed by sideband port. Bus accesses
 * go through read and write, where written ones clear status bits and writes to SMI registers are
 * logged. The pad methods and setRegister32 change the same bytes directly, without that clearing
 * or the log. The family's layout table tells both paths where the registers lie.
 */
#include "sim/devices/sideband.h"

#include <stdexcept>

#include "sim/devices/register_bytes.h"

namespace sim {

namespace {
constexpr uint32_t kPadInputLevel = 1u << 1;
// The cast drops the window base: 0xFD123456 gives port 0x12 and, below, offset 0x3456.
uint8_t PortOf(uint64_t address) { return static_cast<uint8_t>(address >> 16); }
uint32_t OffsetOf(uint64_t address) { return static_cast<uint32_t>(address & 0xFFFF); }
}  // namespace

SidebandWindow::SidebandWindow(const VirtualClock& clock, PchFamily family) : clock_(clock), family_(family) {
  resetGpio();
}

void SidebandWindow::resetGpio() {
  // The first call, from the constructor, creates the communities, since indexing the map adds
  // missing ports; later calls only clear them. Groups that share a port clear the same array
  // again.
  for (const GpioGroupLayout& g : GpioLayout(family_)) communities_[g.port].fill(0);
}

SidebandWindow::Community* SidebandWindow::community(uint8_t port) {
  auto it = communities_.find(port);
  return it == communities_.end() ? nullptr : &it->second;
}

const SidebandWindow::Community* SidebandWindow::community(uint8_t port) const {
  auto it = communities_.find(port);
  return it == communities_.end() ? nullptr : &it->second;
}

std::optional<std::pair<uint16_t, bool>> SidebandWindow::smiRegisterAt(uint8_t port, uint32_t offset) const {
  for (const GpioGroupLayout& g : GpioLayout(family_)) {
    if (g.port != port) continue;
    // Each register spans four bytes, so a byte at +2 still yields the offset of the register's
    // start.
    if (g.smiStatus && offset >= *g.smiStatus && offset < *g.smiStatus + 4u) return std::pair{*g.smiStatus, true};
    if (g.smiEnable && offset >= *g.smiEnable && offset < *g.smiEnable + 4u) return std::pair{*g.smiEnable, false};
  }
  return std::nullopt;
}

bool SidebandWindow::isSmiStatusByte(uint8_t port, uint32_t offset) const {
  const auto reg = smiRegisterAt(port, offset);
  return reg && reg->second;
}

uint64_t SidebandWindow::read(uint64_t address, unsigned width) {
  // Only this exact address counts as a flush; it is tested before the community lookup, so it
  // needs no community at its port.
  if (address == kFlushAddress) {
    ++flushReads_;
    return 0;
  }
  const Community* c = community(PortOf(address));
  const uint32_t offset = OffsetOf(address);
  if (c == nullptr || offset + width > c->size()) return AllOnes(width);
  return LoadLittleEndian(&(*c)[offset], width);
}

void SidebandWindow::write(uint64_t address, unsigned width, uint64_t value) {
  const uint8_t port = PortOf(address);
  Community* c = community(port);
  const uint32_t offset = OffsetOf(address);
  if (c == nullptr || offset + width > c->size()) return;
  const auto smiRegister = smiRegisterAt(port, offset);
  // Taken before the loop below changes the bytes, because the log entry holds both the old and
  // the new value.
  const uint32_t before = smiRegister ? register32(port, smiRegister->first) : 0;
  for (unsigned i = 0; i < width; ++i) {
    const uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    uint8_t& cell = (*c)[offset + i];
    // Decided for each byte, so one access may cover status and ordinary bytes. A status byte of
    // 0x0C written with 0x04 becomes 0x08.
    cell = isSmiStatusByte(port, offset + i) ? static_cast<uint8_t>(cell & ~byte) : byte;
  }
  if (smiRegister) {
    // Moves the value to where it lands in the register: a byte 0x01 written at +2 is logged as
    // 0x00010000.
    const unsigned shift = (offset - smiRegister->first) * 8;
    smiWrites_.push_back({clock_.now(), Address(port, smiRegister->first), smiRegister->second,
                          static_cast<uint32_t>(value << shift), before, register32(port, smiRegister->first)});
  }
}

uint32_t SidebandWindow::register32(uint8_t port, uint16_t offset) const {
  const Community* c = community(port);
  if (c == nullptr || offset + 4u > c->size()) return 0xFFFFFFFF;
  return static_cast<uint32_t>(LoadLittleEndian(&(*c)[offset], 4));
}

std::span<const uint8_t> SidebandWindow::communityBytes(uint8_t port) const {
  const Community* c = community(port);
  return c == nullptr ? std::span<const uint8_t>() : std::span<const uint8_t>(*c);
}

void SidebandWindow::setRegister32(uint8_t port, uint16_t offset, uint32_t value) {
  Community* c = community(port);
  // Throws where a bus write to the same place would be dropped silently.
  if (c == nullptr || offset + 4u > c->size()) {
    throw std::out_of_range("no GPIO community register at this sideband address");
  }
  StoreLittleEndian(&(*c)[offset], 4, value);
}

const GpioGroupLayout& SidebandWindow::group(GpioPadRef pad) const {
  const auto layout = GpioLayout(family_);
  // The public methods that take a pad come through here first, so a bad group or pad number
  // throws before it is used in an offset or shift.
  if (pad.group >= layout.size() || pad.pad >= layout[pad.group].padCount) {
    throw std::out_of_range("no such GPIO pad in this PCH family");
  }
  return layout[pad.group];
}

void SidebandWindow::setPadBit(const GpioGroupLayout& g, uint16_t registerOffset, unsigned pad, bool on) {
  uint32_t value = register32(g.port, registerOffset);
  value = on ? value | (1u << pad) : value & ~(1u << pad);
  setRegister32(g.port, registerOffset, value);
}

void SidebandWindow::setPadOwnership(GpioPadRef pad, uint8_t owner) {
  const GpioGroupLayout& g = group(pad);
  // Four bits per pad, eight pads to a dword: pad 13 is in the dword at +4, shifted by 20.
  const uint16_t offset = static_cast<uint16_t>(g.ownership + (pad.pad >> 3) * 4);
  const unsigned shift = (pad.pad & 7) * 4;
  uint32_t value = register32(g.port, offset);
  value = (value & ~(0xFu << shift)) | (uint32_t(owner & 0xF) << shift);
  setRegister32(g.port, offset, value);
}

void SidebandWindow::setPadInputLevel(GpioPadRef pad, bool high) {
  const GpioGroupLayout& g = group(pad);
  // Each pad has 8 bytes of configuration, with the level bit in the first dword; pad 5 starts at
  // +40.
  const uint16_t offset = static_cast<uint16_t>(g.padConfig + pad.pad * 8);
  const uint32_t word0 = register32(g.port, offset);
  setRegister32(g.port, offset, high ? word0 | kPadInputLevel : word0 & ~kPadInputLevel);
}

void SidebandWindow::raisePadEvent(GpioPadRef pad) {
  const GpioGroupLayout& g = group(pad);
  // Sets the bit directly, since a bus write of one would clear it. The enable bit plays no part
  // here, and a group without a status register ignores the event.
  if (g.smiStatus) setPadBit(g, *g.smiStatus, pad.pad, true);
}

bool SidebandWindow::padSmiStatus(GpioPadRef pad) const {
  const GpioGroupLayout& g = group(pad);
  return g.smiStatus && ((register32(g.port, *g.smiStatus) >> pad.pad) & 1) != 0;
}

bool SidebandWindow::padSmiEnable(GpioPadRef pad) const {
  const GpioGroupLayout& g = group(pad);
  return g.smiEnable && ((register32(g.port, *g.smiEnable) >> pad.pad) & 1) != 0;
}

std::vector<GpioPadRef> SidebandWindow::pendingGpiSmis() const {
  std::vector<GpioPadRef> pending;
  const auto layout = GpioLayout(family_);
  for (unsigned gi = 0; gi < layout.size(); ++gi) {
    const GpioGroupLayout& g = layout[gi];
    if (!g.smiStatus || !g.smiEnable) continue;
    // Status 0b0110 with enable 0b0011 leaves 0b0010, so only pad 1 is reported. Results come in
    // order of group, then pad.
    const uint32_t both = register32(g.port, *g.smiStatus) & register32(g.port, *g.smiEnable);
    for (unsigned pad = 0; pad < g.padCount; ++pad) {
      if ((both >> pad) & 1) pending.push_back({gi, pad});
    }
  }
  return pending;
}

}  // namespace sim
