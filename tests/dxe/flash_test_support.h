// What the flash tests share:
//  - FlashBoard: a DxeBoard with a simulated DXE core whose boot and DXE
//    services the module's globals point at, for driving the flash layer's
//    operations one by one;
//  - test-local fakes of the two PCD protocols and of the SPI flash access
//    protocol, so that each case decides exactly what they answer, and a
//    record of what they were asked;
//  - byte builders for part-table entries and SFDP spaces.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "flash/flash_part.h"
#include "platform/efi/protocols/platform_protocols.h"
#include "tests/dxe/dxe_test_support.h"

namespace flash_testing {

// The flash layer's globals (and the post-code switch) back at their load values.
void ResetFlashModule();

// A core with no PCD protocol and no SPI flash protocol unless a test installs one.
sim::DxeConfig BareCore();

class FlashBoard : public dxe_testing::DxeBoard {
 public:
  explicit FlashBoard(sim::DxeConfig dxe = BareCore(),
                      const sim::BoardConfig& board = dxe_testing::QuickBoard());
  ~FlashBoard();

  sim::DxeCore& core() { return *core_; }
  // The calls of the core's record naming this service, in order.
  std::vector<sim::DxeServiceCall> callsOf(const std::string& service) const;
  // Index of the first call of `service` whose detail contains `detail`; -1 when none.
  int indexOf(const std::string& service, const std::string& detail = "") const;

 private:
  std::unique_ptr<sim::DxeCore> core_;
};

// ---- The part database -------------------------------------------------------

enum class PartSpace : uint8_t { Header, Parameters, Aux1, Aux2, Other };

struct PcdCall {
  enum Kind : uint8_t { Get32, Set32, GetSize, GetPtr, GetNextToken } kind;
  PartSpace space;  // GetSize, GetPtr, GetNextToken
  uint64_t token;   // the token asked about (GetNextToken: the one handed in)
  uint64_t value;   // Set32: the value; GetNextToken: the token answered
  // Get32, Set32, GetSize, GetPtr: whether the database holds the token (its
  // space lists it). Asked about one it does not hold, a real database's
  // answer is undefined.
  bool held = true;
};

// Both PCD protocols over a part table held here. One instance at a time.
class FakePartDatabase {
 public:
  FakePartDatabase();
  ~FakePartDatabase();
  FakePartDatabase(const FakePartDatabase&) = delete;
  FakePartDatabase& operator=(const FakePartDatabase&) = delete;

  efi::TOKEN_PCD_PROTOCOL tokenProtocol{};
  efi::EFI_PCD_PROTOCOL pcdProtocol{};

  // The value of the remembered-part token.
  uint32_t remembered = 0;
  // Entries of each space by token; the header space's tokens are walked in `order`.
  std::map<uint64_t, std::vector<uint8_t>> entries[4];
  std::vector<uint64_t> order;
  // Spaces the database does not know at all: GetNextToken of them fails.
  // Every other space lists its tokens: the header space in `order`, the
  // others in token order.
  std::set<PartSpace> unknownSpaces;
  // Header walk quirks: GetNextToken from these tokens answers the token
  // itself, or this token instead of the table's next one.
  std::optional<uint64_t> stuckAt;
  std::map<uint64_t, uint64_t> nextOverride;

  // Adds a part: its header, and each other entry when given.
  void addPart(uint64_t token, std::vector<uint8_t> header, std::optional<std::vector<uint8_t>> parameters,
               std::optional<std::vector<uint8_t>> aux1 = std::nullopt,
               std::optional<std::vector<uint8_t>> aux2 = std::nullopt);

  std::vector<PcdCall> calls;
  // The tokens whose header entry was fetched, in order: the candidates tried.
  std::vector<uint64_t> tried() const;
  std::vector<PcdCall> callsOf(PcdCall::Kind kind) const;
  size_t callsFor(PartSpace space, uint64_t token) const;
  // The questions about tokens the database does not hold.
  std::vector<PcdCall> undefinedQuestions() const;
};

// ---- The SPI flash access protocol ---------------------------------------------

struct SpiFlashCall {
  bool sfdp;  // false: ReadJedecId
  bool thisInterface;
  uint8_t component;
  uint32_t address;
  uint32_t count;
  size_t postCodesBefore;  // post codes the board had seen when the call came
};

class FakeSpiFlash {
 public:
  explicit FakeSpiFlash(sim::Board* board = nullptr);
  ~FakeSpiFlash();
  FakeSpiFlash(const FakeSpiFlash&) = delete;
  FakeSpiFlash& operator=(const FakeSpiFlash&) = delete;

  efi::SPI_FLASH_ACCESS_PROTOCOL protocol{};

  std::vector<uint8_t> jedecId;  // bytes in the order the part sends them; 0xFF beyond
  efi::EFI_STATUS jedecStatus = efi::EFI_SUCCESS;  // an error leaves the buffer alone
  std::vector<uint8_t> sfdp;  // the SFDP space from address 0; 0xFF beyond
  // Status of the first and later SFDP reads; an error leaves the buffer alone.
  efi::EFI_STATUS firstSfdpStatus = efi::EFI_SUCCESS;
  efi::EFI_STATUS laterSfdpStatus = efi::EFI_SUCCESS;

  std::vector<SpiFlashCall> calls;

  sim::Board* board;
};

// ---- Entry builders -------------------------------------------------------------

std::vector<uint8_t> HeaderEntry(uint8_t kind, uint32_t partId, uint32_t partWord = 0, uint16_t blockSize256 = 0x10,
                                 uint16_t blockCount = 0x100);
// 28 bytes: four leading bytes, then the three addresses.
std::vector<uint8_t> ParallelEntry(uint64_t idAddress, uint64_t commandAddress1 = 0, uint64_t commandAddress2 = 0);

struct SpiEntryFields {
  std::array<uint8_t, 12> commands{};
  std::array<uint8_t, 7> flagBytes{};
  std::array<uint8_t, 4> extraBytes{};
  uint32_t eraseBlockSize = 0;
  uint32_t extraWord = 0;
};
// 40 bytes laid out as the module reads an SPI part's parameter entry.
std::vector<uint8_t> SpiEntry(const SpiEntryFields& fields);
// An SPI entry whose identifier is `idLength` bytes long.
std::vector<uint8_t> SpiEntryWithIdLength(uint8_t idLength, uint32_t eraseBlockSize = 0x1000);

struct SfdpFields {
  uint8_t tableWords = 9;
  uint32_t tablePointer = 0x30;
  uint8_t eraseInfo = 0xE5;  // 4 KiB erase, 64-byte write granularity, volatile status bits
  uint8_t eraseOpcode = 0x20;
  uint32_t density = 0x00FFFFFF;  // 16 Mbit
  const char* signature = "SFDP";
};
// A header, one parameter header and a basic table of `tableWords` words
// (filler words after the density).
std::vector<uint8_t> SfdpSpace(const SfdpFields& fields);

}  // namespace flash_testing
