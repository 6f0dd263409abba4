// The flash-parts campaign: a list of real flash parts by their data-sheet
// facts, one board per part, and a life per part and part-table mode that
// checks what BoardDxe identified against what the facts say it must.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/cores/flash_part_table.h"
#include "sim/life/events.h"
#include "sim/life/life.h"
#include "tools/campaign/life_outcome.h"

namespace campaign {

enum class FlashInterface : uint8_t {
  Spi,
  ParallelThreeCycle,  // identifier mode by AA/55/90 at 0x5555/0x2AAA/0x5555
  ParallelOneCycle,    // identifier mode by one 0x90 write (firmware hubs)
};

// One part as its data sheet describes it.
struct FlashPartFacts {
  std::string vendor;
  std::string name;
  FlashInterface interface = FlashInterface::Spi;
  // SPI: the bytes Read JEDEC ID sends, in order (1 to 8). Parallel: the
  // manufacturer and device bytes of identifier mode.
  std::vector<uint8_t> jedecId;
  uint64_t size = 0;  // bytes, a power of two
  std::optional<uint8_t> erase4kOpcode;  // SPI: the 4 KiB erase instruction, if the part has one
  bool sfdp = false;                     // SPI: answers Read SFDP
  uint32_t programGranularity = 256;     // SPI: bytes programmed at once
  bool nonVolatileProtection = true;     // SPI: block-protection bits kept over power cycles
  // The smallest block the part erases: 4 KiB with the 4 KiB erase, else as
  // listed (64 KiB unless the list says otherwise).
  uint64_t eraseBlockSize = 0;
  int line = 0;  // where the list gives the part
};

struct FlashPartsList {
  std::string source;
  std::vector<FlashPartFacts> parts;
};

// Throws boardsim::InputError ("file:line: problem") for anything that is not
// a real part's facts.
FlashPartsList ParseFlashPartsList(const std::string& text, const std::string& source);
FlashPartsList LoadFlashPartsList(const std::string& path);

enum class PartTableMode : uint8_t {
  Listed,       // an entry per part of the list, then the generic SFDP entry
  GenericOnly,  // only the generic SFDP entry
};
const char* ToString(PartTableMode mode);

// One life of the campaign: the part fitted and the table the database holds.
struct FlashPartsLife {
  std::string id;  // "<part name>/<mode>": stable while the part's name is
  size_t part = 0;
  PartTableMode mode = PartTableMode::Listed;
};

// Every part in list order, each in both modes (listed first).
std::vector<FlashPartsLife> PlanFlashPartsLives(const FlashPartsList& list);

// The token of the list's part at `index` in the part table.
uint32_t FlashPartToken(size_t index);
// The table entry for a part, written from its facts.
sim::FlashPartEntry FlashPartEntryFor(const FlashPartFacts& part, uint32_t token);
// The part table of a mode; the generic SFDP entry (the platform's) last.
std::vector<sim::FlashPartEntry> FlashPartTableFor(const FlashPartsList& list, PartTableMode mode);

// The default board with `fitted` as its only flash part (SPI behind the
// controller, with the descriptor following it; parallel at the top of the
// flash window with no SPI controller) and `table` as its part table.
sim::BoardSetup FlashPartBoard(const FlashPartFacts& fitted, std::vector<sim::FlashPartEntry> table);

// What identification must give for the list's part in a mode, from the facts.
struct ExpectedIdentification {
  bool found = false;
  uint32_t token = 0;
  std::string name;  // the entry's; it may be another part sharing the identifier
  uint32_t kind = 0;
  uint32_t partId = 0;
  uint8_t sizeCode = 0xFF;
  uint32_t blockSize = 0;
  uint32_t blockCount = 0;
  std::optional<sim::SpiParametersView> spi;
  std::string why;  // how it was found, or why nothing can be
};
ExpectedIdentification ExpectIdentification(const FlashPartsList& list, size_t part, PartTableMode mode);

// What the life showed of identification: the walk's last account line and
// token 273 afterwards.
struct FoundIdentification {
  std::optional<sim::FlashIdentifiedEvent> identified;
  uint32_t storedToken = 0;
};
// The problems, one line each; empty when identification is as expected.
// `specificTokens` are the table's tokens other than the generic entry's,
// none of which may be stored when nothing was identified.
std::vector<std::string> CheckIdentification(const ExpectedIdentification& expected, const FoundIdentification& found,
                                             const std::vector<uint32_t>& specificTokens);

// A cold boot and the DXE phase on `board` with the real modules, checked
// against `expected`. `detail` is extended with what was expected and found.
LifeOutcome RunIdentificationLife(const sim::BoardSetup& board, const ExpectedIdentification& expected,
                                  const sim::ModulePaths& modules, nlohmann::json detail = nlohmann::json::object());
// The planned life: its board from the list, its expectation from the facts.
LifeOutcome RunFlashPartsLife(const FlashPartsList& list, const FlashPartsLife& life, const sim::ModulePaths& modules);

}  // namespace campaign
