/*
 * Checks how sim::ImageSymbols reads a symbol file, finds functions by address and by name, finds
 * data by name, and refuses malformed text. Nearly all of it rests on one JSON text, kSymbolsJson,
 * and the refusal cases are mostly made by changing one spot in it, so a change to its wording
 * must be matched in the strings those cases search for. The last test goes through a temporary
 * file, to check that a loaded file answers lookups and that a failed load names its path.
 */
#include "sim/images/image_symbols.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

// As the build writes it, but with the functions out of order and a gap
// between the second and third.
constexpr const char* kSymbolsJson = R"({
  "image": "BoardDxe", "machine": "x64", "preferred_base": 5368709120,
  "functions": [
    {"rva": 4096, "end": 4100, "name": "PortRead8"},
    {"rva": 4200, "end": 4300, "name": "board_dxe::OnExitBootServices"},
    {"rva": 4100, "end": 4106, "name": "PortWrite8"}],
  "data": [
    {"rva": 16384, "name": "efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID",
     "symbol": "?EFI_VARIABLE_ARCH_PROTOCOL_GUID@efi@@3UEFI_GUID@1@B"},
    {"rva": 16400, "name": "boardDxeRelocAnchor", "symbol": "boardDxeRelocAnchor"}],
  "roots": [{"name": "board_dxe::OnExitBootServices", "rva": 4200, "bytes": 8}]
})";

TEST(ImageSymbols, ReadsTheFileTheBuildWrites) {
  const sim::ImageSymbols symbols = sim::ImageSymbols::Parse(kSymbolsJson);
  EXPECT_EQ(symbols.image(), "BoardDxe");
  EXPECT_TRUE(symbols.is64());
  // The 5368709120 of the text is 0x140000000, which does not fit in 32 bits; a base cut short on
  // the way would come out as 0x40000000.
  EXPECT_EQ(symbols.preferredBase(), 0x140000000u);
  ASSERT_EQ(symbols.functions().size(), 3u);
  EXPECT_EQ(symbols.functions()[1].name, "PortWrite8");  // sorted by rva
  ASSERT_EQ(symbols.roots().size(), 1u);
  EXPECT_EQ(symbols.roots()[0].name, "board_dxe::OnExitBootServices");
  EXPECT_EQ(symbols.roots()[0].rva, 4200u);
  EXPECT_EQ(symbols.roots()[0].bytes, 8u);
  EXPECT_FALSE(sim::ImageSymbols::Parse(R"({"image": "BoardPei", "machine": "ia32", "preferred_base": 4194304,
                                            "functions": [], "data": [], "roots": []})")
                   .is64());
}

// A function holds the addresses from its rva up to but not including its end. The table probes
// both sides of each boundary: 4099 is the last byte of PortRead8, 4100 is its end and already the
// first byte of PortWrite8, and 4106 to 4199 is the gap that belongs to no function.
TEST(ImageSymbols, FindsTheFunctionHoldingAnRva) {
  const sim::ImageSymbols symbols = sim::ImageSymbols::Parse(kSymbolsJson);
  const struct {
    uint32_t rva;
    const char* function;  // nullptr: none
  } cases[] = {
      {0, nullptr},           {4095, nullptr},      {4096, "PortRead8"},
      {4099, "PortRead8"},    {4100, "PortWrite8"}, {4105, "PortWrite8"},
      {4106, nullptr},        {4199, nullptr},      {4200, "board_dxe::OnExitBootServices"},
      {4299, "board_dxe::OnExitBootServices"},      {4300, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const auto& test : cases) {
    const sim::ImageFunction* found = symbols.functionAt(test.rva);
    if (test.function == nullptr) {
      // The streamed text is evaluated only when the check fails, so found->name is read only when
      // found is not null.
      EXPECT_EQ(found, nullptr) << test.rva << " is in " << found->name;
    } else {
      ASSERT_NE(found, nullptr) << test.rva;
      EXPECT_EQ(found->name, test.function) << test.rva;
    }
  }
}

TEST(ImageSymbols, FindsFunctionsAndDataByName) {
  const sim::ImageSymbols symbols = sim::ImageSymbols::Parse(kSymbolsJson);
  EXPECT_EQ(symbols.functionRva("PortWrite8"), 4100u);
  EXPECT_EQ(symbols.functionRva("board_dxe::OnExitBootServices"), 4200u);
  // The name has to match with its namespace; the bare last part finds nothing.
  EXPECT_EQ(symbols.functionRva("OnExitBootServices"), std::nullopt);
  EXPECT_EQ(symbols.dataRva("efi::EFI_VARIABLE_ARCH_PROTOCOL_GUID"), 16384u);
  // Data answers to its readable name and to the linker's symbol alike, both giving the same rva.
  EXPECT_EQ(symbols.dataRva("?EFI_VARIABLE_ARCH_PROTOCOL_GUID@efi@@3UEFI_GUID@1@B"), 16384u);
  EXPECT_EQ(symbols.dataRva("boardDxeRelocAnchor"), 16400u);
  EXPECT_EQ(symbols.dataRva("PortRead8"), std::nullopt);  // a function is no data
}

TEST(ImageSymbols, RefusesMalformedFiles) {
  const std::string good = kSymbolsJson;
  // Changes the first occurrence of a string in a fresh copy of the good text. If the string is
  // not there, find returns npos and replace throws std::out_of_range, so a stale case stops the
  // test instead of quietly parsing the good text.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const struct {
    const char* what;
    std::string text;
    const char* message;
  } cases[] = {
      {"not JSON", good.substr(0, good.size() / 2), "image symbols"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"no image", replaced(R"("image": "BoardDxe",)", ""), "\"image\""},
      {"unknown machine", replaced(R"("x64")", R"("arm64")"), "unknown machine \"arm64\""},
      {"base as text", replaced("5368709120", R"("0x140000000")"), "\"preferred_base\""},
      {"negative rva", replaced(R"("rva": 4096)", R"("rva": -1)"), "\"rva\" of function 0"},
      {"rva beyond 32 bits", replaced(R"("rva": 4096)", R"("rva": 4294967296)"), "too large"},
      {"function ending before it starts", replaced(R"("end": 4100)", R"("end": 4000)"), "ends before it starts"},
      {"function without a name", replaced(R"(, "name": "PortRead8")", ""), "\"name\""},
      {"data without the linker's name", replaced(R"(, "symbol": "boardDxeRelocAnchor")", ""), "\"symbol\""},
      {"roots not a list", replaced(R"("roots": [)", R"("roots": {"x": [)") + "}", "\"roots\" is not a list"},
      {"root without its figure", replaced(R"(, "bytes": 8)", ""), "\"bytes\""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    try {
      sim::ImageSymbols::Parse(test.text);
      ADD_FAILURE() << "parsed";
    } catch (const std::runtime_error& error) {
      // Only a part of the message is compared, enough to show that the refusal came from the
      // intended fault and not from another one.
      EXPECT_NE(std::string(error.what()).find(test.message), std::string::npos) << error.what();
    }
  }
}

TEST(ImageSymbols, LoadsAFileAndNamesOneItCannotRead) {
  // The process id in the name keeps test processes running at the same time from sharing the
  // file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("image_symbols_test." + std::to_string(getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Load opens it.
  std::ofstream(path) << kSymbolsJson;
  const sim::ImageSymbols symbols = sim::ImageSymbols::Load(path);
  // Removed at once, so that the same path can stand for a file that cannot be read further down.
  std::filesystem::remove(path);
  EXPECT_EQ(symbols.functionRva("PortRead8"), 4096u);
  try {
    sim::ImageSymbols::Load(path);
    ADD_FAILURE() << "loaded a removed file";
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path.string()), std::string::npos) << error.what();
  }
}

}  // namespace
