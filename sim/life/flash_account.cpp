#include "sim/life/flash_account.h"

#include <fmt/format.h>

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
  return static_cast<uint32_t>(std::stoul(call.detail.substr(kPrefix.size()), nullptr, 16));
}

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
  return fmt::format("kind {}", kind);
}

// What a parallel probe did in the flash window: the command writes and the identifier read.
std::string ParallelProbe(std::span<const Access> accesses, uint64_t from, uint64_t to) {
  std::string writes;
  std::string read;
  ForEachAccess(accesses, [&](const Access& a, bool) {
    if (a.time < from || a.time >= to || a.address < FlashWindow::kBase || a.address > FlashWindow::kLast) return;
    if (a.kind == AccessKind::MemWrite) {
      writes += fmt::format("{}0x{:02X} → 0x{:08X}", writes.empty() ? "" : ", ", a.value, a.address);
    } else if (a.kind == AccessKind::MemRead && read.empty()) {
      read = fmt::format("identifier word 0x{:04X} read at 0x{:08X}", a.value, a.address);
    }
  });
  if (writes.empty() && read.empty()) return "no access (addresses outside the flash window)";
  return fmt::format("{}; {}", writes.empty() ? "no command written" : "wrote " + writes,
                     read.empty() ? "nothing read" : read);
}

// What an SPI probe asked of the flash protocol.
std::string SpiProbe(std::span<const DxeServiceCall> calls) {
  std::string probe;
  for (const DxeServiceCall& call : calls) {
    if (!call.service.starts_with("SpiFlash.")) continue;
    const std::string what = call.service == "SpiFlash.ReadJedecId" ? "JEDEC identifier" : "SFDP";
    probe += fmt::format("{}{} ({})", probe.empty() ? "" : "; ", what, call.detail);
  }
  return probe;
}

}  // namespace

std::vector<PlacedEvent> FlashAccount(const FlashAccountInput& in) {
  std::vector<PlacedEvent> placed;
  const DxeFlashView& view = in.view;
  const std::span<const DxeServiceCall> calls = in.calls;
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
    if (call.byCore) continue;
    const bool lookup = call.service.starts_with("TokenPcd.") || call.service.starts_with("Pcd.") ||
                        (call.service == "LocateProtocol" && call.detail.find("PCD") != std::string::npos);
    if (lookup) walkStart = std::min(walkStart, i);
    // A candidate's header is sized, then fetched.
    if (const auto token = HeaderToken(call)) candidates.push_back({i > 0 ? i - 1 : i, *token});
    if (call.service == "TokenPcd.Set32") stored = i;
    if (call.service == "Pcd.GetNextToken" && call.detail.starts_with("part header") &&
        call.detail.ends_with("no such token space")) {
      noPartTable = i;
    }
  }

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
    const size_t next = i + 1 < candidates.size() ? candidates[i + 1].first : stored.value_or(calls.size());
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
        if (kind == 3) {
          e.probe = SpiProbe(calls.subspan(c.first, next - c.first));
          if (e.probe.empty()) e.probe = view.protocolFound ? "nothing asked" : "no SPI flash protocol to ask";
        } else {
          e.probe = ParallelProbe(in.accesses, timeOf(c.first), timeOf(next));
        }
        e.result = i + 1 == candidates.size() && view.identified ? "match" : "no match";
      }
    }
    placed.push_back({c.first, {timeOf(c.first), kModule, e}});
  }

  if (stored) {
    const uint32_t token = in.pcd.value32(kIdentifiedFlashPartToken).value_or(0);
    FlashIdentifiedEvent e{view.identified.has_value(), token, PartName(in.table, token), in.rememberedBefore,
                           0, 0, 0xFF, 0, 0};
    if (view.identified && view.device) {
      e.kind = view.device->kind;
      e.partId = view.device->partId;
      e.sizeCode = view.device->sizeCode;
      e.blockSize = uint32_t{view.device->blockSize256} << 8;
      e.blockCount = view.device->blockCount;
    }
    placed.push_back({*stored + 1, {timeOf(*stored), kModule, e}});
  } else if (noPartTable) {
    FlashIdentifiedEvent e{false, 0, {}, 0, 0, 0, 0xFF, 0, 0};
    e.partTable = false;
    placed.push_back({*noPartTable + 1, {timeOf(*noPartTable), kModule, e}});
  }
  return placed;
}

}  // namespace sim
