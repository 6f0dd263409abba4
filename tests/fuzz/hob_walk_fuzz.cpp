// BoardDxe's HOB walk: FindGuidHob over a HOB list built from the fuzz input,
// and the TSC frequency taken from it (InitTscFrequency, with no table and a
// PIT that would measure a known figure). The list keeps the HOB rules a
// producer keeps: lengths in multiples of 8 that end inside the list, and an
// end HOB last; a length below the header's own (a broken list) may appear
// anywhere. The list is one heap block of exactly its bytes, so a walk past
// its end is an ASan report. Checked against a walk of the harness's own.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "dxe/firmware_lookup.h"
#include "dxe/module_services.h"
#include "dxe/timing.h"
#include "platform/backend/host/host_bus_port.h"
#include "platform/efi/efi_guids.h"

namespace {

using namespace board_dxe;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "hob_walk property failed: %s\n", what);
  abort();
}

// The PIT's count ends at the first poll; the TSC moves this far between the
// two reads around the poll, so the calibration gives 1000 times as much.
constexpr uint64_t kTscStep = 3'000'000;
constexpr uint64_t kCalibrated = kTscStep * 1000;
uint64_t tsc = 0;

uint64_t BusAccess(void*, HostAccessKind kind, uint32_t, uint64_t address, uint64_t) {
  if (kind == kHostMemRead || kind == kHostMemWrite) Fail("the frequency lookup touched memory on the bus");
  if (kind == kHostIoRead && address == SYSTEM_CONTROL_PORT) return SYSTEM_CONTROL_OUT2;
  return 0;
}
uint64_t BusCpu(void*, HostCpuOp op, uint64_t*) {
  if (op == kHostCpuReadTsc) return tsc += kTscStep;
  return 0;
}
const HostBusPort bus = {nullptr, BusAccess, BusCpu};

std::vector<void*> pool;
const void* installed = nullptr;

efi::EFI_STATUS EFIAPI AllocatePool(efi::EFI_MEMORY_TYPE, efi::UINTN size, efi::VOID** buffer) {
  *buffer = malloc(size);
  pool.push_back(*buffer);
  return efi::EFI_SUCCESS;
}
efi::EFI_STATUS EFIAPI FreePool(efi::VOID* buffer) {
  for (auto& p : pool) {
    if (p == buffer) {
      free(p);
      p = nullptr;
      return efi::EFI_SUCCESS;
    }
  }
  Fail("a pool block that was not allocated was freed");
}
efi::EFI_STATUS EFIAPI InstallConfigurationTable(const efi::EFI_GUID* guid, efi::VOID* table) {
  if (!efi::SameGuid(*guid, efi::TSC_FREQUENCY_TABLE_GUID)) Fail("another table was installed");
  installed = table;
  return efi::EFI_SUCCESS;
}

efi::EFI_BOOT_SERVICES bootServicesTable;
efi::EFI_SYSTEM_TABLE systemTableInstance;

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The first GUID HOB with this GUID, by the rules the walk states.
const uint8_t* ReferenceFind(const uint8_t* list, const efi::EFI_GUID& guid) {
  for (const uint8_t* hob = list;;) {
    const uint16_t type = Le16(hob);
    const uint16_t length = Le16(hob + 2);
    if (type == efi::EFI_HOB_TYPE_END_OF_HOB_LIST || length < 8) return nullptr;
    if (type == efi::EFI_HOB_TYPE_GUID_EXTENSION && length >= 24 && memcmp(hob + 8, &guid, 16) == 0) return hob;
    hob += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider data(input, size);
  efi::EFI_GUID other;
  const std::vector<uint8_t> otherBytes = data.ConsumeBytes<uint8_t>(sizeof(other));
  memset(&other, 0, sizeof(other));
  if (!otherBytes.empty()) memcpy(&other, otherBytes.data(), otherBytes.size());

  // HOBs until the input runs out, then the end HOB.
  std::vector<uint8_t> list;
  while (data.remaining_bytes() > 0 && list.size() < 4096) {
    const uint8_t shape = data.ConsumeIntegral<uint8_t>();
    uint16_t type;
    switch (shape & 7) {
      case 0:
      case 1:
      case 2: type = efi::EFI_HOB_TYPE_GUID_EXTENSION; break;
      case 3: type = efi::EFI_HOB_TYPE_HANDOFF; break;
      case 4: type = efi::EFI_HOB_TYPE_RESOURCE_DESCRIPTOR; break;
      default: type = data.ConsumeIntegral<uint16_t>(); break;
    }
    uint16_t length;
    if ((shape & 0x38) == 0x38) {
      length = data.ConsumeIntegralInRange<uint16_t>(0, 7);  // broken here
    } else {
      length = static_cast<uint16_t>(8 * data.ConsumeIntegralInRange<uint16_t>(1, 8));
    }
    std::vector<uint8_t> hob(length < 8 ? 8 : length);
    hob[0] = static_cast<uint8_t>(type);
    hob[1] = static_cast<uint8_t>(type >> 8);
    hob[2] = static_cast<uint8_t>(length);
    hob[3] = static_cast<uint8_t>(length >> 8);
    if (hob.size() >= 24 && (shape & 0xC0) != 0) {
      // Mostly a GUID worth finding.
      const efi::EFI_GUID& guid = (shape & 0xC0) == 0x40 ? other : efi::TSC_FREQUENCY_TABLE_GUID;
      memcpy(hob.data() + 8, &guid, sizeof(guid));
      const std::vector<uint8_t> rest = data.ConsumeBytes<uint8_t>(hob.size() - 24);
      if (!rest.empty()) memcpy(hob.data() + 24, rest.data(), rest.size());
    } else {
      const std::vector<uint8_t> rest = data.ConsumeBytes<uint8_t>(hob.size() - 4);
      if (!rest.empty()) memcpy(hob.data() + 4, rest.data(), rest.size());
    }
    list.insert(list.end(), hob.begin(), hob.end());
  }
  const uint8_t end[8] = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};
  list.insert(list.end(), end, end + sizeof(end));
  auto block = std::make_unique<uint8_t[]>(list.size());
  if (!list.empty()) memcpy(block.get(), list.data(), list.size());

  hobList = block.get();
  const auto* found = reinterpret_cast<const uint8_t*>(FindGuidHob(&other));
  if (found != ReferenceFind(block.get(), other)) Fail("FindGuidHob found another HOB than the first of its GUID");

  // The frequency: the HOB's figure when it has a plausible one, else the PIT's.
  const uint8_t* tscHob = ReferenceFind(block.get(), efi::TSC_FREQUENCY_TABLE_GUID);
  uint64_t expected = kCalibrated;
  if (tscHob != nullptr && Le16(tscHob + 2) >= 32) {
    uint64_t figure;
    memcpy(&figure, tscHob + 24, sizeof(figure));
    if (figure >= 100'000'000 && figure <= 10'000'000'000) expected = figure;
  }
  bootServicesTable = {};
  bootServicesTable.AllocatePool = AllocatePool;
  bootServicesTable.FreePool = FreePool;
  bootServicesTable.InstallConfigurationTable = InstallConfigurationTable;
  systemTableInstance = {};
  systemTableInstance.BootServices = &bootServicesTable;
  systemTable = &systemTableInstance;
  bootServices = &bootServicesTable;
  installed = nullptr;
  TscFrequency = 0;
  BoardHostAttach(&bus);
  const efi::EFI_STATUS status = InitTscFrequency();
  BoardHostAttach(nullptr);
  if (status != efi::EFI_SUCCESS || TscFrequency != expected) Fail("the frequency is not the first HOB's or the PIT's");
  if (installed == nullptr || *static_cast<const uint64_t*>(installed) != expected) Fail("the table is not published");

  for (void* p : pool) free(p);
  pool.clear();
  hobList = nullptr;
  systemTable = nullptr;
  bootServices = nullptr;
  return 0;
}
