// The SPI flash access protocol of the simulated DXE core, located and called
// through its members as a driver does: JEDEC id and SFDP reads of the fitted
// part, and the calls it refuses.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <vector>

#include "platform/efi/efi_guids.h"
#include "platform/efi/protocols/platform_protocols.h"
#include "sim/cores/dxe_core.h"
#include "sim/devices/spi_flash_part.h"

namespace {

using namespace efi;
using sim::DxeDefect;

// Sets only the name, id and size; every other field keeps the default of SpiFlashPartConfig.
sim::SpiFlashPartConfig Part(std::string name, std::vector<uint8_t> jedecId, uint64_t size) {
  sim::SpiFlashPartConfig config;
  config.name = std::move(name);
  config.jedecId = std::move(jedecId);
  config.size = size;
  return config;
}

// The part and the core are both optional, so that one test can fit several parts in turn by
// calling start() again. Each call drops the records of the previous core.
class DxeSpiFlashTest : public ::testing::Test {
 public:
  void start(const sim::SpiFlashPartConfig& partConfig = {}, bool protocolAtStart = true, bool withPart = true) {
    // The old core goes first because it may hold a pointer to the part, which the next line
    // destroys and rebuilds.
    core.reset();
    part.emplace(partConfig);
    sim::DxeConfig config;
    // The part is built either way; withPart decides only whether the core is told about it.
    config.spiFlashPart = withPart ? &*part : nullptr;
    config.spiFlashProtocolAtStart = protocolAtStart;
    core.emplace(board, config);
    void* interface = nullptr;
    // A failed lookup sets spi to null, so a pointer from the previous core does not linger.
    spi = core->systemTable()->BootServices->LocateProtocol(&SPI_FLASH_ACCESS_PROTOCOL_GUID, nullptr, &interface) ==
                  EFI_SUCCESS
              ? static_cast<SPI_FLASH_ACCESS_PROTOCOL*>(interface)
              : nullptr;
  }

  const sim::DxeServiceCall& lastCall() const { return core->calls().back(); }

  sim::Board board;
  std::optional<sim::SpiFlashPart> part;
  // Declared after the part and the board, so it is destroyed while both still exist.
  std::optional<sim::DxeCore> core;
  SPI_FLASH_ACCESS_PROTOCOL* spi = nullptr;
};

TEST_F(DxeSpiFlashTest, ReadJedecIdGivesTheFittedPartsBytesInTheOrderItSendsThem) {
  struct Case {
    sim::SpiFlashPartConfig part;
    const char* detail;
  };
  // Sizes are in bytes: 16 << 20 is 16777216 and 8 << 20 is 8388608. The detail strings list the
  // id bytes in the same order as the vector.
  const Case cases[] = {
      {Part("W25Q128JV", {0xEF, 0x40, 0x18}, 16 << 20), "3 bytes: EF 40 18"},
      {Part("MX25L12835F", {0xC2, 0x20, 0x18}, 16 << 20), "3 bytes: C2 20 18"},
      {Part("W25Q64JV", {0xEF, 0x40, 0x17}, 8 << 20), "3 bytes: EF 40 17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part.name);
    start(c.part);
    ASSERT_NE(spi, nullptr);
    std::array<uint8_t, 3> id{};
    ASSERT_EQ(spi->ReadJedecId(spi, 0, id.size(), id.data()), EFI_SUCCESS);
    EXPECT_EQ(std::vector<uint8_t>(id.begin(), id.end()), c.part.jedecId);
    EXPECT_EQ(lastCall().service, "SpiFlash.ReadJedecId");
    EXPECT_EQ(lastCall().detail, c.detail);
    EXPECT_TRUE(core->defects().empty());
  }
}

TEST_F(DxeSpiFlashTest, ReadSfdpReadsThePartsSfdpSpaceFromTheAddressGiven) {
  start();
  const std::vector<uint8_t>& sfdp = part->sfdp();
  // Guards the iterator arithmetic below, which would run past the end of a shorter table.
  ASSERT_GE(sfdp.size(), 16u);
  std::array<uint8_t, 16> bytes{};
  ASSERT_EQ(spi->ReadSfdp(spi, 0, 0, bytes.size(), bytes.data()), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), std::vector<uint8_t>(sfdp.begin(), sfdp.begin() + 16));
  // The first four bytes are the SFDP signature in ASCII, which the call record shows as 53 46 44
  // 50.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), (std::vector<uint8_t>{'S', 'F', 'D', 'P'}));
  EXPECT_TRUE(lastCall().detail.starts_with("16 bytes at 0x0: 53 46 44 50 ")) << lastCall().detail;
  EXPECT_EQ(lastCall().bytes, std::vector<uint8_t>(sfdp.begin(), sfdp.begin() + 16));

  // A read from a non-zero address: 4 bytes at 8 must give bytes 8 to 11 of the table, not its
  // start.
  std::array<uint8_t, 4> word{};
  ASSERT_EQ(spi->ReadSfdp(spi, 0, 8, word.size(), word.data()), EFI_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(word.begin(), word.end()), std::vector<uint8_t>(sfdp.begin() + 8, sfdp.begin() + 12));
  // The expected text is built from the part's own table, so it stays right if the default table
  // changes.
  EXPECT_EQ(lastCall().detail, fmt::format("4 bytes at 0x8: {:02X} {:02X} {:02X} {:02X}", sfdp[8], sfdp[9], sfdp[10],
                                           sfdp[11]));
  EXPECT_EQ(lastCall().bytes, std::vector<uint8_t>(sfdp.begin() + 8, sfdp.begin() + 12));
}

TEST_F(DxeSpiFlashTest, AnotherComponentOrNoBufferIsRefusedAndNothingIsWritten) {
  start();
  // A non-zero fill, so that a refused call that cleared the buffer would be noticed as well.
  std::array<uint8_t, 3> buffer{0x5A, 0x5A, 0x5A};
  struct Case {
    const char* what;
    UINT8 component;
    UINT8* buffer;
    const char* detail;
  };
  const Case cases[] = {
      {"component 1", 1, buffer.data(), "component 1: not fitted"},
      {"component 255", 255, buffer.data(), "component 255: not fitted"},
      {"no buffer", 0, nullptr, "NULL buffer"},
  };
  // Both reads must refuse a bad component or buffer with the same status and the same detail
  // text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(spi->ReadJedecId(spi, c.component, 3, c.buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(lastCall().detail, c.detail);
    EXPECT_EQ(spi->ReadSfdp(spi, c.component, 0, 3, c.buffer), EFI_INVALID_PARAMETER);
    EXPECT_EQ(lastCall().detail, c.detail);
  }
  EXPECT_EQ(buffer, (std::array<uint8_t, 3>{0x5A, 0x5A, 0x5A}));
}

TEST_F(DxeSpiFlashTest, AnInterfaceThatIsNotThisOneIsRefusedAsADefect) {
  start();
  // The function pointers are identical, so only the address passed as the interface tells the
  // copy from the installed protocol.
  SPI_FLASH_ACCESS_PROTOCOL copy = *spi;  // the same members, another instance
  std::array<uint8_t, 3> buffer{};
  EXPECT_EQ(copy.ReadJedecId(&copy, 0, 3, buffer.data()), EFI_INVALID_PARAMETER);
  // Called through the real interface with a null one as the argument, which is recorded
  // separately as NULL.
  EXPECT_EQ(spi->ReadSfdp(nullptr, 0, 0, 3, buffer.data()), EFI_INVALID_PARAMETER);
  EXPECT_EQ(buffer, (std::array<uint8_t, 3>{}));
  ASSERT_EQ(core->defectsOf(DxeDefect::WrongInstance), 2u);
  EXPECT_EQ(core->defects()[0].detail, "SpiFlash.ReadJedecId with another interface");
  EXPECT_EQ(core->defects()[1].detail, "SpiFlash.ReadSfdp with NULL");
}

TEST_F(DxeSpiFlashTest, MembersTheCoreDoesNotProvideAnswerUnsupportedAndAreRecorded) {
  start();
  using NoArguments = EFI_STATUS(EFIAPI*)();
  // Views the protocol as an array of pointers, which holds only while its members are all
  // pointer-sized. Slots count from 0 and the recorded names from 1, so slot 3 is
  // SpiFlash.Member4.
  void* const* members = reinterpret_cast<void* const*>(spi);
  const std::pair<size_t, const char*> unprovided[] = {
      {0, "SpiFlash.Member1"}, {3, "SpiFlash.Member4"}, {6, "SpiFlash.Member7"}, {8, "SpiFlash.Member9"}};
  for (const auto& [slot, name] : unprovided) {
    SCOPED_TRACE(name);
    EXPECT_EQ(reinterpret_cast<NoArguments>(members[slot])(), EFI_UNSUPPORTED);
    EXPECT_EQ(lastCall().service, name);
    EXPECT_EQ(core->defects().back().detail, name);
  }
  EXPECT_EQ(core->defectsOf(DxeDefect::UnsupportedService), 4u);
}

TEST_F(DxeSpiFlashTest, TheProtocolNeedsAPartAndItsSwitch) {
  // Each of the first two starts removes one condition and the third has both, so a missing
  // protocol can be traced to the condition that was taken away.
  start({}, true, false);
  EXPECT_EQ(spi, nullptr) << "no part";
  start({}, false, true);
  EXPECT_EQ(spi, nullptr) << "switched off";
  start({}, true, true);
  EXPECT_NE(spi, nullptr);
}

}  // namespace
