// The emulated processor on hand-assembled x64 code: what it serves through
// the board, and the verdicts that stop code doing what the board does not model.
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "sim/access_log.h"
#include "sim/cpu/emulated_processor.h"

namespace sim {
namespace {

constexpr size_t kCodeSize = 4096;

class EmulatedCode : public ::testing::Test {
 protected:
  EmulatedCode() {
    void* page = mmap(nullptr, kCodeSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    code_ = static_cast<uint8_t*>(page);
  }
  ~EmulatedCode() override { munmap(code_, kCodeSize); }

  // Loads `bytes` as the image "test.efi" and calls its first byte.
  uint64_t run(std::initializer_list<uint8_t> bytes, std::initializer_list<uint64_t> arguments = {}) {
    std::memset(code_, 0xCC, kCodeSize);
    std::copy(bytes.begin(), bytes.end(), code_);
    processor_.mapMemory(base(), code_, kCodeSize, GuestAccess::ReadExecute, "test code");
    processor_.addImage("test.efi", base(), kCodeSize, nullptr, {{0, static_cast<uint32_t>(bytes.size())}});
    const std::vector<uint64_t> words(arguments);
    return processor_.call(base(), words);
  }
  uint64_t base() const { return reinterpret_cast<uintptr_t>(code_); }

  Board board_;
  EmulatedProcessor processor_{CpuMode::X64, board_, "Test"};
  uint8_t* code_ = nullptr;
};

TEST_F(EmulatedCode, PortWritesReachTheBoardAndTheResultComesBack) {
  // mov dx, 0x80; mov al, 0x41; out dx, al; mov eax, 7; ret
  EXPECT_EQ(run({0x66, 0xBA, 0x80, 0x00, 0xB0, 0x41, 0xEE, 0xB8, 0x07, 0, 0, 0, 0xC3}), 7u);
  const auto& log = board_.log().entries();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().kind, AccessKind::IoWrite);
  EXPECT_EQ(log.back().address, 0x80u);
  EXPECT_EQ(log.back().value, 0x41u);
}

TEST_F(EmulatedCode, ArgumentsFollowTheX64Convention) {
  // mov rax, [rsp+0x28] (the fifth argument); add rax, rcx; ret
  EXPECT_EQ(run({0x48, 0x8B, 0x44, 0x24, 0x28, 0x48, 0x01, 0xC8, 0xC3}, {40, 2, 3, 4, 5}), 45u);
}

TEST_F(EmulatedCode, RdtscReadsTheVirtualClock) {
  board_.clock().advance(1234);
  // rdtsc; shl rdx, 32; or rax, rdx; ret
  const uint64_t tsc = run({0x0F, 0x31, 0x48, 0xC1, 0xE2, 0x20, 0x48, 0x09, 0xD0, 0xC3});
  EXPECT_GE(tsc, 1234u);
  EXPECT_LE(tsc, board_.clock().now());
}

TEST_F(EmulatedCode, DeviceMemoryIsOneBusAccessOfItsWidth) {
  // mov eax, 0xFE010000; mov rax, [rax]; ret
  run({0xB8, 0x00, 0x00, 0x01, 0xFE, 0x48, 0x8B, 0x00, 0xC3});
  const Access& read = board_.log().entries().back();
  EXPECT_EQ(read.kind, AccessKind::MemRead);
  EXPECT_EQ(read.address, 0xFE010000u);
  EXPECT_EQ(read.width, 8u);
}

TEST_F(EmulatedCode, AGuardedStoreStopsTheRunBeforeItReachesTheBoard) {
  processor_.guardStores([](uint64_t address) -> std::optional<std::string> {
    if (address >= 0x3F000000 && address < 0x40000000) return std::string("store into SMRAM from outside SMM");
    return std::nullopt;
  });
  // mov eax, 0x3F000010; mov dword [rax], 1; ret
  EXPECT_THROW(run({0xB8, 0x10, 0x00, 0x00, 0x3F, 0xC7, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC3}), std::runtime_error);
  ASSERT_TRUE(processor_.fault().has_value());
  EXPECT_EQ(processor_.fault()->what, "store into SMRAM from outside SMM at 0x3F000010");
  for (const Access& a : board_.log().entries()) EXPECT_NE(a.kind, AccessKind::MemWrite) << "the store reached the bus";
}

TEST_F(EmulatedCode, StoresTheGuardAllowsReachTheBoard) {
  processor_.guardStores([](uint64_t) { return std::optional<std::string>(); });
  // mov eax, 0x3F000010; mov dword [rax], 1; ret
  run({0xB8, 0x10, 0x00, 0x00, 0x3F, 0xC7, 0x00, 0x01, 0x00, 0x00, 0x00, 0xC3});
  const Access& store = board_.log().entries().back();
  EXPECT_EQ(store.kind, AccessKind::MemWrite);
  EXPECT_EQ(store.address, 0x3F000010u);
  EXPECT_EQ(store.width, 4u);
}

std::vector<std::string> gFramesSeenByTheService;

// A firmware service as the cores write them: EFIAPI, in the simulator's code.
__attribute__((ms_abi, noinline)) uint64_t RecordingService(uint64_t a, uint64_t b, uint64_t c, uint64_t d,
                                                             uint64_t e) {
  gFramesSeenByTheService = EmulatedProcessor::GuestFrames();
  return a + b + c + d + e;
}

TEST_F(EmulatedCode, AServiceCallRunsTheSimulatorsFunctionWithTheX64Arguments) {
  const auto service = reinterpret_cast<uint64_t>(&RecordingService);
  uint8_t target[8];
  std::memcpy(target, &service, 8);
  // sub rsp, 0x38; mov qword [rsp+0x20], 5; mov ecx, 1; mov edx, 2; mov r8d, 3; mov r9d, 4;
  // mov rax, service; call rax; add rsp, 0x38; ret
  const uint64_t result = run({0x48, 0x83, 0xEC, 0x38, 0x48, 0xC7, 0x44, 0x24, 0x20, 0x05, 0x00, 0x00, 0x00,
                               0xB9, 0x01, 0x00, 0x00, 0x00, 0xBA, 0x02, 0x00, 0x00, 0x00, 0x41, 0xB8, 0x03,
                               0x00, 0x00, 0x00, 0x41, 0xB9, 0x04, 0x00, 0x00, 0x00, 0x48, 0xB8, target[0],
                               target[1], target[2], target[3], target[4], target[5], target[6], target[7], 0xFF,
                               0xD0, 0x48, 0x83, 0xC4, 0x38, 0xC3});
  EXPECT_EQ(result, 15u);
  EXPECT_EQ(processor_.serviceCalls(), 1u);
  // Waiting in the service: the call instruction (ends at 0x2F), then the function the simulator called.
  EXPECT_EQ(gFramesSeenByTheService, (std::vector<std::string>{"test.efi+0x2E", "test.efi+0x0"}));
}

TEST_F(EmulatedCode, AServiceCalledWithAMisalignedStackIsAVerdict) {
  const auto service = reinterpret_cast<uint64_t>(&RecordingService);
  uint8_t target[8];
  std::memcpy(target, &service, 8);
  // sub rsp, 0x30 (one slot short of alignment); mov rax, service; call rax; add rsp, 0x30; ret
  EXPECT_THROW(run({0x48, 0x83, 0xEC, 0x30, 0x48, 0xB8, target[0], target[1], target[2], target[3], target[4],
                    target[5], target[6], target[7], 0xFF, 0xD0, 0x48, 0x83, 0xC4, 0x30, 0xC3}),
               std::runtime_error);
  ASSERT_TRUE(processor_.fault().has_value());
  EXPECT_NE(processor_.fault()->what.find("misaligned stack"), std::string::npos) << processor_.fault()->what;
}

TEST_F(EmulatedCode, ARunThatStopsShortOfItsReturnIsAVerdict) {
  // hlt where no instruction site was found for it (the range scanned is empty):
  // the emulator stops there, not at the return address.
  std::memset(code_, 0xCC, kCodeSize);
  code_[0] = 0x90;  // nop
  code_[1] = 0xF4;  // hlt
  processor_.mapMemory(base(), code_, kCodeSize, GuestAccess::ReadExecute, "test code");
  processor_.addImage("test.efi", base(), kCodeSize, nullptr, {});
  EXPECT_THROW(processor_.call(base(), {}), std::runtime_error);
  ASSERT_TRUE(processor_.fault().has_value());
  EXPECT_EQ(processor_.fault()->what, "the processor stopped before the function returned");
}

struct Verdict {
  const char* name;
  std::vector<uint8_t> code;
  const char* what;
  const char* where = "test.efi+0x";  // how the verdict names the place
};

class EmulatedVerdict : public EmulatedCode, public ::testing::WithParamInterface<Verdict> {};

TEST_P(EmulatedVerdict, StopsTheRunAndNamesTheInstruction) {
  const Verdict& v = GetParam();
  std::memset(code_, 0xCC, kCodeSize);
  std::copy(v.code.begin(), v.code.end(), code_);
  processor_.mapMemory(base(), code_, kCodeSize, GuestAccess::ReadExecute, "test code");
  processor_.addImage("test.efi", base(), kCodeSize, nullptr, {{0, static_cast<uint32_t>(v.code.size())}});
  EXPECT_THROW(processor_.call(base(), {}), std::runtime_error);
  ASSERT_TRUE(processor_.fault().has_value());
  EXPECT_NE(processor_.fault()->what.find(v.what), std::string::npos) << processor_.fault()->what;
  EXPECT_EQ(processor_.fault()->where.rfind(v.where, 0), 0u) << processor_.fault()->where;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, EmulatedVerdict,
    ::testing::Values(Verdict{"hlt", {0xF4}, "hlt"}, Verdict{"cpuid", {0x0F, 0xA2, 0xC3}, "does not model"},
                      Verdict{"wrmsr", {0x0F, 0x30, 0xC3}, "does not model"},
                      // mov byte [rip - 7], 0: a store into its own code
                      Verdict{"self_write", {0xC6, 0x05, 0xF9, 0xFF, 0xFF, 0xFF, 0x00, 0xC3}, "read-only"},
                      // mov rax, 0x123456789000; jmp rax
                      Verdict{"wild_jump",
                              {0x48, 0xB8, 0x00, 0x90, 0x78, 0x56, 0x34, 0x12, 0, 0, 0xFF, 0xE0},
                              "fetch",
                              "0x123456789000"},
                      Verdict{"int3", {0xCC}, "exception"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
