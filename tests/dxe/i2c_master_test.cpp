// The I2C master: where each controller's register window is found, the
// argument and presence checks, the exact programming order, the transfer
// loop's passes, aborts, and each of the three timeouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "dxe/i2c_master.h"
#include "sim/devices/register_bytes.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using namespace expect;
using board_dxe::GetControllerBase;
using board_dxe::I2cWriteRead;
using dxe_testing::DxeBoard;
using dxe_testing::kTouchpadSetupCommand;
using sim::AccessKind;
using sim::CpuOp;

constexpr uint64_t kWindow = 0xFE022000;  // controller 1's BAR on the default board
constexpr uint64_t kTimeout = 1'600'000'000;
static_assert(board_dxe::I2C_TIMEOUT_TICKS == kTimeout);

constexpr uint8_t kFittedPad = 0x15;    // vendor 0x04F3, HID descriptor at register 0x0001
constexpr uint8_t kMissingPad = 0x2C;   // footprint not fitted on the default board
constexpr uint8_t kUnfilled = 0xA5;     // what a buffer holds before the call

// Register offsets, written out here so that a wrong one in the module shows.
constexpr uint32_t kControl = 0x00, kTarget = 0x04, kData = 0x10, kSclHigh = 0x14, kSclLow = 0x18, kRawStatus = 0x34,
                   kClearAll = 0x40, kClearAbort = 0x54, kEnable = 0x6C, kStatus = 0x70, kSdaHold = 0x7C,
                   kEnableStatus = 0x9C;

uint64_t Ecam(uint8_t device, uint8_t function, uint16_t offset = 0) {
  return 0xE0000000 + (uint64_t{device} << 15) + (uint64_t{function} << 12) + offset;
}

bool IsTscRead(const sim::Access& a) {
  return a.kind == AccessKind::Cpu && a.address == static_cast<uint64_t>(CpuOp::ReadTsc);
}
bool IsRead(const sim::Access& a, uint64_t address) {
  return a.kind == AccessKind::MemRead && a.width == 4 && a.address == address;
}
bool IsWrite(const sim::Access& a, uint64_t address) {
  return a.kind == AccessKind::MemWrite && a.width == 4 && a.address == address;
}

// --- GetControllerBase ---------------------------------------------------------

struct ControllerRow {
  int32_t index;
  uint8_t device;
  uint8_t function;
};
constexpr ControllerRow kRows[] = {
    {0, 21, 0}, {1, 21, 1}, {2, 21, 2}, {3, 21, 3}, {4, 25, 2},  {5, 25, 1},
    {6, 30, 2}, {7, 30, 3}, {8, 30, 0}, {9, 30, 1}, {10, 25, 0},
};

// A board without the I2C controller's own function, so that each test puts
// exactly one Intel function where it wants one.
sim::BoardConfig WithoutController() {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.absent.insert(sim::DeviceKind::I2c);
  return config;
}

TEST(GetControllerBase, EachIndexReadsItsOwnFunctionAndTakesTheWindowFromIt) {
  for (const ControllerRow& row : kRows) {
    DxeBoard board(WithoutController());
    sim::PciConfigSpace::Config& config = board->pci().addFunction(0, row.device, row.function, 0x8086, 0x9D60);
    // BAR0 and BAR4 64-bit memory BARs with their flag bits set (BAR4's upper
    // half 0), and the dword between them, which window 1 must not use.
    const uint32_t bar0 = 0xFE100000 + static_cast<uint32_t>(row.index) * 0x3000;
    const uint32_t bar4 = 0xD0000000 + static_cast<uint32_t>(row.index) * 0x10000;
    sim::StoreLittleEndian(&config[0x10], 4, bar0 | 0x004);
    sim::StoreLittleEndian(&config[0x18], 4, 0xCAFE0ABC);
    sim::StoreLittleEndian(&config[0x20], 4, bar4 | 0xABC);
    const uint64_t ecam = Ecam(row.device, row.function);
    const uint32_t id = 0x9D608086;

    const struct {
      uint8_t window;
      uint64_t expected;
      std::vector<Step> accesses;
    } windows[] = {
        {0, bar0, {MemRead32(ecam, id), MemRead32(ecam + 0x10), MemRead32(ecam + 0x14, 0)}},
        {1, ecam, {MemRead32(ecam, id)}},
        {2, bar4, {MemRead32(ecam, id), MemRead32(ecam + 0x20), MemRead32(ecam + 0x24, 0)}},
    };
    for (const auto& w : windows) {
      const size_t mark = board.mark();
      EXPECT_EQ(GetControllerBase(row.index, w.window), w.expected) << "index " << row.index << " window " << +w.window;
      EXPECT_TRUE(Matches(board.all(mark), w.accesses)) << "index " << row.index << " window " << +w.window;
    }
  }
}

// The BAR's type bits decide whether its upper half is read: a 64-bit
// memory BAR is used whole, above 4 GiB too; a 32-bit one (or one whose
// bits say I/O) gives its low half alone, and the dword after it is left.
TEST(GetControllerBase, A64BitBarIsReadWholeAndOnlyIt) {
  struct Case {
    const char* name;
    uint32_t low;
    uint32_t high;  // the dword at 0x14
    uint64_t expected;
    bool readsHigh;
  };
  const Case cases[] = {
      {"64-bit above 4 GiB", 0x00010004, 0x1, 0x1'0001'0000, true},
      {"64-bit prefetchable, far up", 0xFE10000C, 0x7F, 0x7F'FE10'0000, true},
      {"64-bit at exactly 4 GiB", 0x00000004, 0x1, 0x1'0000'0000, true},
      {"64-bit below 4 GiB", 0xFE022004, 0x0, 0xFE022000, true},
      {"32-bit memory", 0xFE022000, 0x1, 0xFE022000, false},
      {"32-bit prefetchable", 0xFE022008, 0x1, 0xFE022000, false},
      {"I/O bits that look 64-bit", 0x0000E005, 0x1, 0xE000, false},
  };
  for (const Case& c : cases) {
    DxeBoard board(WithoutController());
    sim::PciConfigSpace::Config& config = board->pci().addFunction(0, 21, 1, 0x8086, 0x9D61);
    sim::StoreLittleEndian(&config[0x10], 4, c.low);
    sim::StoreLittleEndian(&config[0x14], 4, c.high);
    const uint64_t ecam = Ecam(21, 1);
    std::vector<Step> accesses = {MemRead32(ecam, 0x9D618086), MemRead32(ecam + 0x10, c.low)};
    if (c.readsHigh) accesses.push_back(MemRead32(ecam + 0x14, c.high));
    EXPECT_EQ(GetControllerBase(1, 0), c.expected) << c.name;
    EXPECT_TRUE(Matches(board.all(), accesses)) << c.name;
  }
}

// The controller's BAR above 4 GiB: the touchpad is found and every store of
// the transfer lands in the register window, none at the BAR's low half.
TEST(GetControllerBase, AControllerAbove4GiBGetsEveryStoreInItsWindow) {
  constexpr uint64_t kHighBar = 0x1'0001'0000;
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.i2c.bar = kHighBar;
  DxeBoard board(config);
  const uint64_t window = GetControllerBase(1, 0);
  EXPECT_EQ(window, kHighBar);
  uint8_t descriptor[30] = {};
  const uint8_t reg[2] = {0x01, 0x00};
  EXPECT_EQ(I2cWriteRead(window, kFittedPad, 2, reg, 30, descriptor, kTimeout), efi::EFI_SUCCESS);
  EXPECT_EQ(descriptor[20] | descriptor[21] << 8, 0x04F3);
  size_t stores = 0;
  for (const sim::Access& a : dxe_testing::Unrolled(board.all())) {
    if (a.kind != AccessKind::MemWrite) continue;
    ++stores;
    EXPECT_TRUE(a.address >= kHighBar && a.address < kHighBar + 0x1000) << sim::FormatAccess(a);
  }
  EXPECT_EQ(stores, 7u + 32u + 1u);  // the programming, the commands, the disable
}

TEST(GetControllerBase, AFunctionThatIsNoIntelDeviceGivesTheFixedFallbackWindow) {
  struct Case {
    const char* name;
    std::optional<uint16_t> vendor;  // none: the function is absent and reads all ones
    uint16_t deviceId;
    int32_t index;
    uint8_t window;
    uint64_t expected;
  };
  const Case cases[] = {
      {"another vendor, window 0", 0x1022, 0x9D61, 1, 0, 0xFE022000},
      {"another vendor, window 1", 0x1022, 0x9D61, 1, 1, 0xFE023000},
      {"another vendor, window 2", 0x1022, 0x9D61, 1, 2, 0xFE023000},
      // Intel's number as the device id: only the vendor half counts.
      {"device id 0x8086", 0x1234, 0x8086, 1, 0, 0xFE022000},
      {"absent, window 0", std::nullopt, 0, 1, 0, 0xFE022000},
      {"absent, window 1", std::nullopt, 0, 1, 1, 0xFE023000},
      {"absent, first controller", std::nullopt, 0, 0, 0, 0xFE020000},
      {"absent, last controller", std::nullopt, 0, 10, 1, 0xFE035000},
  };
  for (const Case& c : cases) {
    DxeBoard board(WithoutController());
    const ControllerRow& row = kRows[c.index];
    if (c.vendor) {
      sim::PciConfigSpace::Config& config = board->pci().addFunction(0, row.device, row.function, *c.vendor, c.deviceId);
      sim::StoreLittleEndian(&config[0x10], 4, 0xFE100004);
    }
    const uint32_t id = c.vendor ? static_cast<uint32_t>(c.deviceId) << 16 | *c.vendor : 0xFFFFFFFF;
    EXPECT_EQ(GetControllerBase(c.index, c.window), c.expected) << c.name;
    EXPECT_TRUE(Matches(board.all(), {MemRead32(Ecam(row.device, row.function), id)})) << c.name;
  }
}

TEST(GetControllerBase, AnIndexOutsideTheTableGivesZeroWithoutAnAccess) {
  DxeBoard board;
  for (const int32_t index : {-1, 11, INT32_MIN, INT32_MAX}) {
    EXPECT_EQ(GetControllerBase(index, 0), 0u) << index;
    EXPECT_EQ(GetControllerBase(index, 1), 0u) << index;
  }
  EXPECT_TRUE(board.all().empty());
}

// --- I2cWriteRead: checks before any register ------------------------------------

TEST(I2cWriteRead, BadArgumentsAndAnUnassignedWindowFailWithoutAnAccess) {
  uint8_t data[4] = {1, 2, 3, 4};
  uint8_t buffer[4] = {};
  struct Case {
    const char* name;
    uint64_t window;
    uint8_t writeCount;
    const uint8_t* writeData;
    uint8_t readCount;
    uint8_t* readBuffer;
    efi::EFI_STATUS expected;
  };
  const Case cases[] = {
      {"write count without data", kWindow, 2, nullptr, 0, nullptr, efi::EFI_INVALID_PARAMETER},
      {"write count without data, with a read", kWindow, 2, nullptr, 4, buffer, efi::EFI_INVALID_PARAMETER},
      {"nothing to transfer", kWindow, 0, data, 0, buffer, efi::EFI_INVALID_PARAMETER},
      {"read count without buffer", kWindow, 0, nullptr, 4, nullptr, efi::EFI_INVALID_PARAMETER},
      {"read count without buffer, with a write", kWindow, 2, data, 4, nullptr, efi::EFI_INVALID_PARAMETER},
      {"window 0", 0, 2, data, 4, buffer, efi::EFI_DEVICE_ERROR},
      {"window 0, write only", 0, 2, data, 0, nullptr, efi::EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    DxeBoard board;
    EXPECT_EQ(I2cWriteRead(c.window, kFittedPad, c.writeCount, c.writeData, c.readCount, c.readBuffer, kTimeout),
              c.expected)
        << c.name;
    EXPECT_TRUE(board.all().empty()) << c.name;
    EXPECT_TRUE(board->i2c().transfers().empty()) << c.name;
  }
}

TEST(I2cWriteRead, AWindowWhereNothingAnswersFailsAfterOneControlRead) {
  constexpr uint64_t kUnused = 0xFE030000;
  DxeBoard board;
  uint8_t buffer[2] = {};
  const uint8_t reg[2] = {0x01, 0x00};
  EXPECT_EQ(I2cWriteRead(kUnused, kFittedPad, 2, reg, 2, buffer, kTimeout), efi::EFI_DEVICE_ERROR);
  EXPECT_TRUE(Matches(board.all(), {MemRead32(kUnused + kControl, 0xFFFFFFFF)}));
}

TEST(I2cWriteRead, AControlRegisterReadingZeroFailsAfterTwoReadsAndWritesNothing) {
  constexpr uint64_t kUnused = 0xFE030000;
  sim::RamDevice ram;  // reads zero; outlives the board's use of it
  DxeBoard board;
  board->bus().map(sim::Space::Memory, kUnused, kUnused + 0xFFF, ram, "zeros");
  uint8_t buffer[2] = {};
  const uint8_t reg[2] = {0x01, 0x00};
  EXPECT_EQ(I2cWriteRead(kUnused, kFittedPad, 2, reg, 2, buffer, kTimeout), efi::EFI_DEVICE_ERROR);
  EXPECT_TRUE(Matches(board.all(), {MemRead32(kUnused + kControl, 0), MemRead32(kUnused + kControl, 0)}));
  EXPECT_TRUE(board->i2c().transfers().empty());
}

// --- I2cWriteRead: the transfer ------------------------------------------------

// One call's accesses, cut where the code changes phase.
struct CallLog {
  std::vector<sim::Access> setup;       // presence reads and programming, to the TSC read that sets the deadline
  std::vector<sim::Access> enableWait;  // enable-status polls and TSC reads, to the poll that finds it set
  std::vector<sim::Access> loop;        // the transfer's passes
  std::vector<sim::Access> disable;     // from the read of the enable register on
};

CallLog Split(const std::vector<sim::Access>& log, uint64_t w) {
  CallLog c;
  const auto deadline = std::find_if(log.begin(), log.end(), IsTscRead);
  if (deadline == log.end()) {
    c.setup = log;
    return c;
  }
  c.setup = {log.begin(), deadline + 1};
  const auto enabled = std::find_if(deadline + 1, log.end(), [&](const sim::Access& a) {
    return IsRead(a, w + kEnableStatus) && (a.value & 1) != 0;
  });
  if (enabled == log.end()) {
    c.enableWait = {deadline + 1, log.end()};
    return c;
  }
  c.enableWait = {deadline + 1, enabled + 1};
  const auto disable =
      std::find_if(enabled + 1, log.end(), [&](const sim::Access& a) { return IsRead(a, w + kEnable); });
  c.loop = {enabled + 1, disable};
  c.disable = {disable, log.end()};
  return c;
}

std::vector<Step> Programming(uint64_t w, uint8_t target) {
  return {
      MemRead32(w + kControl),
      MemRead32(w + kControl),
      MemWrite32(w + kEnable, 0),
      MemRead32(w + kClearAll),
      MemRead32(w + kClearAbort),
      MemWrite32(w + kSdaHold, 0x001C001C),
      MemWrite32(w + kSclHigh, 0x210),
      MemWrite32(w + kSclLow, 0x280),
      MemWrite32(w + kTarget, target),
      MemWrite32(w + kControl, 0x63),  // standard speed: the counts just written time the bus
      MemWrite32(w + kEnable, 1),
      Cpu(CpuOp::ReadTsc),
  };
}

// Enable-status reads alternating with TSC reads; every read but the last
// one (when `endsSet`) finds the enable status clear.
::testing::AssertionResult EnablePolls(const std::vector<sim::Access>& wait, uint64_t w, bool endsSet) {
  if (wait.empty()) return ::testing::AssertionFailure() << "no poll";
  for (size_t i = 0; i < wait.size(); ++i) {
    const sim::Access& a = wait[i];
    const bool last = i + 1 == wait.size();
    if (i % 2 == 1) {
      if (!IsTscRead(a)) return ::testing::AssertionFailure() << "#" << i << ": " << sim::FormatAccess(a);
      continue;
    }
    if (!IsRead(a, w + kEnableStatus) || (a.value & 1) != (last && endsSet ? 1u : 0u)) {
      return ::testing::AssertionFailure() << "#" << i << ": " << sim::FormatAccess(a);
    }
  }
  if (endsSet && wait.size() % 2 == 0) return ::testing::AssertionFailure() << "ends with a TSC read";
  return ::testing::AssertionSuccess();
}

// The disable: the enable register read and written back with bit 0 clear,
// a TSC read for the deadline, then enable-status polls with TSC reads,
// ending on a clear status when `cleared`, or on the TSC read past the
// deadline when the status never clears.
::testing::AssertionResult Disabled(const std::vector<sim::Access>& disable, uint64_t w, bool cleared) {
  if (disable.size() < 4) return ::testing::AssertionFailure() << "no disable";
  const std::vector<sim::Access> head(disable.begin(), disable.begin() + 3);
  if (auto m = Matches(head, {MemRead32(w + kEnable, 1), MemWrite32(w + kEnable, 0), Cpu(CpuOp::ReadTsc)}); !m) {
    return m;
  }
  std::vector<sim::Access> polls(disable.begin() + 3, disable.end());
  for (size_t i = 0; i < polls.size(); ++i) {
    const sim::Access& a = polls[i];
    const bool last = i + 1 == polls.size();
    const bool ok = i % 2 == 1 ? IsTscRead(a)
                               : IsRead(a, w + kEnableStatus) && (a.value & 1) == (last && cleared ? 0u : 1u);
    if (!ok) return ::testing::AssertionFailure() << "poll #" << i << ": " << sim::FormatAccess(a);
  }
  if (cleared != (polls.size() % 2 == 1)) return ::testing::AssertionFailure() << "ends on the wrong access";
  return ::testing::AssertionSuccess();
}

using Pass = std::vector<sim::Access>;

// The loop cut at each read of the raw interrupt status. Checks what holds in
// every pass: it starts with that read, a data/command write comes right after
// a status read that found room in the TX FIFO, a data/command read right
// after one that found a byte in the RX FIFO, and every pass but the last
// ends with the TSC read of the deadline check.
::testing::AssertionResult SplitPasses(const std::vector<sim::Access>& loop, uint64_t w, std::vector<Pass>& passes) {
  passes.clear();
  for (const sim::Access& a : loop) {
    if (IsRead(a, w + kRawStatus)) passes.emplace_back();
    if (passes.empty()) return ::testing::AssertionFailure() << "the loop starts with " << sim::FormatAccess(a);
    passes.back().push_back(a);
  }
  if (passes.empty()) return ::testing::AssertionFailure() << "no pass";
  for (size_t p = 0; p < passes.size(); ++p) {
    const Pass& pass = passes[p];
    for (size_t i = 1; i < pass.size(); ++i) {
      const sim::Access& before = pass[i - 1];
      if (IsWrite(pass[i], w + kData) && !(IsRead(before, w + kStatus) && (before.value & 0x2) != 0)) {
        return ::testing::AssertionFailure() << "pass " << p << ": a data write after " << sim::FormatAccess(before);
      }
      if (IsRead(pass[i], w + kData) && !(IsRead(before, w + kStatus) && (before.value & 0x8) != 0)) {
        return ::testing::AssertionFailure() << "pass " << p << ": a data read after " << sim::FormatAccess(before);
      }
    }
    if (p + 1 < passes.size() && !IsTscRead(pass.back())) {
      return ::testing::AssertionFailure() << "pass " << p << " ends with " << sim::FormatAccess(pass.back());
    }
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint64_t> DataWrites(const std::vector<sim::Access>& loop, uint64_t w) {
  std::vector<uint64_t> values;
  for (const sim::Access& a : loop) {
    if (IsWrite(a, w + kData)) values.push_back(a.value);
  }
  return values;
}

std::vector<uint8_t> DataReads(const std::vector<sim::Access>& loop, uint64_t w) {
  std::vector<uint8_t> values;
  for (const sim::Access& a : loop) {
    if (IsRead(a, w + kData)) values.push_back(static_cast<uint8_t>(a.value));
  }
  return values;
}

TEST(I2cWriteRead, CompleteTransfersProgramTheControllerPushEveryCommandAndDisableIt) {
  const sim::HidDescriptor descriptor = sim::MakeHidDescriptor(0x04F3, 0x3055, 0x0001);
  struct Case {
    const char* name;
    std::vector<uint8_t> write;
    uint8_t readCount;
    std::vector<uint64_t> commands;  // the data/command writes
    std::vector<uint8_t> received;
    std::vector<std::vector<uint8_t>> padMessages;  // what the touchpad recorded
    bool fillsTxFifo;  // more commands than the 64-entry FIFO holds while the bus is slower than the loop
  };
  std::vector<uint64_t> commands19(kTouchpadSetupCommand.begin(), kTouchpadSetupCommand.end());
  commands19.back() |= 0x200;
  std::vector<uint64_t> descriptorRead = {0x01, 0x00};
  descriptorRead.insert(descriptorRead.end(), 29, 0x100);
  descriptorRead.push_back(0x300);
  std::vector<uint8_t> longWrite(200);
  for (size_t i = 0; i < longWrite.size(); ++i) longWrite[i] = static_cast<uint8_t>(i * 7 + 3);
  std::vector<uint64_t> longCommands(longWrite.begin(), longWrite.end());
  longCommands.back() |= 0x200;
  const Case cases[] = {
      {"setup command, write only", kTouchpadSetupCommand, 0, commands19, {}, {kTouchpadSetupCommand}, false},
      {"HID descriptor, write then read", {0x01, 0x00}, 30, descriptorRead,
       std::vector<uint8_t>(descriptor.begin(), descriptor.end()), {{0x01, 0x00}}, false},
      // No register pointer set on this pad yet: its bytes read as zero.
      {"read only", {}, 4, {0x100, 0x100, 0x100, 0x300}, {0, 0, 0, 0}, {}, false},
      {"200 bytes, more than the TX FIFO holds", longWrite, 0, longCommands, {}, {longWrite}, true},
  };
  for (const Case& c : cases) {
    DxeBoard board;
    std::vector<uint8_t> buffer(c.readCount + 8u, kUnfilled);
    const size_t mark = board.mark();
    EXPECT_EQ(I2cWriteRead(kWindow, kFittedPad, static_cast<uint8_t>(c.write.size()), c.write.data(), c.readCount,
                           buffer.data(), kTimeout),
              efi::EFI_SUCCESS)
        << c.name;

    const CallLog call = Split(dxe_testing::Unrolled(board.all(mark)), kWindow);
    EXPECT_TRUE(Matches(call.setup, Programming(kWindow, kFittedPad))) << c.name;
    EXPECT_TRUE(EnablePolls(call.enableWait, kWindow, true)) << c.name;
    std::vector<Pass> passes;
    ASSERT_TRUE(SplitPasses(call.loop, kWindow, passes)) << c.name;
    EXPECT_EQ(DataWrites(call.loop, kWindow), c.commands) << c.name;
    EXPECT_EQ(DataReads(call.loop, kWindow), c.received) << c.name;
    const bool sawFullFifo = std::any_of(call.loop.begin(), call.loop.end(), [](const sim::Access& a) {
      return IsRead(a, kWindow + kStatus) && (a.value & 0x2) == 0;
    });
    EXPECT_EQ(sawFullFifo, c.fillsTxFifo) << c.name;
    // The pass that ends the loop found the bus idle.
    ASSERT_TRUE(IsRead(passes.back().back(), kWindow + kStatus)) << c.name;
    EXPECT_EQ(passes.back().back().value & 1, 0u) << c.name;
    EXPECT_TRUE(Disabled(call.disable, kWindow, true)) << c.name;
    EXPECT_FALSE(board->i2c().enableStatus()) << c.name;

    // Only the bytes read were stored, in order.
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.readCount), c.received) << c.name;
    EXPECT_TRUE(std::all_of(buffer.begin() + c.readCount, buffer.end(), [](uint8_t b) { return b == kUnfilled; }))
        << c.name;
    const auto& transfers = board->i2c().transfers();
    ASSERT_EQ(transfers.size(), 1u) << c.name;
    EXPECT_EQ(transfers[0].address, kFittedPad) << c.name;
    EXPECT_EQ(transfers[0].written, c.write) << c.name;
    EXPECT_EQ(transfers[0].read, c.received) << c.name;
    EXPECT_TRUE(transfers[0].stopped && !transfers[0].aborted) << c.name;
    EXPECT_EQ(board->touchpad(1).writes(), c.padMessages) << c.name;
  }
}

TEST(I2cWriteRead, AnAbortedTransferClearsTheAbortDisablesAndKeepsTheBufferAsItWas) {
  struct Case {
    const char* name;
    uint8_t target;
    sim::TouchpadFitting padAt15;
  };
  const Case cases[] = {
      {"address not acknowledged", kMissingPad, sim::TouchpadFitting::Fitted},
      {"data byte refused", kFittedPad, sim::TouchpadFitting::RefusesData},
  };
  for (const Case& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.touchpads[1].fitting = c.padAt15;
    DxeBoard board(config);
    std::vector<uint8_t> buffer(30, kUnfilled);
    const uint8_t reg[2] = {0x01, 0x00};
    const size_t mark = board.mark();
    EXPECT_EQ(I2cWriteRead(kWindow, c.target, 2, reg, 30, buffer.data(), kTimeout), efi::EFI_DEVICE_ERROR) << c.name;

    const CallLog call = Split(dxe_testing::Unrolled(board.all(mark)), kWindow);
    EXPECT_TRUE(Matches(call.setup, Programming(kWindow, c.target))) << c.name;
    std::vector<Pass> passes;
    ASSERT_TRUE(SplitPasses(call.loop, kWindow, passes)) << c.name;
    // The abort ends the loop in the pass that sees it, before anything else.
    EXPECT_TRUE(Matches(passes.back(), {MemRead32(kWindow + kRawStatus), MemRead32(kWindow + kClearAbort)})) << c.name;
    EXPECT_NE(passes.back().front().value & 0x40, 0u) << c.name;
    for (size_t p = 0; p + 1 < passes.size(); ++p) EXPECT_EQ(passes[p].front().value & 0x40, 0u) << c.name << p;
    EXPECT_TRUE(DataReads(call.loop, kWindow).empty()) << c.name;
    EXPECT_TRUE(Disabled(call.disable, kWindow, true)) << c.name;
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kUnfilled; })) << c.name;
    ASSERT_EQ(board->i2c().transfers().size(), 1u) << c.name;
    EXPECT_TRUE(board->i2c().transfers()[0].aborted) << c.name;
  }
}

// Earlier firmware may leave the interrupt mask anywhere; the abort is seen
// in the raw status all the same, at once, for reads and writes alike.
TEST(I2cWriteRead, AnAbortIsSeenWhateverInterruptMaskEarlierFirmwareLeft) {
  struct Transfer {
    const char* name;
    uint8_t target;
    sim::TouchpadFitting padAt15;
    std::vector<uint8_t> write;
    uint8_t readCount;
  };
  const Transfer transfers[] = {
      {"descriptor read, address unanswered", kMissingPad, sim::TouchpadFitting::Fitted, {0x20, 0x00}, 30},
      {"setup write, address unanswered", kMissingPad, sim::TouchpadFitting::Fitted, kTouchpadSetupCommand, 0},
      {"setup write, data refused", kFittedPad, sim::TouchpadFitting::RefusesData, kTouchpadSetupCommand, 0},
  };
  for (const uint32_t mask : {0x8FFu, 0x000u, 0x040u, 0xFBFu}) {
    for (const Transfer& t : transfers) {
      sim::BoardConfig config = dxe_testing::QuickBoard();
      config.i2c.interruptMask = mask;
      config.touchpads[1].fitting = t.padAt15;
      DxeBoard board(config);
      std::vector<uint8_t> buffer(30, kUnfilled);
      const uint64_t start = board->clock().now();
      EXPECT_EQ(I2cWriteRead(kWindow, t.target, static_cast<uint8_t>(t.write.size()), t.write.data(), t.readCount,
                             t.readCount != 0 ? buffer.data() : nullptr, kTimeout),
                efi::EFI_DEVICE_ERROR)
          << t.name << ", mask 0x" << std::hex << mask;
      // Bytes at about 100 kHz: the abort comes within a few of them, far from the 0.8 s deadline.
      const uint64_t took = board->clock().now() - start;
      EXPECT_LT(took, board->clock().tscHz() / 200) << t.name << ", mask 0x" << std::hex << mask << ": " << std::dec
                                                    << took << " ticks";
      const CallLog call = Split(dxe_testing::Unrolled(board.all()), kWindow);
      ASSERT_FALSE(call.loop.empty()) << t.name;
      EXPECT_TRUE(IsRead(call.loop.back(), kWindow + kClearAbort)) << t.name << ", mask 0x" << std::hex << mask;
      EXPECT_TRUE(Disabled(call.disable, kWindow, true)) << t.name;
      EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == kUnfilled; })) << t.name;
    }
  }
}

TEST(I2cWriteRead, AControllerThatNeverEnablesTimesOutAndIsLeftEnabled) {
  for (const uint64_t timeout : {kTimeout, uint64_t{50'000}}) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.i2c.fault = sim::I2cFault::EnableStatusNeverSets;
    DxeBoard board(config);
    const uint8_t reg[2] = {0x01, 0x00};
    uint8_t buffer[30];
    const size_t mark = board.mark();
    EXPECT_EQ(I2cWriteRead(kWindow, kFittedPad, 2, reg, 30, buffer, timeout), efi::EFI_TIMEOUT) << timeout;

    const auto logged = board.all(mark);
    const CallLog call = Split(dxe_testing::Unrolled(logged), kWindow);
    EXPECT_TRUE(Matches(call.setup, Programming(kWindow, kFittedPad))) << timeout;
    // Nothing after the polls: no pass, and the enable register is not touched again.
    EXPECT_TRUE(EnablePolls(call.enableWait, kWindow, false)) << timeout;
    EXPECT_TRUE(IsTscRead(call.enableWait.back())) << timeout;
    EXPECT_TRUE(call.loop.empty() && call.disable.empty()) << timeout;
    EXPECT_EQ(board->bus().peek(sim::Space::Memory, 4, kWindow + kEnable), 1u) << timeout;

    // Past start + timeout, by little: a thousandth or one poll.
    const uint64_t start = call.setup.back().value;
    const uint64_t waited = board->clock().now() - start;
    EXPECT_GT(waited, timeout);
    EXPECT_LE(waited, timeout + std::max<uint64_t>(timeout / 1000, 2'000)) << timeout;
    if (timeout == kTimeout) {
      EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const sim::Access& a) { return a.isRepeat(); }));
      EXPECT_LT(logged.size(), 10'000u);
    }
  }
}

TEST(I2cWriteRead, ATimeoutTooShortForTheTransferEndsItAndDisablesTheController) {
  sim::BoardConfig config = dxe_testing::QuickBoard();
  config.i2c.enableDelayNs = 0;  // the enable wait passes at once; the bytes take far longer than 2000 ticks
  DxeBoard board(config);
  const size_t mark = board.mark();
  EXPECT_EQ(I2cWriteRead(kWindow, kFittedPad, 19, kTouchpadSetupCommand.data(), 0, nullptr, 2'000), efi::EFI_TIMEOUT);

  const CallLog call = Split(dxe_testing::Unrolled(board.all(mark)), kWindow);
  std::vector<Pass> passes;
  ASSERT_TRUE(SplitPasses(call.loop, kWindow, passes));
  // The loop gave up on its own deadline: its last pass ends with the TSC read past it.
  ASSERT_TRUE(IsTscRead(passes.back().back()));
  EXPECT_GT(passes.back().back().value, call.setup.back().value + 2'000);
  EXPECT_LT(DataWrites(call.loop, kWindow).size(), 19u);
  // The byte on the bus outlasts the disable wait's own 2000 ticks.
  EXPECT_TRUE(Disabled(call.disable, kWindow, false));
  EXPECT_EQ(board->bus().peek(sim::Space::Memory, 4, kWindow + kEnable), 0u);
  board->clock().advance(2'000'000);  // the byte and the STOP finish
  EXPECT_FALSE(board->i2c().enableStatus());
  ASSERT_EQ(board->i2c().transfers().size(), 1u);
  EXPECT_TRUE(board->i2c().transfers()[0].stopped);
  EXPECT_LT(board->i2c().transfers()[0].written.size(), 19u);
}

TEST(I2cWriteRead, AControllerThatNeverReportsDisabledCostsOneTimeoutAndKeepsTheTransfersStatus) {
  struct Case {
    const char* name;
    uint8_t target;
    efi::EFI_STATUS expected;
  };
  const Case cases[] = {
      {"successful transfer", kFittedPad, efi::EFI_SUCCESS},
      {"aborted transfer", kMissingPad, efi::EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.i2c.fault = sim::I2cFault::EnableStatusNeverClears;
    DxeBoard board(config);
    const size_t mark = board.mark();
    EXPECT_EQ(I2cWriteRead(kWindow, c.target, 19, kTouchpadSetupCommand.data(), 0, nullptr, kTimeout), c.expected) << c.name;

    const CallLog call = Split(dxe_testing::Unrolled(board.all(mark)), kWindow);
    EXPECT_TRUE(Disabled(call.disable, kWindow, false)) << c.name;
    const uint64_t start = call.disable[2].value;  // the disable's deadline read
    const uint64_t waited = board->clock().now() - start;
    EXPECT_GT(waited, kTimeout) << c.name;
    EXPECT_LE(waited, kTimeout + kTimeout / 1000) << c.name;
  }
}

}  // namespace
