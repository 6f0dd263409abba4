// A pad-70 SMI that falls anywhere in BoardDxe's CMOS accesses while it
// detects the touchpad: the real BoardSmm's handler reads CMOS too, and the
// vendor field's read-modify-write must come out as without the SMI.
#include <gtest/gtest.h>

#include <array>

#include "dxe/touchpad.h"
#include "sim/cores/smm_core.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using ImageEntryPoint = efi::EFI_STATUS(EFIAPI*)(efi::EFI_HANDLE, efi::EFI_SYSTEM_TABLE*);

constexpr uint64_t kArea = 0x00100000;  // the shared area, in RAM below SMRAM
constexpr uint64_t kTelemetryField = kArea + 69;
constexpr uint16_t kTelemetry = 0x1234;
constexpr uint8_t kVendorByte = 0xF3;
constexpr uint8_t kVendorByteBefore = 0xF9;  // field 0, every other bit set
constexpr uint64_t kPad70 = 70;

// The default board with BoardSmm started in SMRAM, its pad-70 handler
// registered, and this binary's BoardDxe code attached.
class SmmBoard {
 public:
  SmmBoard() : board_(dxe_testing::QuickBoard()) {
    board_->bus().map(sim::Space::Memory, kArea, kArea + 0xFFF, area_, "shared area");
    for (uint8_t i = 0; i < 4; ++i) board_->cmos().setByte(0xE0 + i, static_cast<uint8_t>(kArea >> (8 * i)));
    board_->cmos().setByte(0xF6, 0x86);
    board_->cmos().setByte(kVendorByte, kVendorByteBefore);
    board_->ec().setRam(0x0830, static_cast<uint8_t>(kTelemetry));
    board_->ec().setRam(0x0831, static_cast<uint8_t>(kTelemetry >> 8));
    smm_ = std::make_unique<sim::SmmCore>(*board_, sim::SmmConfig{});
    module_ = std::make_unique<sim::LoadedModule>(BOARD_MODULE_DIR "/BoardSmm.so", "BoardSmm", *board_);
    const auto entry = module_->entry<ImageEntryPoint>("BoardSmmModuleEntry");
    efi::EFI_STATUS status = ~efi::EFI_STATUS{0};
    sim::ModuleStack stack;
    bool completed = false;
    smm_->runInSmm([&] { completed = stack.run([&] { status = entry(smm_->imageHandle(), smm_->systemTable()); }).completed; });
    started_ = completed && status == efi::EFI_SUCCESS && smm_->registrationsWith("gpi") > 0;
    smisAtStart_ = smm_->smis().size();
  }
  ~SmmBoard() {
    module_.reset();  // before the core whose tables it points at
    smm_.reset();
  }

  bool started() const { return started_; }
  sim::Board& board() { return *board_; }
  sim::SmmCore& smm() { return *smm_; }
  size_t smisAtStart() const { return smisAtStart_; }

  void raisePad70() {
    const auto pad = smm_->padOfGpi(kPad70);
    ASSERT_TRUE(pad.has_value());
    smm_->raisePadEvent(*pad);
  }
  uint16_t telemetry() { return static_cast<uint16_t>(board_->bus().peek(sim::Space::Memory, 2, kTelemetryField)); }
  std::array<uint8_t, 128> cmos() {
    std::array<uint8_t, 128> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = board_->cmos().byte(static_cast<uint8_t>(0x80 + i));
    return bytes;
  }

 private:
  sim::RamDevice area_;  // outlives the board that maps it
  dxe_testing::DxeBoard board_;
  std::unique_ptr<sim::SmmCore> smm_;
  std::unique_ptr<sim::LoadedModule> module_;
  bool started_ = false;
  size_t smisAtStart_ = 0;
};

bool IsCmosPort(uint64_t port) { return port == 0x72 || port == 0x73 || port == 0xED; }

TEST(InterruptedCmos, APad70SmiAfterAnyOfDetectionsCmosAccessesChangesNoCmosByte) {
  // The run without SMI: what CMOS ends as, and where BoardDxe's CMOS accesses sit in the log.
  std::array<uint8_t, 128> expected{};
  std::vector<size_t> cmosAccesses;
  {
    SmmBoard reference;
    ASSERT_TRUE(reference.started());
    const size_t mark = reference.board().log().size();
    board_dxe::DetectTouchpad();
    expected = reference.cmos();
    const sim::ModuleId dxe = reference.board().log().moduleId("BoardDxe");
    const auto& log = reference.board().log().entries();
    for (size_t k = mark; k < log.size(); ++k) {
      if (log[k].module == dxe && log[k].isIo() && IsCmosPort(log[k].address)) cmosAccesses.push_back(k);
    }
    EXPECT_EQ(reference.telemetry(), 0u);
    EXPECT_EQ(reference.smm().smis().size(), reference.smisAtStart());
  }
  // On the default board: one field read, then two read-modify-writes (0, then vendor 2).
  ASSERT_EQ(cmosAccesses.size(), 5u + 10u + 10u);
  EXPECT_EQ(expected[kVendorByte - 0x80], kVendorByteBefore | 2 << 1);

  for (const size_t k : cmosAccesses) {
    SmmBoard run;
    ASSERT_TRUE(run.started());
    run.smm().raiseAt({k + 1, std::nullopt}, [&] { run.raisePad70(); });
    board_dxe::DetectTouchpad();

    EXPECT_EQ(run.smm().pendingTriggers(), 0u) << "after access " << k;
    ASSERT_EQ(run.smm().smis().size(), run.smisAtStart() + 1) << "after access " << k;
    EXPECT_EQ(run.telemetry(), kTelemetry) << "after access " << k;
    const auto cmos = run.cmos();
    for (size_t i = 0; i < cmos.size(); ++i) {
      EXPECT_EQ(+cmos[i], +expected[i]) << "CMOS 0x" << std::hex << 0x80 + i << " after access " << std::dec << k;
    }
  }
}

}  // namespace
