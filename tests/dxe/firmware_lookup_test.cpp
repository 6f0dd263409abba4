// The shared service layer: configuration tables by GUID, GUID HOBs in lists
// good and broken, and the protocol watch event.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dxe/board_dxe.h"
#include "dxe/firmware_lookup.h"
#include "platform/efi/efi_guids.h"
#include "tests/dxe/dxe_test_support.h"

namespace {

using board_dxe::FindConfigurationTable;
using board_dxe::FindGuidHob;

constexpr efi::EFI_GUID kOther = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
const efi::EFI_GUID& kTsc = efi::TSC_FREQUENCY_TABLE_GUID;

// A HOB list built byte by byte, so a test can break it anywhere.
class HobBytes {
 public:
  // The length goes into the header as given, while the bytes added are 8 plus the body, so a test
  // can make the two disagree. A well-formed HOB needs length = 8 + body size. The four header
  // bytes after type and length stay 0.
  HobBytes& hob(uint16_t type, uint16_t length, std::vector<uint8_t> body = {}) {
    const size_t start = bytes_.size();
    bytes_.resize(start + 8, 0);
    std::memcpy(&bytes_[start], &type, 2);
    std::memcpy(&bytes_[start + 2], &length, 2);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
  }
  HobBytes& guidHob(const efi::EFI_GUID& guid, uint64_t data, uint16_t length = 32) {
    std::vector<uint8_t> body(24);
    std::memcpy(body.data(), &guid, 16);
    std::memcpy(body.data() + 16, &data, 8);
    // Cuts or pads the body to the stated length: 32 holds 8 + 16 + 8 bytes, whereas 16 keeps just
    // the first half of the GUID. A length below 8 gives an empty body instead of an underflow.
    body.resize(length >= 8 ? length - 8 : 0);
    return hob(efi::EFI_HOB_TYPE_GUID_EXTENSION, length, body);
  }
  HobBytes& end() { return hob(efi::EFI_HOB_TYPE_END_OF_HOB_LIST, 8); }
  uint8_t* data() { return bytes_.data(); }
  size_t offsetOf(const void* p) const { return static_cast<const uint8_t*>(p) - bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

class FirmwareLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    dxe_testing::ResetBoardDxe();
    board_dxe::systemTable = &systemTable_;
  }
  // The fixture keeps the vector because the system table holds a bare pointer into it.
  void setTables(std::vector<efi::EFI_CONFIGURATION_TABLE> tables) {
    tables_ = std::move(tables);
    systemTable_.NumberOfTableEntries = tables_.size();
    systemTable_.ConfigurationTable = tables_.data();
  }

  efi::EFI_SYSTEM_TABLE systemTable_{};
  std::vector<efi::EFI_CONFIGURATION_TABLE> tables_;
};

TEST_F(FirmwareLookup, TheFirstTableWithTheGuidIsFound) {
  uint64_t first = 1, second = 2;
  setTables({{kOther, nullptr}, {kTsc, &first}, {kTsc, &second}});
  // Starts out non-null, so the result shows what the lookup wrote.
  efi::VOID* table = reinterpret_cast<efi::VOID*>(0x1);
  EXPECT_EQ(FindConfigurationTable(&kTsc, &table), efi::EFI_SUCCESS);
  EXPECT_EQ(table, &first);
}

TEST_F(FirmwareLookup, AMissingTableIsNotFoundAndTheOutputCleared) {
  setTables({{kOther, &systemTable_}});
  efi::VOID* table = reinterpret_cast<efi::VOID*>(0x1);
  EXPECT_EQ(FindConfigurationTable(&kTsc, &table), efi::EFI_NOT_FOUND);
  EXPECT_EQ(table, nullptr);
  setTables({});
  EXPECT_EQ(FindConfigurationTable(&kOther, &table), efi::EFI_NOT_FOUND);
}

TEST_F(FirmwareLookup, GuidHobsAreFoundPastOtherHobs) {
  HobBytes list;
  list.hob(efi::EFI_HOB_TYPE_HANDOFF, 56, std::vector<uint8_t>(48)).guidHob(kOther, 7).guidHob(kTsc, 42).end();
  board_dxe::hobList = list.data();
  const efi::EFI_HOB_GUID_TYPE* hob = FindGuidHob(&kTsc);
  ASSERT_NE(hob, nullptr);
  // The hand-off HOB takes 56 bytes and the one for kOther 32, so the match starts at offset 88.
  // Its data follows the 24 bytes of header and GUID.
  EXPECT_EQ(list.offsetOf(hob), 56u + 32u);
  uint64_t data = 0;
  std::memcpy(&data, hob + 1, 8);
  EXPECT_EQ(data, 42u);
}

// A step of 0 would never move on, and one of 4 would land inside the same header. Both lists hold
// a good kTsc HOB behind the bad one, so a null result shows that the search stopped there and did
// not skip ahead.
TEST_F(FirmwareLookup, BrokenListsEndTheSearchWithoutAnswer) {
  struct Case {
    const char* name;
    HobBytes list;
  };
  std::vector<Case> cases;
  cases.push_back({"no such GUID", HobBytes().guidHob(kOther, 1).end()});
  cases.push_back({"zero-length HOB first", HobBytes().hob(0x0003, 0).guidHob(kTsc, 1).end()});
  cases.push_back({"length below the header", HobBytes().hob(0x0003, 4).guidHob(kTsc, 1).end()});
  // Too short to carry a GUID: its GUID would be read from the next HOB.
  cases.push_back({"GUID HOB without room for its GUID", HobBytes().guidHob(kTsc, 1, 16).end()});
  for (Case& c : cases) {
    board_dxe::hobList = c.list.data();
    EXPECT_EQ(FindGuidHob(&kTsc), nullptr) << c.name;
  }
  board_dxe::hobList = nullptr;
  EXPECT_EQ(FindGuidHob(&kTsc), nullptr) << "no HOB list";
}

}  // namespace
