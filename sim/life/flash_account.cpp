/*
 * Turns the records of one BoardDxe entry into an account of its flash part walk. FlashAccount
 * scans the service calls once for the first database lookup, the header fetches and the store of
 * the token, then cuts the records into one slice per candidate. An SPI candidate is explained
 * from the calls in its slice, a parallel one from the flash window accesses made in the slice's
 * time. The reasons for a failed probe are worked out here from the part's answers and the
 * database entries; the module does not report them. Each event carries a record index, by which
 * Life later places it among the service calls.
 */
#include "sim/life/flash_account.h"

#include <fmt/format.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/efi/efi_guids.h"
#include "sim/devices/flash_window.h"

namespace sim {

namespace {

constexpr const char* kModule = "BoardDxe";

// The token of a Pcd.GetPtr record on the part header space ("part header 0x100 -> ..."), if it is one.
std::optional<uint32_t> HeaderToken(const DxeServiceCall& call) {
  constexpr std::string_view kPrefix = "part header 0x";
  if (call.service != "Pcd.GetPtr" || !call.detail.starts_with(kPrefix)) return std::nullopt;
  // Parsing stops at the first character that is no hex digit, so "part header 0x100 -> ..." gives
  // 0x100. std::stoul throws when no digit follows the prefix.
  return static_cast<uint32_t>(std::stoul(call.detail.substr(kPrefix.size()), nullptr, 16));
}

// The first entry with the token gives the name; a token the table does not list gives an empty
// one.
std::string PartName(const std::vector<FlashPartEntry>& table, uint32_t token) {
  for (const FlashPartEntry& part : table) {
    if (part.token == token) return part.name;
  }
  return {};
}

std::string KindName(uint8_t kind) {
  switch (kind) {
    case 0: return "parallel, three-cycle identifier entry";
    case 1: return "parallel, one-cycle identifier entry";
    case 2: return "parallel, never probed";
    case 3: return "SPI";
  }
  // Reached for kinds above 3 as well, because FlashAccount names the kind before it rejects it.
  return fmt::format("kind {}", kind);
}

// What a parallel probe did in the flash window: the command writes and the identifier read.
std::string ParallelProbe(std::span<const Access> accesses, uint64_t from, uint64_t to) {
  std::string writes;
  std::string read;
  ForEachAccess(accesses, [&](const Access& a, bool) {
    // The time range includes its start and excludes its end, so an access at the moment of the
    // next candidate's first record counts for that candidate.
    if (a.time < from || a.time >= to || a.address < FlashWindow::kBase || a.address > FlashWindow::kLast) return;
    if (a.kind == AccessKind::MemWrite) {
      // The writes are collected in order, as they form the command sequence; of the reads only
      // the first is kept.
      writes += fmt::format("{}0x{:02X} → 0x{:08X}", writes.empty() ? "" : ", ", a.value, a.address);
    } else if (a.kind == AccessKind::MemRead && read.empty()) {
      read = fmt::format("identifier word 0x{:04X} read at 0x{:08X}", a.value, a.address);
    }
  });
  // FlashAccount looks for the opening words "no access" in this text to choose the reason, so a
  // new wording has to be made in both places.
  if (writes.empty() && read.empty()) return "no access (addresses outside the flash window)";
  return fmt::format("{}; {}", writes.empty() ? "no command written" : "wrote " + writes,
                     read.empty() ? "nothing read" : read);
}

// What an SPI probe asked of the flash protocol.
std::string SpiProbe(std::span<const DxeServiceCall> calls) {
  std::string probe;
  for (const DxeServiceCall& call : calls) {
    // An empty result means that the slice holds no call to the flash protocol; the caller then
    // puts its own words in place.
    if (!call.service.starts_with("SpiFlash.")) continue;
    const std::string what = call.service == "SpiFlash.ReadJedecId" ? "JEDEC identifier" : "SFDP";
    probe += fmt::format("{}{} ({})", probe.empty() ? "" : "; ", what, call.detail);
  }
  return probe;
}

// An SPI header with this part id sends SpiVerdict down the SFDP path; with another id the JEDEC
// identifier decides.
constexpr uint32_t kGenericPartId = 0x12345678;
constexpr const char* kUnsupported = "EFI_UNSUPPORTED";

// Widening each byte to 32 bits before the shift keeps the top byte out of the sign bit of an int.
// The bytes 53 46 44 50 give 0x50444653. The caller must make sure that four bytes are there.
uint32_t Le32(const uint8_t* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// With a count of 0 the pointer is not touched, so the data() of an empty vector may be passed.
std::string HexBytes(const uint8_t* bytes, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) text += fmt::format("{}{:02X}", i == 0 ? "" : " ", bytes[i]);
  return text.empty() ? "none" : text;
}

// The order of the calls is kept, because SpiVerdict takes the first read as the SFDP header and
// the second as the basic table.
std::vector<SpiReadView> SpiReads(std::span<const DxeServiceCall> calls) {
  std::vector<SpiReadView> reads;
  for (const DxeServiceCall& call : calls) {
    if (call.service != "SpiFlash.ReadSfdp" && call.service != "SpiFlash.ReadJedecId") continue;
    const bool sfdp = call.service == "SpiFlash.ReadSfdp";
    SpiReadView read{sfdp ? "SFDP" : "JEDEC identifier", 0, 0, call.bytes, call.status};
    // "<count> bytes[ at 0x<address>]..."
    read.count = static_cast<uint32_t>(std::strtoul(call.detail.c_str(), nullptr, 10));
    // The digits begin six characters on, after " at 0x": "16 bytes at 0x30" gives count 16 and
    // address 0x30. Without an address, and for the JEDEC identifier, the address stays 0.
    if (const size_t at = call.detail.find(" at 0x"); sfdp && at != std::string::npos) {
      read.address = static_cast<uint32_t>(std::strtoul(call.detail.c_str() + at + 6, nullptr, 16));
    }
    reads.push_back(std::move(read));
  }
  return reads;
}

struct Verdict {
  std::string status;
  std::string reason;
};

// An empty result means the read succeeded. On the SFDP path a failed read's own status is
// reported; on the identifier path only the reason is used, under EFI_UNSUPPORTED.
std::optional<Verdict> ReadFailed(const SpiReadView& read) {
  if (read.status == 0) return std::nullopt;
  return Verdict{EfiStatusName(read.status), read.command + " read failed"};
}

// Whether the record can hold a part of this size in blocks of this size.
std::optional<Verdict> Geometry(uint64_t deviceSize, uint32_t eraseBlockSize) {
  // Has to come before the division. Both callers pass sizes computed in 32 bits, so the cast
  // below loses nothing.
  if (eraseBlockSize == 0) return Verdict{kUnsupported, "erase block size 0"};
  const uint32_t blocks = static_cast<uint32_t>(deviceSize) / eraseBlockSize;
  if (blocks == 0) {
    return Verdict{kUnsupported, fmt::format("block count 0: {} bytes are less than one erase block of {}",
                                             deviceSize, eraseBlockSize)};
  }
  // The block count must fit 16 bits. With 4 KiB blocks, 256 MiB makes 65,536 blocks and is just
  // too large, while 2,048 bytes make 0 blocks and fail above.
  if (blocks > 0xFFFF) {
    return Verdict{kUnsupported, fmt::format("block count {} does not fit 16 bits ({} bytes in blocks of {})",
                                             blocks, deviceSize, eraseBlockSize)};
  }
  return std::nullopt;
}

// Why an SPI candidate's probe failed, from what the part answered (the
// JEDEC identifier, or the SFDP header and basic table as JESD216 lays them
// out) and the candidate's own entries.
Verdict SpiVerdict(const std::vector<uint8_t>& header, const std::vector<uint8_t>* parameters,
                   const std::vector<SpiReadView>& reads, bool protocolFound) {
  if (!protocolFound) return {"EFI_NOT_READY", "no SPI flash protocol"};
  // Reads 0 past the end of the parameter entry, or when there is none, so a short entry needs no
  // checks of its own.
  const auto at = [&](size_t i) -> uint8_t { return parameters != nullptr && i < parameters->size() ? (*parameters)[i] : 0; };
  // A header of fewer than 8 bytes gives part id 0, which takes the identifier path.
  const uint32_t partId = header.size() >= 8 ? Le32(&header[4]) : 0;
  if (partId != kGenericPartId) {
    const unsigned idLength = at(20) & 7;
    // Three bits can say up to 7, but the expected identifier below has room for 4 bytes, so this
    // check also keeps HexBytes within the array.
    if (idLength > 4) return {kUnsupported, fmt::format("identifier length {} is more than 4 bytes", idLength)};
    if (reads.empty()) return {kUnsupported, "identifier not read"};
    if (auto failed = ReadFailed(reads.front())) return {kUnsupported, failed->reason};
    uint8_t expected[4];
    // The identifier is compared from its lowest byte: part id 0x00030201 with length 3 is shown
    // as "01 02 03".
    for (unsigned i = 0; i < 4; ++i) expected[i] = static_cast<uint8_t>(partId >> (8 * i));
    // The bytes are not compared here: the caller asks for a verdict when the candidate did not
    // match, and after a successful read a mismatch is the cause left.
    return {kUnsupported, fmt::format("identifier mismatch: read {}, the entry has {}",
                                      HexBytes(reads.front().bytes.data(), reads.front().bytes.size()),
                                      HexBytes(expected, idLength))};
  }
  // The generic entry: the SFDP header, then the basic table.
  const uint16_t blockSize256 = header.size() >= 14 ? static_cast<uint16_t>(header[12] | header[13] << 8) : 0;
  const uint16_t blockCount = header.size() >= 16 ? static_cast<uint16_t>(header[14] | header[15] << 8) : 0;
  // The header gives the block size in units of 256 bytes: 16 units times 2,048 blocks, shifted
  // left by 8, are 8,388,608 bytes.
  const uint32_t entrySize = (uint32_t{blockSize256} * blockCount) << 8;
  const uint32_t entryEraseBlock = uint32_t{at(32)} | uint32_t{at(33)} << 8 | uint32_t{at(34)} << 16 |
                                   uint32_t{at(35)} << 24;
  if (reads.empty()) return {kUnsupported, "SFDP not read"};
  if (auto failed = ReadFailed(reads[0])) return *failed;
  const std::vector<uint8_t>& head = reads[0].bytes;
  // The length test has to stay first, as the signature and byte 11 are read only after it. Byte
  // 11 is the basic table's length in 32-bit words; two are needed because the density is the
  // second.
  if (head.size() < 16 || Le32(head.data()) != 0x50444653 || head[11] < 2) {
    // No usable table: the entry's own geometry stands.
    const std::string why = head.size() >= 4 && Le32(head.data()) == 0x50444653 ? "basic table shorter than 2 words"
                                                                               : "no SFDP signature";
    // Without a usable table the entry's own geometry can be a second reason for the refusal, so
    // both are told together.
    if (auto bad = Geometry(entrySize, entryEraseBlock)) return {bad->status, why + "; the entry's " + bad->reason};
    return {kUnsupported, why};
  }
  if (reads.size() < 2) return {kUnsupported, "basic table not read"};
  if (auto failed = ReadFailed(reads[1])) return *failed;
  const std::vector<uint8_t>& table = reads[1].bytes;
  if (table.size() < 8) return {kUnsupported, "basic table cut short"};
  if ((table[0] & 3) != 1) {
    return {kUnsupported, fmt::format("no 4 KiB erase (basic table bits 1:0 = {})", table[0] & 3)};
  }
  if (table[1] == 0xFF) return {kUnsupported, "erase instruction 0xFF"};
  const uint32_t density = Le32(&table[4]);
  // With bit 31 set the low bits are an exponent and not a count. Testing this first also keeps
  // density + 1 below from wrapping.
  if (density & 0x80000000u) {
    return {kUnsupported, fmt::format("density bit 31 set: 2^{} bits, more than the record describes",
                                      density & 0x7FFFFFFF)};
  }
  // The density is the number of bits less one: 0x07FFFFFF means 0x08000000 bits, or 16 MiB, which
  // makes 4,096 blocks of 4 KiB.
  if (auto bad = Geometry((density + 1) >> 3, 0x1000)) return *bad;
  return {kUnsupported, "the part's answers fit; the probe refused it nonetheless"};
}

}  // namespace

std::vector<PlacedEvent> FlashAccount(const FlashAccountInput& in) {
  std::vector<PlacedEvent> placed;
  const DxeFlashView& view = in.view;
  const std::span<const DxeServiceCall> calls = in.calls;
  // An index past the last record stands for the end of the entry point, so a slice with nothing
  // after it still has an end time.
  const auto timeOf = [&](size_t index) { return index < calls.size() ? calls[index].time : in.end; };

  // Where the walk starts (its first database lookup), each candidate's
  // first record, and the store of the token at the end.
  size_t walkStart = calls.size();
  struct Candidate {
    size_t first;  // its header size lookup
    uint32_t token;
  };
  std::vector<Candidate> candidates;
  std::optional<size_t> stored;
  std::optional<size_t> noPartTable;  // the header space unknown to the database
  for (size_t i = 0; i < calls.size(); ++i) {
    const DxeServiceCall& call = calls[i];
    // Calls the core made itself are no part of the module's walk.
    if (call.byCore) continue;
    const bool lookup = call.service.starts_with("TokenPcd.") || call.service.starts_with("Pcd.") ||
                        (call.service == "LocateProtocol" && call.detail.find("PCD") != std::string::npos);
    if (lookup) walkStart = std::min(walkStart, i);
    // A candidate's header is sized, then fetched.
    if (const auto token = HeaderToken(call)) candidates.push_back({i > 0 ? i - 1 : i, *token});
    // A later store replaces an earlier one, so the walk is taken to end at the module's last
    // TokenPcd.Set32.
    if (call.service == "TokenPcd.Set32") stored = i;
    if (call.service == "Pcd.GetNextToken" && call.detail.starts_with("part header") &&
        call.detail.ends_with("no such token space")) {
      noPartTable = i;
    }
  }

  // Goes before the first lookup, or after the last record when there was none. A componentCount
  // of 1 is passed on as 2 and any other value as 1.
  placed.push_back({walkStart, {timeOf(walkStart), kModule,
                                FlashLayerEvent{view.spiBar, view.componentCount == 1 ? 2u : 1u, in.spiFlashSize,
                                                view.windowOffset, view.regions, view.protocolFound,
                                                view.exitEventCreated}}});

  // A remembered part the table no longer lists is never loaded: the walk
  // goes straight to its fallback.
  const uint32_t remembered = in.rememberedBefore;
  if (remembered != 0 && stored && in.pcd.entry(efi::FLASH_PART_HEADER_SPACE_GUID, remembered) == nullptr) {
    const size_t at = candidates.empty() ? *stored : candidates.front().first;
    placed.push_back({at, {timeOf(at), kModule,
                           FlashCandidateEvent{remembered, PartName(in.table, remembered), "no header entry", "",
                                               "not loaded: the part table does not list it"}}});
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    // A slice ends where the next candidate begins, at the store, or at the end of the records.
    // Candidates starting at 4 and 9 with the store at 14 get records 4 to 8 and 9 to 13.
    const size_t next = i + 1 < candidates.size() ? candidates[i + 1].first : stored.value_or(calls.size());
    // This wording stands when the header entry is missing or empty; the branches below replace
    // it.
    FlashCandidateEvent e{c.token, PartName(in.table, c.token), "no header entry", "", "not loaded"};
    const std::vector<uint8_t>* header = in.pcd.entry(efi::FLASH_PART_HEADER_SPACE_GUID, c.token);
    if (header != nullptr && !header->empty()) {
      const uint8_t kind = (*header)[0];
      e.kind = KindName(kind);
      if (kind > 3) {
        e.result = "rejected: no such kind";
      } else if (in.pcd.entry(efi::FLASH_PART_PARAMETER_SPACE_GUID, c.token) == nullptr) {
        e.result = "not loaded: no parameter entry";
      } else if (kind == 2) {
        e.result = "never probed";
      } else {
        // A match ends the walk, so only the last candidate can be the matching one, and only if
        // the module holds an identified part.
        const bool matched = i + 1 == candidates.size() && view.identified;
        if (kind == 3) {
          const auto own = calls.subspan(c.first, next - c.first);
          e.probe = SpiProbe(own);
          if (e.probe.empty()) e.probe = view.protocolFound ? "nothing asked" : "no SPI flash protocol to ask";
          e.reads = SpiReads(own);
          if (!matched) {
            const Verdict v = SpiVerdict(*header, in.pcd.entry(efi::FLASH_PART_PARAMETER_SPACE_GUID, c.token),
                                         e.reads, view.protocolFound);
            e.status = v.status;
            e.reason = v.reason;
          }
        } else {
          e.probe = ParallelProbe(in.accesses, timeOf(c.first), timeOf(next));
          if (!matched) {
            e.status = kUnsupported;
            e.reason = e.probe.starts_with("no access") ? "addresses outside the flash window" : "identifier mismatch";
          }
        }
        e.result = matched ? "match" : "no match";
      }
    }
    // After the calls that decided it.
    placed.push_back({next, {timeOf(next > c.first ? next - 1 : c.first), kModule, e}});
  }

  // The closing event depends on what the records show: a stored token, or a database without the
  // part header space. With neither there is no closing event.
  if (stored) {
    const uint32_t token = in.pcd.value32(kIdentifiedFlashPartToken).value_or(0);
    // These are the values for a walk that found no part; they are replaced below only if the
    // module has both an identified part and its device record.
    FlashIdentifiedEvent e{view.identified.has_value(), token, PartName(in.table, token), in.rememberedBefore,
                           0, 0, 0xFF, 0, 0};
    if (view.identified && view.device) {
      e.kind = view.device->kind;
      e.partId = view.device->partId;
      e.sizeCode = view.device->sizeCode;
      e.blockSize = uint32_t{view.device->blockSize256} << 8;
      e.blockCount = view.device->blockCount;
      if (view.device->kind == 3 && view.spiParameters) {
        const board_dxe::SpiFlashParameters& p = *view.spiParameters;
        // The shift binds tighter than the mask, so the identifier length is moved down first and
        // then cut to its bits.
        e.spi = SpiParametersView{p.deviceSize, p.eraseBlockSize, p.commandBytes[board_dxe::SPI_COMMAND_ERASE_4K],
                                  p.flags, static_cast<uint8_t>(p.flags >> board_dxe::SPI_FLAG_ID_LENGTH_SHIFT &
                                                                board_dxe::SPI_FLAG_ID_LENGTH_MASK)};
      }
    }
    // The index puts the event right after the record of the store, while its time remains that of
    // the store.
    placed.push_back({*stored + 1, {timeOf(*stored), kModule, e}});
  } else if (noPartTable) {
    FlashIdentifiedEvent e{false, 0, {}, 0, 0, 0, 0xFF, 0, 0};
    e.partTable = false;
    placed.push_back({*noPartTable + 1, {timeOf(*noPartTable), kModule, e}});
  }
  return placed;
}

}  // namespace sim
