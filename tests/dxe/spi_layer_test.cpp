// The SPI controller layer: finding the controller, the flash size and
// window offset from the descriptor, the region list, the runtime set-up of
// the flash window and the pointers that follow the switch to virtual
// addressing.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <array>
#include <cstring>
#include <map>

#include "dxe/board_dxe.h"
#include "dxe/execution_context.h"
#include "flash/flash_identification.h"
#include "flash/spi_layer.h"
#include "platform/efi/efi_guids.h"
#include "sim/devices/register_bytes.h"
#include "tests/dxe/flash_test_support.h"

namespace {

using namespace expect;
using flash_testing::FlashBoard;

// The address follows the ECAM layout of bus << 20, device << 15, function << 12: device 31 gives
// 0xF8000 and function 5 gives 0x5000, so 0xFD000 above a base of 0xE0000000.
constexpr uint64_t kSpiConfig = 0xE00FD000;  // ECAM of 0:31:5
constexpr uint64_t kBar = 0xFE010000;
// Both selections hold the section number from bit 12 up and the dword index from bit 2 up: 0x4 is
// section 0, dword 1, and 0x1000 is section 1, dword 0.
constexpr uint32_t kFlashMapSelect = 0x4;
constexpr uint32_t kComponentSelect = 0x1000;
// The low half of a region register is the first block and the high half the last, so first 0x1FFF
// with last 0 marks a region as not in use.
constexpr uint32_t kUnusedRegion = 0x00001FFF;  // first block above the last

// The controller's register window as a test wants it: fixed register
// values, and a descriptor data register that shows the dword the control
// register selects (bits 14:2), as the hardware does.
class FakeSpiRegisters : public sim::Device {
 public:
  static constexpr uint32_t kControl = 0xB4, kData = 0xB8;

  // An offset with no entry reads as 0, so a test fills in just the registers it cares about.
  std::map<uint32_t, uint32_t> registers;  // by dword offset
  std::map<uint32_t, uint32_t> descriptor;  // by control value & 0x7FFC
  uint32_t control = 0;

  // Finds the whole dword first and then cuts out the bytes asked for, so that narrow reads behave
  // as on the bus. A 2-byte read at 0xB8 with 0x12340D00 selected gives 0x0D00.
  uint64_t read(uint64_t address, unsigned width) override {
    const uint32_t offset = static_cast<uint32_t>(address - kBar);
    const uint32_t dwordOffset = offset & ~3u;
    uint32_t dword = 0;
    if (dwordOffset == kControl) {
      dword = control;
    } else if (dwordOffset == kData) {
      // The mask drops the bits outside the selection, so a control value of 0xABCD1003 looks up
      // 0x1000. The layer under test preserves those other bits, and without the mask the lookup
      // would miss.
      const auto it = descriptor.find(control & 0x7FFC);
      dword = it == descriptor.end() ? 0 : it->second;
    } else if (const auto it = registers.find(dwordOffset); it != registers.end()) {
      dword = it->second;
    }
    return (dword >> (8 * (offset & 3))) & sim::AllOnes(width);
  }
  // A store counts only when it is a full 4-byte write to the control register. Anything else is
  // dropped, so the values a test has set up cannot be changed by the code under test.
  void write(uint64_t address, unsigned width, uint64_t value) override {
    if (address - kBar == kControl && width == 4) control = static_cast<uint32_t>(value);
  }
};

// A board whose only SPI controller is the test's fake, at 0:31:5 with the given BAR register.
class SpiBoard {
 public:
  // The default BAR has its low 12 bits set to 0xABC, so the tests pass only if the layer masks
  // them off before using the address.
  explicit SpiBoard(std::optional<uint32_t> barRegister = kBar | 0xABC, sim::DxeConfig dxe = flash_testing::BareCore())
      : board_(std::move(dxe), WithoutController()) {
    // With nullopt no function is added, and the vendor ID at 0:31:5 then reads 0xFFFF.
    if (barRegister) {
      sim::PciConfigSpace::Config& config = board_->pci().addFunction(0, 31, 5, 0x8086, 0x9D24);
      sim::StoreLittleEndian(&config[0x10], 4, *barRegister);
    }
    // The window is mapped whatever the BAR register says, so the fake also stands at kBar in the
    // cases where the layer must not find a controller.
    board_->bus().map(sim::Space::Memory, kBar, kBar + 0xFFF, spi, "test SPI controller");
  }
  FlashBoard& operator*() { return board_; }
  FlashBoard* operator->() { return &board_; }

  // Declared before board_, so it is built first and destroyed last: the bus in board_ holds a
  // mapping to this object and must not outlive it.
  FakeSpiRegisters spi;

 private:
  // Static because it runs in the constructor's initializer list, before board_ exists. It takes
  // the simulator's own SPI device off the board so that the fake can have its place at 0:31:5.
  static sim::BoardConfig WithoutController() {
    sim::BoardConfig config = dxe_testing::QuickBoard();
    config.absent.insert(sim::DeviceKind::Spi);
    return config;
  }
  FlashBoard board_;
};

// Register 0x50 holds the access rights and the five region registers follow from 0x54, so region
// 4 is at 0x64.
void SetRegions(FakeSpiRegisters& spi, uint32_t access, const std::array<uint32_t, 5>& regions) {
  spi.registers[0x50] = access;
  for (uint32_t i = 0; i < 5; ++i) spi.registers[0x54 + 4 * i] = regions[i];
}

// One expected record of the region list, with base and length in bytes. hostAccess is 1 when the
// host may both read and write the region, otherwise 0.
struct Region {
  uint8_t index;
  uint32_t base, length;
  uint8_t hostAccess;
};

// Packs records of 10 bytes with no padding: index, base and length in little-endian order, then
// the access byte, and 0xFF after the last one. {0, 0x800000, 0x800000, 1} becomes 00, 00 00 80
// 00, 00 00 80 00, 01, FF. The rest stays zero, so a comparison also demands zeros behind the end
// byte. Five records need 51 bytes.
std::array<uint8_t, board_dxe::FLASH_REGION_LIST_SIZE> ExpectedList(const std::vector<Region>& records) {
  std::array<uint8_t, board_dxe::FLASH_REGION_LIST_SIZE> list{};
  size_t at = 0;
  for (const Region& r : records) {
    list[at] = r.index;
    for (int i = 0; i < 4; ++i) list[at + 1 + i] = static_cast<uint8_t>(r.base >> (8 * i));
    for (int i = 0; i < 4; ++i) list[at + 5 + i] = static_cast<uint8_t>(r.length >> (8 * i));
    list[at + 9] = r.hostAccess;
    at += 10;
  }
  list[at] = 0xFF;
  return list;
}

std::array<uint8_t, board_dxe::FLASH_REGION_LIST_SIZE> ActualList() {
  std::array<uint8_t, board_dxe::FLASH_REGION_LIST_SIZE> list{};
  std::memcpy(list.data(), board_dxe::FlashRegionList, list.size());
  return list;
}

// Leaves every layer variable holding something SpiLayerInit must replace.
void Scramble() {
  board_dxe::FlashWindowBase = 0x1234;
  board_dxe::FlashWindowSize = 0x5678;
  board_dxe::SpiBar = 0xDEAD0000;
  board_dxe::FlashComponentCount = 3;
  board_dxe::FlashWindowOffset = 0x999;
  board_dxe::FlashProtocol = reinterpret_cast<efi::SPI_FLASH_ACCESS_PROTOCOL*>(0x1000);
  // 0xAA is neither the end byte nor zero, so any byte that the initialization leaves alone shows
  // up in the comparison with ExpectedList.
  std::memset(board_dxe::FlashRegionList, 0xAA, sizeof(board_dxe::FlashRegionList));
}

// --- Flash size and window offset -------------------------------------------

TEST(SpiLayerInit, TakesTheFlashSizeFromTheDescriptorComponents) {
  // A density code n stands for 512 KiB << n, so 4 is 8 MiB and 5 is 16 MiB. The window offset is
  // the total size less the 6 MiB window, or 0 when the flash is no larger than that. Codes 5 and
  // 3 give 16 + 4 - 6 = 14 MiB, which is 0xE00000.
  struct Case {
    const char* name;
    uint32_t flashMap;    // descriptor section 0, dword 1: component count in bits 9:8
    uint32_t components;  // descriptor section 1, dword 0: density codes in bits 3:0 and 7:4
    uint8_t count;
    uint64_t offset;
  };
  // The count field is stored as read, but only the value 1 adds the second density: field 2 gives
  // count 2 and still one 8 MiB component. 0x12340D00 has 01 in bits 9:8. In the last case code
  // 0xC is 2 GiB, and twice that is 0 in 32 bits, which leaves the offset at 0.
  const Case cases[] = {
      {"one component of 8 MiB", 0x00000000, 0x00000004, 0, 0x200000},
      {"one component: the second density is not counted", 0x00000000, 0x000000F4, 0, 0x200000},
      {"two components of 8 MiB", 0x00000100, 0x00000044, 1, 0xA00000},
      {"two components of 16 and 4 MiB", 0x00000100, 0x00000035, 1, 0xE00000},
      {"count field 2 is one component", 0x00000200, 0x00000044, 2, 0x200000},
      {"bits above the count field ignored", 0x12340D00, 0x00000044, 1, 0xA00000},
      {"a flash smaller than the window", 0x00000000, 0x00000002, 0, 0},
      {"two components of 4 and 2 MiB: just the window", 0x00000100, 0x00000023, 1, 0},
      {"32-bit total wraps to 0", 0x00000100, 0x000000CC, 1, 0},
  };
  for (const Case& c : cases) {
    SpiBoard board;
    board.spi.descriptor[kFlashMapSelect] = c.flashMap;
    board.spi.descriptor[kComponentSelect] = c.components;
    SetRegions(board.spi, 0, {kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion});
    // Spoils the globals after the board is built and just before the call, so the values checked
    // below must come from this run and not from the previous case.
    Scramble();

    EXPECT_EQ(board_dxe::SpiLayerInit(), efi::EFI_SUCCESS) << c.name;
    EXPECT_EQ(board_dxe::SpiBar, kBar) << c.name;
    EXPECT_EQ(board_dxe::FlashComponentCount, c.count) << c.name;
    EXPECT_EQ(board_dxe::FlashWindowOffset, c.offset) << c.name;
    // The window is the top 6 MiB below 4 GiB: 0xFFA00000 + 0x600000 = 0x100000000. It does not
    // depend on the flash size.
    EXPECT_EQ(board_dxe::FlashWindowBase, 0xFFA00000u) << c.name;
    EXPECT_EQ(board_dxe::FlashWindowSize, 0x600000u) << c.name;
  }
}

// Clearing bits 14:2 of 0xABCD7FFF leaves 0xABCD0003. Adding 0x4 gives the first control write,
// 0xABCD0007, and adding 0x1000 gives the second, 0xABCD1003. The component dword is read twice
// here, where two components are counted, and the region registers are read through to the fifth
// although that one is not in use.
TEST(SpiLayerInit, ReadsTheControllerInExactlyThisOrderAndKeepsTheControlBitsOutsideTheSelection) {
  SpiBoard board;
  board.spi.control = 0xABCD7FFF;
  board.spi.descriptor[kFlashMapSelect] = 0x00000100;
  board.spi.descriptor[kComponentSelect] = 0x00000045;
  SetRegions(board.spi, 0x0B0A0303, {0x00000000, 0x0FFF0A00, 0x09FF0003, 0x00020001, kUnusedRegion});
  // The fake's fields were set directly and not over the bus, and the mark comes after the board's
  // construction, so the log from here on holds just what SpiLayerInit does.
  const size_t mark = board->mark();

  EXPECT_EQ(board_dxe::SpiLayerInit(), efi::EFI_SUCCESS);

  EXPECT_TRUE(Matches(board->all(mark),
                      {
                          MemRead(2, kSpiConfig, 0x8086),
                          MemRead32(kSpiConfig + 0x10, kBar | 0xABC),
                          MemRead32(kBar + 0xB4, 0xABCD7FFF),
                          MemWrite32(kBar + 0xB4, 0xABCD0007),
                          MemRead(2, kBar + 0xB8, 0x0100),
                          MemRead32(kBar + 0xB4, 0xABCD0007),
                          MemWrite32(kBar + 0xB4, 0xABCD1003),
                          MemRead32(kBar + 0xB8, 0x45),
                          MemRead32(kBar + 0xB8, 0x45),
                          MemRead32(kBar + 0x50, 0x0B0A0303),
                          MemRead32(kBar + 0x54, 0x00000000),
                          MemRead32(kBar + 0x58, 0x0FFF0A00),
                          MemRead32(kBar + 0x5C, 0x09FF0003),
                          MemRead32(kBar + 0x60, 0x00020001),
                          MemRead32(kBar + 0x64, kUnusedRegion),
                      }));
  // 16 MiB + 8 MiB
  EXPECT_EQ(board_dxe::FlashWindowOffset, 0x1800000u - 0x600000u);
}

// --- The region list ------------------------------------------------------------

TEST(SpiLayerInit, ListsTheRegionsInUseWithBaseLengthAndHostAccess) {
  // Base is the low field times 0x1000, and length is (last - first + 1) times 0x1000. 0x00050002
  // covers blocks 2 to 5, so base 0x2000 and length 0x4000. In 0xE0018001 the top three bits of
  // both halves are ignored, which leaves block 1 alone.
  struct Case {
    const char* name;
    // From the lowest byte up: the host's own read bits, its own write bits, granted read bits,
    // granted write bits, with bit i of each byte for region i. Access needs a read and a write,
    // and either may be own or granted. 0x000A0A00 combines granted read with own write for
    // regions 1 and 3. Grants for regions 0 and 4 have no effect.
    uint32_t access;
    std::array<uint32_t, 5> regions;
    std::vector<Region> expected;
  };
  // Every region in use, region i at block i+1, so that only access differs.
  const std::array<uint32_t, 5> all = {0x00010001, 0x00020002, 0x00030003, 0x00040004, 0x00050005};
  // Builds the records that go with the array above: region i has base (i + 1) * 0x1000 and a
  // length of one block, so the cases differ in the access byte alone.
  const auto AllWith = [](std::array<uint8_t, 5> host) {
    std::vector<Region> list;
    for (uint8_t i = 0; i < 5; ++i) list.push_back({i, (i + 1u) * 0x1000u, 0x1000, host[i]});
    return list;
  };
  const Case cases[] = {
      {"blocks 0x800 to 0xFFF", 0x00000101, {0x0FFF0800, kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion},
       {{0, 0x800000, 0x800000, 1}}},
      {"unused regions leave no gap",
       0,
       {kUnusedRegion, 0x00010001, kUnusedRegion, 0x00050002, kUnusedRegion},
       {{1, 0x1000, 0x1000, 0}, {3, 0x2000, 0x4000, 0}}},
      {"only 13 bits of each field count", 0, {0xE0018001, kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion},
       {{0, 0x1000, 0x1000, 0}}},
      {"one block, first equals last", 0, {0x00000000, kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion},
       {{0, 0, 0x1000, 0}}},
      {"host read and write bits of each region", 0x00001F1F, all, AllWith({1, 1, 1, 1, 1})},
      {"read without write, write without read", 0x00000402, all, AllWith({0, 0, 0, 0, 0})},
      {"region 2 granted by another master", 0x04040000, all, AllWith({0, 0, 1, 0, 0})},
      {"granted read, own write", 0x00020200 | 0x00080800, all, AllWith({0, 1, 0, 1, 0})},
      {"regions 0 and 4 take no grant", 0x11110000, all, AllWith({0, 0, 0, 0, 0})},
      {"no region in use", 0xFFFFFFFF, {kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion},
       {}},
  };
  for (const Case& c : cases) {
    SpiBoard board;
    SetRegions(board.spi, c.access, c.regions);
    // Runs after SetRegions without harm, because it touches the layer's globals and not the
    // fake's registers.
    Scramble();
    board_dxe::SpiLayerInit();
    EXPECT_EQ(ActualList(), ExpectedList(c.expected)) << c.name;
  }
}

// Calls the list builder directly and shows that it does not clear its buffer. The zeros behind
// the end byte that the SpiLayerInit tests demand must therefore be put there outside the builder.
TEST(SpiLayerRegionList, WritesRecordsAndTheEndByteOnly) {
  SpiBoard board;
  SetRegions(board.spi, 0x00000101, {0x0FFF0800, kUnusedRegion, kUnusedRegion, kUnusedRegion, kUnusedRegion});
  // The builder takes the register window from SpiBar. SpiLayerInit, which would set it, does not
  // run here.
  board_dxe::SpiBar = kBar;
  std::array<uint8_t, board_dxe::FLASH_REGION_LIST_SIZE> buffer;
  buffer.fill(0x5A);
  EXPECT_EQ(board_dxe::BuildFlashRegionList(buffer.data()), efi::EFI_SUCCESS);
  auto expected = ExpectedList({{0, 0x800000, 0x800000, 1}});
  // One record takes 10 bytes and the end byte one more, so everything from index 11 on must still
  // hold the fill value.
  std::fill(expected.begin() + 11, expected.end(), 0x5A);
  EXPECT_EQ(buffer, expected);
}

// --- No controller ----------------------------------------------------------------

TEST(SpiLayerInit, WithoutAUsableControllerNoRegisterIsTouched) {
  // The accesses are the complete log of a run, so a single read in the register window fails the
  // case. An absent function stops after the vendor ID. A BAR that is 0 once its flag bits are
  // masked, or whose address bits are all ones, stops after the BAR read.
  struct Case {
    const char* name;
    std::optional<uint32_t> barRegister;  // none: the function is not there
    std::vector<Step> accesses;
  };
  const Case cases[] = {
      {"function absent", std::nullopt, {MemRead(2, kSpiConfig, 0xFFFF)}},
      {"BAR unassigned", 0x00000000, {MemRead(2, kSpiConfig, 0x8086), MemRead32(kSpiConfig + 0x10, 0)}},
      {"BAR flag bits only", 0x00000004, {MemRead(2, kSpiConfig, 0x8086), MemRead32(kSpiConfig + 0x10, 4)}},
      {"BAR all ones", 0xFFFFF000, {MemRead(2, kSpiConfig, 0x8086), MemRead32(kSpiConfig + 0x10, 0xFFFFF000)}},
  };
  for (const Case& c : cases) {
    SpiBoard board(c.barRegister);
    // These would give two 8 MiB components, count 1 and offset 0xA00000, so the zeros expected
    // below could not come from the fake's descriptor.
    board.spi.descriptor[kFlashMapSelect] = 0x100;
    board.spi.descriptor[kComponentSelect] = 0x44;
    Scramble();
    const size_t mark = board->mark();

    EXPECT_EQ(board_dxe::SpiLayerInit(), efi::EFI_SUCCESS) << c.name;
    EXPECT_TRUE(Matches(board->all(mark), c.accesses)) << c.name;
    EXPECT_EQ(board_dxe::SpiBar, 0u) << c.name;
    EXPECT_EQ(board_dxe::FlashComponentCount, 0u) << c.name;
    EXPECT_EQ(board_dxe::FlashWindowOffset, 0u) << c.name;
    EXPECT_EQ(board_dxe::FlashWindowBase, 0xFFA00000u) << c.name;
    EXPECT_EQ(board_dxe::FlashWindowSize, 0x600000u) << c.name;
    EXPECT_EQ(board_dxe::FlashProtocol, nullptr) << c.name;
    // With no controller the list is still written: the end byte comes first, so a reader finds an
    // empty list and not stale records.
    EXPECT_EQ(ActualList(), ExpectedList({})) << c.name;
    // The runtime set-up goes on without a controller.
    EXPECT_NE(board_dxe::ExitBootServicesEvent, nullptr) << c.name;
  }
}

TEST(SpiLayerInit, TheBoardsOwnControllerGivesItsDescriptorFacts) {
  // Default board: one 16 MiB component, regions 0-3 in use, the host reading
  // regions 0, 1, 3 and writing 1 and 3.
  FlashBoard board;
  // 16 MiB less the 6 MiB window gives offset 0xA00000, which is also where region 1 starts.
  // Records follow the region index and not the address. Region 0 can be read but not written, so
  // its access byte is 0.
  board_dxe::SpiLayerInit();
  EXPECT_EQ(board_dxe::SpiBar, 0xFE010000u);
  EXPECT_EQ(board_dxe::FlashComponentCount, 0u);
  EXPECT_EQ(board_dxe::FlashWindowOffset, 0xA00000u);
  EXPECT_EQ(ActualList(), ExpectedList({{0, 0x000000, 0x001000, 0},
                                        {1, 0xA00000, 0x600000, 1},
                                        {2, 0x003000, 0x9FD000, 0},
                                        {3, 0x001000, 0x002000, 1}}));
}

// --- Runtime set-up of the flash window -----------------------------------------

// Records CreateEventEx's arguments and passes the call on to the core.
struct CreateEventExSpy {
  struct Args {
    uint32_t type;
    efi::EFI_TPL tpl;
    efi::EFI_EVENT_NOTIFY notify;
    const void* context;
    efi::EFI_GUID group;
  };
  // An EFI service is a plain function pointer with no object behind it, so the spy's state has to
  // be static. This must be set before the spy is installed, since the call is passed on through
  // it.
  static inline efi::EFI_CREATE_EVENT_EX original = nullptr;
  static inline std::vector<Args> calls;

  static efi::EFI_STATUS EFIAPI CreateEventEx(uint32_t type, efi::EFI_TPL tpl, efi::EFI_EVENT_NOTIFY notify,
                                              const void* context, const efi::EFI_GUID* group,
                                              efi::EFI_EVENT* event) {
    // The group is copied, not kept as a pointer, so it can be checked after the call has
    // returned. A null group is recorded as an all-zero GUID.
    calls.push_back({type, tpl, notify, context, group != nullptr ? *group : efi::EFI_GUID{}});
    return original(type, tpl, notify, context, group, event);
  }
};

TEST(SpiLayerRuntimeAccess, MarksTheWindowRuntimeFindsTheProtocolAndWatchesExitBootServices) {
  // Static, so that the address put into the global FlashProtocol stays valid after the test body
  // ends.
  static efi::SPI_FLASH_ACCESS_PROTOCOL installed{};
  FlashBoard board;
  board.core().installProtocol(efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, &installed, "test SPI flash");
  const uint64_t before = board.core().gcd().find(0xFFA00000)->Attributes;
  // A copy of the table, so that the spy replaces CreateEventEx for the driver's global alone and
  // the core's own table stays as it was.
  efi::EFI_BOOT_SERVICES services = *board.core().systemTable()->BootServices;
  CreateEventExSpy::original = services.CreateEventEx;
  CreateEventExSpy::calls.clear();
  services.CreateEventEx = &CreateEventExSpy::CreateEventEx;
  board_dxe::bootServices = &services;
  board_dxe::FlashWindowBase = 0xFFA00000;
  board_dxe::FlashWindowSize = 0x600000;
  const size_t firstCall = board.core().calls().size();

  EXPECT_EQ(board_dxe::PrepareRuntimeFlashAccess(), efi::EFI_SUCCESS);

  std::vector<std::string> calls;
  for (size_t i = firstCall; i < board.core().calls().size(); ++i) {
    calls.push_back(board.core().calls()[i].service + ": " + board.core().calls()[i].detail);
  }
  // An assertion, because the entries are indexed next and a shorter list would be read past its
  // end. The exact count follows once the contents have been compared.
  ASSERT_GE(calls.size(), 6u);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text is left open.
  EXPECT_EQ(calls[0].rfind("LocateProtocol: SMM Base2", 0), 0u) << calls[0];
  EXPECT_EQ(calls[1], "InSmm: outside SMRAM");
  EXPECT_EQ(calls[2].rfind("GetMemorySpaceDescriptor: 0xFFA00000", 0), 0u) << calls[2];
  // The runtime bit must be added to the attributes already there. Setting it alone would drop the
  // capabilities and caching bits the range had before.
  EXPECT_EQ(calls[3], fmt::format("SetMemorySpaceAttributes: 0xFFA00000+0x600000 attributes 0x{:X}",
                                  before | efi::EFI_MEMORY_RUNTIME));
  EXPECT_EQ(calls[4].rfind("LocateProtocol: test SPI flash", 0), 0u) << calls[4];
  EXPECT_EQ(calls[5].rfind("CreateEventEx", 0), 0u) << calls[5];
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_NE(board.core().gcd().find(0xFFA00000)->Attributes & efi::EFI_MEMORY_RUNTIME, 0u);

  ASSERT_EQ(CreateEventExSpy::calls.size(), 1u);
  const auto& args = CreateEventExSpy::calls[0];
  EXPECT_EQ(args.type, efi::EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(args.tpl, efi::TPL_NOTIFY);
  EXPECT_EQ(args.notify, &board_dxe::OnExitBootServices);
  EXPECT_EQ(args.context, nullptr);
  EXPECT_TRUE(efi::SameGuid(args.group, efi::EFI_EVENT_GROUP_EXIT_BOOT_SERVICES));
  EXPECT_EQ(board_dxe::FlashProtocol, &installed);
  EXPECT_NE(board_dxe::ExitBootServicesEvent, nullptr);

  // The global still points to the local copy, which dies with this test, so it is set back to the
  // core's table.
  board_dxe::bootServices = board.core().systemTable()->BootServices;
  EXPECT_EQ(board_dxe::BootServicesEnded, 0u);
  // The spy passed the creation on, so the core holds a real event. Signalling it runs
  // OnExitBootServices, which is seen in the flag going from 0 to 1.
  board.core().exitBootServices();
  EXPECT_EQ(board_dxe::BootServicesEnded, 1u);
  EXPECT_TRUE(board.core().defects().empty());
}

// The protocol is installed and the window variables are set, so the SMM check is the only thing
// that can stop the set-up. It must come before the other steps: indexOf gives -1 for a service
// that was not called.
TEST(SpiLayerRuntimeAccess, InsideSmmNothingIsChangedLookedUpOrCreated) {
  static efi::SPI_FLASH_ACCESS_PROTOCOL installed{};
  sim::DxeConfig config = flash_testing::BareCore();
  config.inSmm = true;
  FlashBoard board(config);
  board.core().installProtocol(efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, &installed, "test SPI flash");
  board_dxe::FlashWindowBase = 0xFFA00000;
  board_dxe::FlashWindowSize = 0x600000;

  EXPECT_EQ(board_dxe::PrepareRuntimeFlashAccess(), efi::EFI_NOT_READY);
  EXPECT_EQ(board.indexOf("GetMemorySpaceDescriptor"), -1);
  EXPECT_EQ(board.indexOf("SetMemorySpaceAttributes"), -1);
  EXPECT_EQ(board.indexOf("LocateProtocol", "SPI flash"), -1);
  EXPECT_EQ(board.indexOf("CreateEventEx"), -1);
  EXPECT_EQ(board_dxe::FlashProtocol, nullptr);
  EXPECT_EQ(board_dxe::ExitBootServicesEvent, nullptr);
}

// When SMM Base2 is missing or InSmm fails, the set-up goes on as if outside SMM. A missing
// descriptor costs just the attribute change and the status stays success. Only the failed event
// creation is reported to the caller.
TEST(SpiLayerRuntimeAccess, FailuresAroundItLeaveWhatTheyCannotDo) {
  struct Case {
    const char* name;
    sim::DxeFaults faults;
    efi::EFI_STATUS status;
    bool attributesSet;
    bool eventKept;
  };
  sim::DxeFaults noSmmBase;
  noSmmBase.smmBase2Missing = true;
  sim::DxeFaults inSmmFails;
  inSmmFails.inSmmFails = true;
  sim::DxeFaults noDescriptor;
  noDescriptor.getMemorySpaceDescriptorFails = true;
  sim::DxeFaults noEvent;
  noEvent.createEventExFails = true;
  const Case cases[] = {
      {"no SMM Base2", noSmmBase, efi::EFI_SUCCESS, true, true},
      {"InSmm fails", inSmmFails, efi::EFI_SUCCESS, true, true},
      {"no memory-space descriptor", noDescriptor, efi::EFI_SUCCESS, false, true},
      {"no event", noEvent, efi::EFI_OUT_OF_RESOURCES, true, false},
  };
  for (const Case& c : cases) {
    sim::DxeConfig config = flash_testing::BareCore();
    config.faults = c.faults;
    FlashBoard board(config);
    board_dxe::FlashWindowBase = 0xFFA00000;
    board_dxe::FlashWindowSize = 0x600000;
    // A stale non-null handle: if creation fails, the variable must end up null, or SpiLayerExit
    // would hand this made-up value to CloseEvent.
    board_dxe::ExitBootServicesEvent = reinterpret_cast<efi::EFI_EVENT>(0x1234);  // left from nowhere

    EXPECT_EQ(board_dxe::PrepareRuntimeFlashAccess(), c.status) << c.name;
    EXPECT_EQ(board.indexOf("SetMemorySpaceAttributes") >= 0, c.attributesSet) << c.name;
    EXPECT_EQ(board.indexOf("LocateProtocol", "SPI flash") >= 0, true) << c.name;
    EXPECT_EQ(board_dxe::FlashProtocol, nullptr) << c.name;  // not installed
    EXPECT_EQ(board_dxe::ExitBootServicesEvent != nullptr, c.eventKept) << c.name;

    board_dxe::SpiLayerExit();
    EXPECT_EQ(board.core().callsTo("CloseEvent"), c.eventKept ? 1 : 0) << c.name;
    EXPECT_EQ(board.core().openEvents(), 0u) << c.name;
    EXPECT_TRUE(board.core().defects().empty()) << c.name;
  }
}

// The protocol lookup and the event come from boot services, so they must still happen without the
// DXE services table. The window's attributes stay exactly as they were.
TEST(SpiLayerRuntimeAccess, WithoutTheDxeServicesTableOnlyTheAttributeChangeIsLeftOut) {
  static efi::SPI_FLASH_ACCESS_PROTOCOL installed{};
  sim::DxeConfig config = flash_testing::BareCore();
  config.faults.dxeServicesTableMissing = true;
  FlashBoard board(config);
  board.core().installProtocol(efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, &installed, "test SPI flash");
  board_dxe::dxeServices = nullptr;  // as the entry leaves it when the core has no such table
  board_dxe::FlashWindowBase = 0xFFA00000;
  board_dxe::FlashWindowSize = 0x600000;
  const uint64_t before = board.core().gcd().find(0xFFA00000)->Attributes;

  EXPECT_EQ(board_dxe::PrepareRuntimeFlashAccess(), efi::EFI_SUCCESS);
  EXPECT_EQ(board.indexOf("GetMemorySpaceDescriptor"), -1);
  EXPECT_EQ(board.indexOf("SetMemorySpaceAttributes"), -1);
  EXPECT_EQ(board.core().gcd().find(0xFFA00000)->Attributes, before);
  EXPECT_EQ(board_dxe::FlashProtocol, &installed);
  EXPECT_NE(board_dxe::ExitBootServicesEvent, nullptr);
  EXPECT_TRUE(board.core().defects().empty());
}

// The second exit must find no handle left to close. The core counts both the CloseEvent calls and
// the double closes, so a repeated close would show up in either.
TEST(SpiLayerExit, ClosesTheEventOnceHoweverOftenItRuns) {
  FlashBoard board;
  board_dxe::SpiLayerInit();
  ASSERT_NE(board_dxe::ExitBootServicesEvent, nullptr);
  board_dxe::SpiLayerExit();
  board_dxe::SpiLayerExit();
  EXPECT_EQ(board.core().callsTo("CloseEvent"), 1);
  EXPECT_EQ(board.core().openEvents(), 0u);
  EXPECT_EQ(board.core().doubleCloses(), 0u);
  // Closed: exit boot services reaches nothing of the layer's.
  board.core().exitBootServices();
  EXPECT_EQ(board_dxe::BootServicesEnded, 0u);
}

// --- Pointers for the switch to virtual addressing ---------------------------------

TEST(SpiLayerInit, RegistersItsThreePointersInOrderAndTheSwitchConvertsThem) {
  static efi::SPI_FLASH_ACCESS_PROTOCOL installed{};
  sim::DxeConfig config = flash_testing::BareCore();
  // The image is set up as runtime code, and InitExecutionContext runs before the count is taken,
  // so what it registers is not among the four calls checked.
  config.imageCodeType = efi::EfiRuntimeServicesCode;
  FlashBoard board(config);
  board.core().installProtocol(efi::SPI_FLASH_ACCESS_PROTOCOL_GUID, &installed, "test SPI flash");
  board_dxe::InitExecutionContext();
  const size_t before = board.core().pointerCalls().size();

  board_dxe::SpiLayerInit();
  board_dxe::FlashIdentificationInit();
  // Gives the fourth pointer a known target, so that its conversion can be checked below.
  board_dxe::CurrentFlashDevice = &board_dxe::FlashDeviceRecord;

  const auto& calls = board.core().pointerCalls();
  ASSERT_EQ(calls.size(), before + 4);
  void* const expected[] = {&board_dxe::FlashWindowBase, &board_dxe::SpiBar, &board_dxe::FlashProtocol,
                            &board_dxe::CurrentFlashDevice};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(calls[before + i].registering) << i;
    // Compares the addresses of the variables and not their contents: the core has to know where
    // each pointer is stored in order to rewrite it at the switch.
    EXPECT_EQ(static_cast<void*>(calls[before + i].variable), expected[i]) << i;
    EXPECT_EQ(calls[before + i].status, efi::EFI_SUCCESS) << i;
  }

  constexpr uint64_t kOffset = 0xFFFF800000000000ULL;
  // Taken before the switch, as the variables hold shifted addresses afterwards. The window base,
  // for example, becomes 0xFFFF8000FFA00000. The test compares these as numbers and does not
  // follow them.
  const uint64_t protocol = reinterpret_cast<uint64_t>(&installed);
  const uint64_t device = reinterpret_cast<uint64_t>(&board_dxe::FlashDeviceRecord);
  board.core().switchToVirtual(kOffset);
  EXPECT_EQ(board_dxe::FlashWindowBase, 0xFFA00000u + kOffset);
  EXPECT_EQ(board_dxe::SpiBar, 0xFE010000u + kOffset);
  EXPECT_EQ(reinterpret_cast<uint64_t>(board_dxe::FlashProtocol), protocol + kOffset);
  EXPECT_EQ(reinterpret_cast<uint64_t>(board_dxe::CurrentFlashDevice), device + kOffset);
}

TEST(SpiLayerExit, WithdrawsTheSamePointersInTheSameOrder) {
  sim::DxeConfig config = flash_testing::BareCore();
  config.imageCodeType = efi::EfiRuntimeServicesCode;
  FlashBoard board(config);
  board_dxe::InitExecutionContext();
  board_dxe::SpiLayerInit();
  const size_t registered = board.core().pointerCalls().size();
  board_dxe::SpiLayerExit();

  const auto& calls = board.core().pointerCalls();
  ASSERT_EQ(calls.size(), registered + 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(calls[registered + i].registering) << i;
    // The three registrations end at index registered - 1, so registered - 3 + i is the i-th of
    // them, and the withdrawal must name the same variable.
    EXPECT_EQ(calls[registered + i].variable, calls[registered - 3 + i].variable) << i;
    EXPECT_EQ(calls[registered + i].status, efi::EFI_SUCCESS) << i;
  }
  // Only the execution context's own pointer is left to convert.
  const auto converted = board.core().switchToVirtual(0x1000);
  ASSERT_EQ(converted.size(), 1u);
  EXPECT_EQ(static_cast<void*>(converted[0].variable), static_cast<void*>(&board_dxe::pointerConversion));
}

}  // namespace
