// Touchpad detection on the simulated board: the descriptor bytes both pad
// footprints answer, whether each pad is fitted, refuses data or is absent,
// which descriptor register it answers and what an earlier boot left in
// CMOS all come from the fuzz input; the module code reads the descriptor
// through the simulated I2C controller. Checked against the rule the module
// keeps: a field already set is kept and nothing is probed; otherwise the
// pads are asked in order, vendor 0x06CB gives 1, 0x04F3 gives 2 and ends
// the search, and anything else (no answer, another vendor) leaves 0. Only
// vendor 2 (or 3) gets the feature report.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dxe/touchpad.h"
#include "platform/backend/host/host_bus_port.h"
#include "sim/board.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "touchpad property failed: %s\n", what);
  abort();
}

constexpr uint8_t kVendorByte = 0xF3;  // CMOS: the vendor field in bits 1..2
constexpr uint8_t kAddresses[2] = {0x2C, 0x15};
constexpr uint16_t kRegisters[2] = {0x0020, 0x0001};  // what the module writes to each

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  FuzzedDataProvider data(input, size);
  sim::BoardConfig config;
  config.ecLatencyNs = 0;
  config.touchpads.clear();
  // The bus runs a thousand times faster than on the board (and the pads
  // follow it): the same transfers, bit for bit, with a thousandth of the
  // status polls that pace them, so that the fuzzer gets through many more.
  config.i2c.inputClockHz *= 1000;
  bool answers[2];
  for (int i = 0; i < 2; ++i) {
    sim::HidTouchpadConfig pad;
    pad.address = kAddresses[i];
    pad.maxSclHz *= 1000;
    const uint8_t shape = data.ConsumeIntegral<uint8_t>();
    pad.fitting = (shape & 3) == 0 ? sim::TouchpadFitting::Absent
                  : (shape & 3) == 1 ? sim::TouchpadFitting::RefusesData
                                     : sim::TouchpadFitting::Fitted;
    // Now and then a pad whose descriptor sits at another register: it reads zeros there.
    pad.descriptorRegister = (shape & 0x1C) == 0x1C ? data.ConsumeIntegral<uint16_t>() : kRegisters[i];
    const std::vector<uint8_t> bytes = data.ConsumeBytes<uint8_t>(pad.descriptor.size());
    std::copy(bytes.begin(), bytes.end(), pad.descriptor.begin());
    if ((shape & 0x60) == 0x20) {
      pad.descriptor[20] = 0xCB;
      pad.descriptor[21] = 0x06;
    } else if ((shape & 0x60) == 0x40) {
      pad.descriptor[20] = 0xF3;
      pad.descriptor[21] = 0x04;
    }
    answers[i] = pad.fitting == sim::TouchpadFitting::Fitted;
    config.touchpads.push_back(pad);
  }
  const uint8_t before = data.ConsumeIntegral<uint8_t>();

  // The field the rule gives, and the descriptors it reads.
  uint8_t field = (before >> 1) & 3;
  size_t probes = 0;
  if (field == 0) {
    for (int i = 0; i < 2; ++i) {
      ++probes;
      const auto& pad = config.touchpads[i];
      const bool atRegister = pad.descriptorRegister == kRegisters[i];
      const uint16_t vendor = answers[i] && atRegister ? static_cast<uint16_t>(pad.descriptor[20] | pad.descriptor[21] << 8) : 0;
      if (vendor == board_dxe::TOUCHPAD_VENDOR_ID_1) {
        field = 1;
        break;
      }
      if (vendor == board_dxe::TOUCHPAD_VENDOR_ID_2) {
        field = 2;
        break;
      }
    }
  }

  sim::Board board(config);
  board.cmos().setByte(kVendorByte, before);
  const auto port = board.connect("BoardDxe");
  BoardHostAttach(port->hostPort());
  board_dxe::DetectTouchpad();
  const auto& transfers = board.i2c().transfers();
  if (transfers.size() != probes) Fail("the pads probed are not the ones the rule asks");
  for (size_t i = 0; i < transfers.size(); ++i) {
    if (transfers[i].address != kAddresses[i]) Fail("a probe went to the wrong address");
    if (answers[i] && transfers[i].read.size() != board_dxe::TOUCHPAD_HID_DESCRIPTOR_LENGTH) {
      Fail("a fitted pad's descriptor was not read whole");
    }
  }
  if (board.cmos().byte(kVendorByte) != ((before & ~0x06) | field << 1)) Fail("the vendor field is not the rule's");

  board_dxe::ConfigureTouchpad();
  BoardHostAttach(nullptr);
  const bool report = field == 2 || field == 3;
  if (board.i2c().transfers().size() != probes + (report ? 1 : 0)) Fail("the feature report went where it should not");
  if (report && board.i2c().transfers().back().address != board_dxe::TOUCHPAD_SETUP_ADDRESS) {
    Fail("the feature report went to the wrong address");
  }
  return 0;
}
