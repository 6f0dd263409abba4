/*
 * Judges the expect steps of a scenario against the state of the simulated board. Life::check
 * picks a value by the step's subject and hands it to its local judge, which settles the verdict
 * with Compare and the text with Shown. The result starts out as not met, so a branch that leaves
 * before judging reports a failed expectation, whatever the comparison was. Some branches write
 * the found text before or after judging, because the plain number would say too little.
 */
#include "sim/life/expectation.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/efi/efi_guids.h"
#include "sim/life/life.h"

namespace sim {

// Returns the first entry that carries the GUID and a table; an entry with the GUID but a null
// pointer is passed over and the search goes on. The table is read as one uint64_t, so it must
// hold eight readable bytes.
std::optional<uint64_t> PublishedTscFrequency(const efi::EFI_SYSTEM_TABLE& table) {
  for (efi::UINTN i = 0; i < table.NumberOfTableEntries; ++i) {
    const efi::EFI_CONFIGURATION_TABLE& entry = table.ConfigurationTable[i];
    if (efi::SameGuid(entry.VendorGuid, efi::TSC_FREQUENCY_TABLE_GUID) && entry.VendorTable != nullptr) {
      return *static_cast<const uint64_t*>(entry.VendorTable);
    }
  }
  return std::nullopt;
}

bool Compare(uint64_t found, Comparison comparison, uint64_t expected) {
  switch (comparison) {
    case Comparison::Equal: return found == expected;
    case Comparison::NotEqual: return found != expected;
    case Comparison::Less: return found < expected;
    case Comparison::LessEqual: return found <= expected;
    case Comparison::Greater: return found > expected;
    case Comparison::GreaterEqual: return found >= expected;
  }
  return false;
}

const char* ComparisonText(Comparison comparison) {
  // Indexed by the enumerator's number, so the order here has to follow the declaration of
  // Comparison, and a new comparison needs its text at the same position.
  static const char* const kTexts[] = {"=", "!=", "<", "<=", ">", ">="};
  return kTexts[static_cast<int>(comparison)];
}

namespace {

// A value shown the way the scenario wrote the expected one.
std::string Shown(uint64_t value, bool hex, int digits) {
  // The digits are a minimum width for hex: with 2 digits, 5 becomes 0x05 while 0x123 stays 0x123.
  // Decimal output ignores them.
  return hex ? fmt::format("0x{:0{}X}", value, digits) : fmt::format("{}", value);
}

}  // namespace

ExpectationEvent Life::check(const ExpectStep& step, int line) {
  ExpectationEvent result{line, step.text, false, ""};
  // A found value against the expected one (or "none").
  const auto judge = [&](std::optional<uint64_t> found, int digits) {
    // With a value missing on either side only presence can be compared: Equal is met when both
    // are missing, NotEqual when just one is.
    if (!found || !step.value) {
      const bool same = found.has_value() == step.value.has_value();
      result.met = step.comparison == Comparison::Equal ? same : !same;
      // A text the caller set beforehand is kept, as the TSC case does to say why there is no
      // value.
      if (!result.found.empty()) return;
      result.found = found ? Shown(*found, step.hex, digits) : "none";
      return;
    }
    result.met = Compare(*found, step.comparison, *step.value);
    if (result.found.empty()) result.found = Shown(*found, step.hex, digits);
  };
  switch (step.subject) {
    case ExpectSubject::CmosByte:
      judge(board_.cmos().byte(static_cast<uint8_t>(step.address)), 2);
      break;
    case ExpectSubject::CmosField: {
      for (const CmosFieldSpec& f : CmosFields()) {
        if (step.name != f.name) continue;
        uint64_t value = 0;
        if (f.width == 32) {
          // A 32-bit field is four bytes with the lowest first, so reading starts at index + 3:
          // bytes 78 56 34 12 give 0x12345678.
          for (int i = 3; i >= 0; --i) value = value << 8 | board_.cmos().byte(static_cast<uint8_t>(f.index + i));
        } else {
          // Any other width has to lie within one byte. With shift 4 and width 3, byte 0xB4 gives
          // 0xB, masked with 7 to 3.
          value = (board_.cmos().byte(f.index) >> f.shift) & ((1u << f.width) - 1);
        }
        judge(value, f.width == 32 ? 8 : 2);
      }
      break;
    }
    case ExpectSubject::EcRam:
      judge(board_.ec().ram(static_cast<uint16_t>(step.address)), 2);
      break;
    case ExpectSubject::Memory: {
      // Read as a debugger would: no access on the bus.
      uint64_t value = 0;
      // Counts down from the highest byte so that the lowest address ends up in the low bits: 0x34
      // followed by 0x12 gives 0x1234. Addresses from dramSize upwards read as 0xFF.
      for (unsigned i = step.width; i-- > 0;) {
        const uint64_t address = step.address + i;
        const RamDevice& ram = inSmram(address) ? *memory_[1] : *memory_[0];
        value = value << 8 | (address < setup_.dramSize ? ram.byte(address) : 0xFF);
      }
      judge(value, static_cast<int>(step.width * 2));
      break;
    }
    case ExpectSubject::GpioPad: {
      const auto pad = PadOfGpi(board_.sideband().family(), step.address);
      if (!pad) {
        result.found = fmt::format("this PCH has no GPI {}", step.address);
        break;
      }
      const bool bit = step.name == "smi-enable" ? board_.sideband().padSmiEnable(*pad)
                                                 : board_.sideband().padSmiStatus(*pad);
      judge(bit ? 1 : 0, 1);
      break;
    }
    case ExpectSubject::FlashToken:
      judge(pcd_.value32(kIdentifiedFlashPartToken), 3);
      break;
    case ExpectSubject::TscFrequency: {
      // The reason for a missing DXE phase has to be set before judge runs, which would otherwise
      // write "none".
      const std::optional<uint64_t> hz = dxe_ ? PublishedTscFrequency(*dxe_->systemTable()) : std::nullopt;
      if (!dxe_) result.found = "none (no DXE phase in this boot)";
      // A tolerance counts only for equality with both values present; the other comparisons go to
      // judge and ignore it.
      if (hz && step.value && step.comparison == Comparison::Equal && (step.tolerance != 0 || step.tolerancePercent)) {
        // Subtracts the smaller from the larger, since an unsigned difference the other way round
        // would wrap to a huge distance.
        const uint64_t distance = *hz > *step.value ? *hz - *step.value : *step.value - *hz;
        // A percentage is held in hundredths of a percent: a tolerance of 50 on 2,400,000,000 Hz
        // allows 12,000,000 Hz, which is 0.5 %.
        const long double allowed = step.tolerancePercent
                                        ? static_cast<long double>(*step.value) * step.tolerance / 10000.0L
                                        : static_cast<long double>(step.tolerance);
        result.met = static_cast<long double>(distance) <= allowed;
        result.found = fmt::format("{} Hz", *hz);
        break;
      }
      judge(hz, 0);
      if (hz) result.found += " Hz";
      break;
    }
    case ExpectSubject::ServiceCalls: {
      const auto it = callsThisBoot_.find({step.module, step.name});
      // A service with no entry was called zero times, so an expectation of 0 calls can be met.
      const uint64_t count = it == callsThisBoot_.end() ? 0 : it->second;
      judge(count, 0);
      result.found = fmt::format("{} call{} since the last boot", count, count == 1 ? "" : "s");
      break;
    }
    case ExpectSubject::PhaseTime: {
      const auto it = lastPhaseTicks_.find(step.name);
      if (it == lastPhaseTicks_.end()) {
        result.found = fmt::format("no {} phase so far", step.name);
        break;
      }
      const long double hz = static_cast<long double>(board_.clock().tscHz());
      // Converts ticks to nanoseconds: 2,400 ticks at 2.4 GHz are 1,000 ns. The comparison uses
      // whole nanoseconds, while the text shows microseconds.
      const long double ns = static_cast<long double>(it->second) * 1e9L / hz;
      const uint64_t rounded = static_cast<uint64_t>(std::llround(ns));
      judge(rounded, 0);
      result.found = fmt::format("{:.3f} µs", static_cast<double>(ns / 1000.0L));
      break;
    }
    case ExpectSubject::Halt: {
      const std::optional<uint8_t> code = board_.haltCode();
      judge(code ? std::optional<uint64_t>(*code) : std::nullopt, 2);
      if (!code) result.found = "no halt";
      break;
    }
  }
  return result;
}

}  // namespace sim
