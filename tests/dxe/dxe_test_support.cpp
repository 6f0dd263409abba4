/*
 * Gives tests two ways to drive the BoardDxe code. A rig creates the board, then the DXE core on
 * it, then loads the module library, and start() runs the entry point on a module stack and keeps
 * the record of that run. For direct calls the copy linked into the test binary is used, and
 * building a DxeBoard resets its globals, since they outlast a single test. The helpers for bus
 * logs unroll repeated accesses before they count or filter.
 */
#include "tests/dxe/dxe_test_support.h"

#include "dxe/board_dxe.h"
#include "dxe/execution_context.h"
#include "dxe/timing.h"
#include "platform/ec/ec.h"
#include "platform/pch/pch_series.h"

namespace dxe_testing {

namespace {
using ImageEntryPoint = efi::EFI_STATUS(EFIAPI*)(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*);
}

sim::BoardConfig QuickBoard() {
  sim::BoardConfig config;
  config.ecLatencyNs = 0;
  return config;
}

namespace {

// The SPI flash access protocol answers for the board's fitted part unless the test brings another.
sim::DxeConfig WithFittedSpiPart(sim::DxeConfig dxe, const sim::Board& board) {
  if (dxe.spiFlashPart == nullptr) dxe.spiFlashPart = board.spiFlash();
  return dxe;
}

}  // namespace

// Members are initialised in declaration order: board_ must exist before the core and the module,
// which both take it, and before WithFittedSpiPart asks it for its flash part.
DxeRig::DxeRig(sim::DxeConfig dxe, const sim::BoardConfig& board)
    : board_(std::make_unique<sim::Board>(board)),
      core_(std::make_unique<sim::DxeCore>(*board_, WithFittedSpiPart(std::move(dxe), *board_))),
      module_(std::make_unique<sim::LoadedModule>(BOARD_MODULE_DIR "/BoardDxe.so", "BoardDxe", *board_)) {}

DxeRig::~DxeRig() {
  module_.reset();  // before the core whose tables it points at
  core_.reset();
}

efi::EFI_STATUS DxeRig::start(efi::EFI_SYSTEM_TABLE* systemTable) {
  const auto entry = module_->entry<ImageEntryPoint>("BoardDxeEntryPoint");
  // Preset to a value other than EFI_SUCCESS, which is 0, so a run that stops before the entry
  // point returns does not look like a success.
  efi::EFI_STATUS status = ~efi::EFI_STATUS{0};
  sim::ModuleStack stack;
  run_ = stack.run([&] {
    status = entry(core_->imageHandle(), systemTable != nullptr ? systemTable : core_->systemTable());
  });
  return status;
}

std::optional<uint64_t> DxeRig::tableValue(const efi::EFI_GUID& guid) const {
  const efi::EFI_SYSTEM_TABLE* table = core_->systemTable();
  for (efi::UINTN i = 0; i < table->NumberOfTableEntries; ++i) {
    if (efi::SameGuid(table->ConfigurationTable[i].VendorGuid, guid)) {
      // Read as a 64-bit number whatever the table is, so the GUID must name one that holds at
      // least 8 bytes.
      return *static_cast<const uint64_t*>(table->ConfigurationTable[i].VendorTable);
    }
  }
  return std::nullopt;
}

uint64_t DxeRig::tscFrequency() const {
  // The mangled name of board_dxe::TscFrequency, looked up in the loaded library; the variable in
  // the test binary is a separate copy.
  return *static_cast<const uint64_t*>(module_->symbol("_ZN9board_dxe12TscFrequencyE"));
}

std::vector<uint8_t> DxeRig::ecWritesTo(uint16_t address) {
  std::vector<uint8_t> values;
  for (const sim::EcRamWrite& w : board_->ec().ramWrites()) {
    if (w.address == address) values.push_back(w.after);
  }
  return values;
}

// Globals not named here keep what an earlier test left in them.
void ResetBoardDxe() {
  using namespace board_dxe;
  imageHandle = nullptr;
  systemTable = nullptr;
  bootServices = nullptr;
  dxeServices = nullptr;
  hobList = nullptr;
  setupImageHandle = nullptr;
  setupSystemTable = nullptr;
  variableArchEvent = nullptr;
  IsRuntimeImage = efi::FALSE;
  pointerConversion = nullptr;
  pointerWatchEvent = nullptr;
  TscFrequency = 0;
  ecSmiGuardActive = 0;
  ecSmiExtraGuard = {};
  pchSeriesCache = PCH_SERIES_UNCLASSIFIED;
}

DxeBoard::DxeBoard(const sim::BoardConfig& config) : AttachedBoard(config, "BoardDxe") { ResetBoardDxe(); }

std::vector<sim::Access> Unrolled(const std::vector<sim::Access>& log) {
  std::vector<sim::Access> result;
  sim::ForEachAccess(log, [&](const sim::Access& access, bool) { result.push_back(access); });
  return result;
}

size_t CountAccesses(const std::vector<sim::Access>& log, sim::AccessKind kind, uint64_t address) {
  size_t n = 0;
  for (const sim::Access& a : Unrolled(log)) n += a.kind == kind && a.address == address;
  return n;
}

std::vector<uint8_t> CmosDataWrites(const std::vector<sim::Access>& log, uint8_t index) {
  constexpr uint8_t kBankSelect = 0x80;
  std::vector<uint8_t> values;
  uint8_t selected = 0;
  for (const sim::Access& a : Unrolled(log)) {
    if (a.kind != sim::AccessKind::IoWrite) continue;
    if (a.address == sim::CmosDevice::kIndexPort) selected = static_cast<uint8_t>(a.value);
    // Bit 7 is ignored on both sides, so index 0x23 also matches a selection of 0xA3. One
    // selection holds for the data writes after it until the index port is written again.
    if (a.address == sim::CmosDevice::kDataPort && (selected | kBankSelect) == (index | kBankSelect)) {
      values.push_back(static_cast<uint8_t>(a.value));
    }
  }
  return values;
}

std::vector<sim::EcRamWrite> EcRamWritesTo(sim::Board& board, uint16_t address) {
  std::vector<sim::EcRamWrite> writes;
  for (const sim::EcRamWrite& w : board.ec().ramWrites()) {
    if (w.address == address) writes.push_back(w);
  }
  return writes;
}

}  // namespace dxe_testing
