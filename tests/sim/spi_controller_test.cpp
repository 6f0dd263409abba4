// The SPI flash controller at 0:31:5: its configuration function, the flash
// descriptor seen through FDOC/FDOD, and the region registers loaded from it.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"

namespace {

using sim::SpiController;

// Device 31 shifted left by 15 plus function 5 shifted left by 12 gives 0xFD000, added to a
// configuration base of 0xE0000000.
constexpr uint64_t kSpiConfig = 0xE00FD000;  // 0:31:5
// The default window. It also stays the probe address when a case moves the window or removes the
// device.
constexpr uint64_t kWindow = 0xFE010000;
// FDOC selects a dword of the descriptor and FDOD shows it, so a read of FDOD depends on the last
// write to FDOC.
constexpr uint32_t kFdoc = 0xB4;
constexpr uint32_t kFdod = 0xB8;

// A board with one module identity for its accesses. The order of the members matters, because the
// module id comes from the board's log.
struct SpiBench {
  explicit SpiBench(sim::BoardConfig config = {}) : board(config), module(board.log().moduleId("test")) {}

  uint64_t read(unsigned width, uint64_t address) { return board.bus().read(module, sim::Space::Memory, width, address); }
  void write(unsigned width, uint64_t address, uint64_t value) {
    board.bus().write(module, sim::Space::Memory, width, address, value);
  }
  // Section and dword index into FDOC the way software does: keep the other bits, replace 14:2.
  uint32_t descriptor(uint32_t section, uint32_t index, unsigned width = 4) {
    const uint64_t fdoc = read(4, kWindow + kFdoc);
    // Section 1, index 3 gives 0x1000 | 0xC = 0x100C. The index has ten bits; a larger one would
    // spill into the section field.
    write(4, kWindow + kFdoc, (fdoc & ~uint64_t(0x7FFC)) | section << 12 | index << 2);
    return static_cast<uint32_t>(read(width, kWindow + kFdod));
  }

  sim::Board board;
  sim::ModuleId module;
};

// Replaces just the list of flash components; the rest of the configuration keeps its defaults.
sim::BoardConfig WithComponents(std::vector<sim::SpiFlashComponent> components) {
  sim::BoardConfig config;
  config.spi.components = std::move(components);
  return config;
}

TEST(SpiController, TheDescriptorIsValidAndItsMapLeadsToEachSection) {
  SpiBench bench;
  EXPECT_EQ(bench.descriptor(0, 0), SpiController::kSignature);
  const uint32_t map0 = bench.descriptor(0, 1);
  const uint32_t map1 = bench.descriptor(0, 2);
  // The map stores bits 11:4 of a section's address in one byte, so shifting left by four restores
  // the byte offset.
  const uint32_t componentBase = (map0 & 0xFF) << 4;
  const uint32_t regionBase = (map0 >> 16 & 0xFF) << 4;
  const uint32_t masterBase = (map1 & 0xFF) << 4;
  // Distinct sections inside the descriptor, clear of the signature and map.
  for (uint32_t base : {componentBase, regionBase, masterBase}) {
    EXPECT_GE(base, 0x20u);
    EXPECT_LT(base, 0x1000u);
  }
  EXPECT_NE(componentBase, regionBase);
  EXPECT_NE(regionBase, masterBase);

  // FDOD shows the dword of the image at the section base plus four per index.
  const std::vector<uint8_t>& image = bench.board.spi().descriptor();
  ASSERT_EQ(image.size(), 0x1000u);
  // Builds a little-endian dword from the image bytes, independently of the controller's own
  // register path.
  auto at = [&](uint32_t offset) {
    return uint32_t(image[offset]) | uint32_t(image[offset + 1]) << 8 | uint32_t(image[offset + 2]) << 16 |
           uint32_t(image[offset + 3]) << 24;
  };
  // Section 0 begins at 0x10 in the image and not at 0, so its index 1, the first map dword, lies
  // at 0x14.
  EXPECT_EQ(at(0x10), SpiController::kSignature);
  EXPECT_EQ(bench.descriptor(1, 0), at(componentBase));
  for (uint32_t n = 0; n < 5; ++n) EXPECT_EQ(bench.descriptor(2, n), at(regionBase + 4 * n)) << n;
  EXPECT_EQ(bench.descriptor(3, 0), at(masterBase));
  // The host's entry: read access in bits 19:8, write access in 31:20.
  EXPECT_EQ(bench.descriptor(3, 0) >> 8 & 0xFFF, 0b01011u);
  EXPECT_EQ(bench.descriptor(3, 0) >> 20, 0b01010u);
}

struct ComponentCase {
  const char* name;
  std::vector<sim::SpiFlashComponent> components;
  // Holds the count minus one, so a single component gives 0.
  uint32_t countField;   // FLMAP0 bits 9:8
  // The first component is in the low four bits and the second in the high four, with 0xF for
  // none: code 5 alone gives 0xF5, codes 5 and 4 give 0x45.
  uint32_t densities;    // FLCOMP bits 7:0
  // The sum over the components, each 0x80000 shifted left by its code: codes 5 and 4 give
  // 0x1000000 + 0x800000 = 0x1800000.
  uint64_t totalSize;
};

class SpiComponentTest : public ::testing::TestWithParam<ComponentCase> {};

TEST_P(SpiComponentTest, MapAndComponentSectionGiveCountAndDensities) {
  const ComponentCase& c = GetParam();
  SpiBench bench(WithComponents(c.components));
  EXPECT_EQ(bench.descriptor(0, 1) >> 8 & 3, c.countField);
  EXPECT_EQ(bench.descriptor(1, 0) & 0xFF, c.densities);
  EXPECT_EQ(bench.board.spi().componentCount(), c.components.size());
  EXPECT_EQ(bench.board.spi().totalSize(), c.totalSize);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiComponentTest,
    ::testing::Values(ComponentCase{"One16MiB", {{5}}, 0, 0xF5, 0x1000000},
                      ComponentCase{"One8MiB", {{4}}, 0, 0xF4, 0x800000},
                      ComponentCase{"Two16And8MiB", {{5}, {4}}, 1, 0x45, 0x1800000},
                      ComponentCase{"Two32MiB", {{6}, {6}}, 1, 0x66, 0x4000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiController, ANarrowReadOfTheDataRegisterGivesHalvesOfTheSelectedDword) {
  SpiBench bench(WithComponents({{5}, {3}}));
  // The selection made here stays in FDOC, so the narrow reads below all see the same dword.
  const uint32_t map0 = bench.descriptor(0, 1);
  EXPECT_EQ(bench.read(2, kWindow + kFdod), map0 & 0xFFFF);
  EXPECT_EQ(bench.read(2, kWindow + kFdod + 2), map0 >> 16);
  EXPECT_EQ(bench.read(1, kWindow + kFdod + 1), map0 >> 8 & 0xFF);
  EXPECT_EQ(bench.read(2, kWindow + kFdod) >> 8 & 3, 1u);  // two components
}

TEST(SpiController, TheControlRegisterKeepsOnlySectionAndIndex) {
  SpiBench bench;
  bench.write(4, kWindow + kFdoc, 0xFFFFFFFF);
  EXPECT_EQ(bench.read(4, kWindow + kFdoc), 0x7FFCu);
  // Section 7 is reserved; index 0x3FF of section 0 lies past the descriptor.
  EXPECT_EQ(bench.read(4, kWindow + kFdod), 0xFFFFFFFFu);
  // The two bytes cover bits 23:8, so the low byte keeps its 0xFC. The result 0x10FC means section
  // 1 and index 0xFC / 4 = 0x3F.
  bench.write(2, kWindow + kFdoc + 1, 0x10);  // bits 15:8 alone: section 1, the top index bits clear
  EXPECT_EQ(bench.read(4, kWindow + kFdoc), 0x10FCu);
  EXPECT_EQ(bench.read(4, kWindow + kFdod), bench.board.spi().descriptorDword(1, 0x3F));
  // The data register is read-only.
  bench.write(4, kWindow + kFdoc, 0x1000);
  const uint64_t component = bench.read(4, kWindow + kFdod);
  bench.write(4, kWindow + kFdod, 0x12345678);
  EXPECT_EQ(bench.read(4, kWindow + kFdod), component);
}

TEST(SpiController, RegionRegistersAndAccessFollowTheDefaultDescriptor) {
  SpiBench bench;
  EXPECT_EQ(bench.read(4, kWindow + 0x54), 0x00000000u);  // descriptor 0x000000-0x000FFF
  // A region register holds the base in its low half and the limit in its high half, both in 4 KiB
  // units: 0xA00000 gives 0xA00 and 0xFFFFFF gives 0xFFF.
  EXPECT_EQ(bench.read(4, kWindow + 0x58), 0x0FFF0A00u);  // BIOS 0xA00000-0xFFFFFF
  EXPECT_EQ(bench.read(4, kWindow + 0x5C), 0x09FF0003u);  // ME 0x003000-0x9FFFFF
  EXPECT_EQ(bench.read(4, kWindow + 0x60), 0x00020001u);  // GbE 0x001000-0x002FFF
  EXPECT_EQ(bench.read(4, kWindow + 0x64), 0x00007FFFu);  // unused: base above limit
  EXPECT_EQ(bench.read(4, kWindow + 0x68), 0x00007FFFu);  // regions the board has no use for
  // The low byte is the read mask, 0b1011 = 0x0B, and the next byte the write mask, 0b1010 = 0x0A.
  EXPECT_EQ(bench.read(4, kWindow + 0x50), 0x00000A0Bu);  // host reads 0,1,3, writes 1,3
  EXPECT_EQ(bench.read(4, kWindow + 0x00), 0x0FFF0A00u);  // the BIOS region once more
  EXPECT_EQ(bench.read(4, kWindow + 0x04) & 0xC000, 0xC000u);  // descriptor valid, locked
  EXPECT_EQ(bench.read(4, kWindow + 0x10), 0u);  // not modelled: reads 0

  // Locked: writes change none of them.
  bench.write(4, kWindow + 0x50, 0xFFFFFFFF);
  bench.write(4, kWindow + 0x58, 0);
  EXPECT_EQ(bench.read(4, kWindow + 0x50), 0x00000A0Bu);
  EXPECT_EQ(bench.read(4, kWindow + 0x58), 0x0FFF0A00u);

  // The accessor uses the same numbering as the registers; a region the board leaves unused is an
  // empty optional, not one with odd bounds.
  const auto& regions = bench.board.spi().regions();
  ASSERT_TRUE(regions[1].has_value());
  EXPECT_EQ(regions[1]->base, 0xA00000u);
  EXPECT_FALSE(regions[4].has_value());
}

TEST(SpiController, OtherRegionsAndAccessComeThroughToTheRegisters) {
  sim::BoardConfig config;
  config.spi.components = {{6}};
  // Region 1 ends at 0x1FFFFFF, the last byte of the 32 MiB component with density code 6.
  config.spi.regions = {sim::SpiFlashRegion{0, 0xFFF}, sim::SpiFlashRegion{0x1000000, 0x1FFFFFF}, std::nullopt,
                        std::nullopt, sim::SpiFlashRegion{0x800000, 0x80FFFF}};
  config.spi.hostRead = 0b10011;
  config.spi.hostWrite = 0b10010;
  config.spi.grantedRead = 0x04;
  config.spi.grantedWrite = 0x08;
  SpiBench bench(config);
  // 0x1000000 >> 12 = 0x1000 and 0x1FFFFFF >> 12 = 0x1FFF, the limit in the high half.
  EXPECT_EQ(bench.read(4, kWindow + 0x58), 0x1FFF1000u);
  EXPECT_EQ(bench.read(4, kWindow + 0x5C), 0x00007FFFu);
  EXPECT_EQ(bench.read(4, kWindow + 0x64), 0x080F0800u);
  // From the top byte down: granted write 0x08, granted read 0x04, host write 0x12, host read
  // 0x13.
  EXPECT_EQ(bench.read(4, kWindow + 0x50), 0x08041213u);
  // The descriptor section and the register must agree, since the register is loaded from it.
  EXPECT_EQ(bench.descriptor(2, 4), 0x080F0800u);
}

// One way of configuring the controller and what software then reads. The change is a plain
// function pointer, so the lambdas in the cases cannot capture anything.
struct PresenceCase {
  const char* name;
  void (*change)(sim::BoardConfig&);
  uint64_t vendor;  // config offset 0
  uint64_t bar;     // config offset 0x10
  // Read at the default window address, so a moved window gives all ones here just as an absent
  // device does.
  uint64_t frap;    // window +0x50
};

class SpiPresenceTest : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(SpiPresenceTest, ConfigurationDecidesWhatSoftwareSees) {
  const PresenceCase& c = GetParam();
  sim::BoardConfig config;
  c.change(config);
  SpiBench bench(config);
  EXPECT_EQ(bench.read(2, kSpiConfig), c.vendor);
  EXPECT_EQ(bench.read(4, kSpiConfig + 0x10), c.bar);
  EXPECT_EQ(bench.read(4, kWindow + 0x50), c.frap);
  // Where the window answers, FDOC starts at zero; elsewhere it reads as all ones like the rest.
  EXPECT_EQ(bench.read(4, kWindow + kFdoc), c.frap == 0xFFFFFFFF ? 0xFFFFFFFFu : 0u);
}

// Absent and LeftOff reach the same result by different settings. Unassigned keeps the function
// visible but with a zero base, and OtherBar shows the low 12 bits of the base being dropped:
// 0xFE011FFF reads back as 0xFE011000.
INSTANTIATE_TEST_SUITE_P(
    Cases, SpiPresenceTest,
    ::testing::Values(
        PresenceCase{"Present", [](sim::BoardConfig&) {}, 0x8086, 0xFE010000, 0x0A0B},
        PresenceCase{"OtherBar", [](sim::BoardConfig& c) { c.spi.bar = 0xFE011FFF; }, 0x8086, 0xFE011000,
                     0xFFFFFFFF},
        PresenceCase{"Absent", [](sim::BoardConfig& c) { c.spi.presence = sim::SpiPresence::Absent; }, 0xFFFF,
                     0xFFFFFFFF, 0xFFFFFFFF},
        PresenceCase{"Unassigned", [](sim::BoardConfig& c) { c.spi.presence = sim::SpiPresence::Unassigned; }, 0x8086,
                     0, 0xFFFFFFFF},
        PresenceCase{"LeftOff", [](sim::BoardConfig& c) { c.absent.insert(sim::DeviceKind::Spi); }, 0xFFFF,
                     0xFFFFFFFF, 0xFFFFFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiController, AnswersWithItsDeviceIdAndAMovedWindow) {
  sim::BoardConfig config;
  config.spi.deviceId = 0xA324;
  config.spi.bar = 0xFE020000;
  SpiBench bench(config);
  // The device id is the high half of this dword and the vendor id 0x8086 the low half.
  EXPECT_EQ(bench.read(4, kSpiConfig), 0xA3248086u);
  EXPECT_EQ(bench.read(4, 0xFE020050), 0x0A0Bu);
  EXPECT_EQ(bench.board.spi().base(), 0xFE020000u);
  // The last byte of the 4 KiB window still belongs to the device after the move.
  EXPECT_EQ(bench.board.bus().deviceName(sim::Space::Memory, 0xFE020FFF), "spi");
}

TEST(SpiController, OnlyWritesToTheControlRegisterHaveEffect) {
  SpiBench bench;
  const SpiController& spi = bench.board.spi();
  EXPECT_TRUE(spi.accessHasEffect(kWindow + kFdoc, 4, true));
  // An access that touches just one byte of the register counts as well.
  EXPECT_TRUE(spi.accessHasEffect(kWindow + kFdoc + 2, 1, true));
  EXPECT_FALSE(spi.accessHasEffect(kWindow + kFdoc, 4, false));
  EXPECT_FALSE(spi.accessHasEffect(kWindow + kFdod, 4, true));
  EXPECT_FALSE(spi.accessHasEffect(kWindow + 0x50, 4, true));
}

TEST(SpiController, RefusesWhatNoDescriptorCanSay) {
  // The constructor does the checking, so building the controller is enough and no board is
  // needed.
  auto make = [](void (*change)(sim::SpiControllerConfig&)) {
    sim::SpiControllerConfig config;
    change(config);
    return SpiController(config);
  };
  EXPECT_THROW(make([](auto& c) { c.components = {{5}, {5}, {5}}; }), std::invalid_argument);
  EXPECT_THROW(make([](auto& c) { c.components.clear(); }), std::invalid_argument);
  // A density code has four bits in the descriptor, and 16 needs five.
  EXPECT_THROW(make([](auto& c) { c.components = {{16}}; }), std::invalid_argument);
  // Regions are stored in 4 KiB units, so a limit must end in 0xFFF; 0x1FFE could not be
  // expressed.
  EXPECT_THROW(make([](auto& c) { c.regions[4] = sim::SpiFlashRegion{0x1000, 0x1FFE}; }), std::invalid_argument);
  // A base above the limit is how the descriptor marks an unused region, so it cannot describe a
  // used one.
  EXPECT_THROW(make([](auto& c) { c.regions[4] = sim::SpiFlashRegion{0x2000, 0x1FFF}; }), std::invalid_argument);
  // The smallest region accepted here is a single 4 KiB block.
  EXPECT_NO_THROW(make([](auto& c) { c.regions[4] = sim::SpiFlashRegion{0x1000, 0x1FFF}; }));
}

TEST(SpiController, TheDescriptorValidBitFollowsTheDescriptor) {
  constexpr uint32_t kHsfsts = 0x04;
  struct Case {
    const char* name;
    bool valid;
    // Bit 14 says the descriptor is valid and bit 15 that it is locked. Erased flash loses the
    // first but keeps the second: 0x8000.
    uint32_t hsfsts;
    uint32_t signature, frap, freg1;
  };
  const Case cases[] = {
      {"descriptor", true, 0xC000, SpiController::kSignature, 0x0A0B, 0x0FFF0A00},
      // Erased flash: no signature, nothing loaded into the access and region registers.
      {"erased", false, 0x8000, 0xFFFFFFFF, 0, 0},
  };
  for (const Case& c : cases) {
    sim::BoardConfig config;
    config.spi.descriptorValid = c.valid;
    SpiBench bench(config);
    EXPECT_EQ(bench.read(4, kWindow + kHsfsts) & 0xC000, c.hsfsts) << c.name;
    // A 16-bit read has to show the same two bits: 3 with a descriptor, 2 without.
    EXPECT_EQ(bench.read(2, kWindow + kHsfsts) >> 14, c.hsfsts >> 14) << c.name;
    EXPECT_EQ(bench.board.spi().descriptorValid(), c.valid) << c.name;
    EXPECT_EQ(bench.descriptor(0, 0), c.signature) << c.name;
    EXPECT_EQ(bench.read(4, kWindow + 0x50), c.frap) << c.name;
    EXPECT_EQ(bench.read(4, kWindow + 0x58), c.freg1) << c.name;
  }
}

TEST(SpiController, TheWindowAnswersOnlyWhileMemoryDecodeIsOn) {
  for (const bool decodeAtReset : {true, false}) {
    sim::BoardConfig config;
    config.spi.memoryDecode = decodeAtReset;
    SpiBench bench(config);
    const std::string name = decodeAtReset ? "decode on" : "decode off";
    // Bit 1 of the PCI command register switches memory decode. Configuration space answers in
    // both cases, so software can still turn decode on.
    const uint64_t command = bench.read(2, kSpiConfig + 4);
    EXPECT_EQ((command & 2) != 0, decodeAtReset) << name;
    EXPECT_EQ(bench.read(4, kWindow + 0x50), decodeAtReset ? 0x0A0Bu : 0xFFFFFFFFu) << name;
    EXPECT_EQ(bench.read(2, kWindow + 0x04), decodeAtReset ? 0xC000u : 0xFFFFu) << name;
    // A selection written while decode is off is lost.
    bench.write(4, kWindow + kFdoc, 0x1000);
    // Asked of the controller itself, because with decode off the window would read as all ones
    // and could not show whether the selection was stored.
    EXPECT_EQ(bench.board.spi().descriptorControl(), decodeAtReset ? 0x1000u : 0u) << name;
    EXPECT_EQ(bench.board.spi().accessHasEffect(kWindow + kFdoc, 4, true), decodeAtReset) << name;

    // Software turns decode on or off through the command register; the window follows at once.
    bench.write(2, kSpiConfig + 4, command ^ 2);
    EXPECT_EQ(bench.read(4, kWindow + 0x50), decodeAtReset ? 0xFFFFFFFFu : 0x0A0Bu) << name;
    EXPECT_EQ(bench.board.spi().decoding(), !decodeAtReset) << name;
  }
}

TEST(SpiFlashComponent, SizesMapToDensityCodes) {
  // Code 0 is 512 KiB and each step doubles it: 0x80000 << 5 = 0x1000000.
  EXPECT_EQ(sim::SpiFlashComponent::OfSize(0x80000).densityCode, 0);
  EXPECT_EQ(sim::SpiFlashComponent::OfSize(0x1000000).densityCode, 5);
  EXPECT_EQ(sim::SpiFlashComponent::OfSize(0x4000000).densityCode, 7);
  EXPECT_EQ(sim::SpiFlashComponent{6}.size(), 0x2000000u);
  // 3 MiB is not a power of two times 512 KiB, and the 256 KiB below is smaller than code 0, so
  // neither has a code.
  EXPECT_THROW(sim::SpiFlashComponent::OfSize(0x300000), std::invalid_argument);
  EXPECT_THROW(sim::SpiFlashComponent::OfSize(0x40000), std::invalid_argument);
}

}  // namespace
