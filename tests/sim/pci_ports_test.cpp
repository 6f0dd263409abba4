// PCI configuration space and the legacy ports.
#include <gtest/gtest.h>

#include "sim/devices/pci_config.h"
#include "sim/devices/ports.h"

namespace {

TEST(PciConfigSpace, PresentFunctionsAnswerAndIdsAreReadOnly) {
  sim::PciConfigSpace pci;
  pci.addFunction(0, 31, 0, 0x8086, 0x9D4E);
  // The address is 0xE0000000 plus bus << 20, device << 15, function << 12 and the register.
  // Device 31 gives 0xF8000, and function 5 with register 0x10 adds 0x5010, hence 0xE00FD010
  // below.
  EXPECT_EQ(pci.read(0xE00F8000, 4), 0x9D4E8086u);
  EXPECT_EQ(pci.read(0xE00F8002, 2), 0x9D4Eu);
  // The identifier register ignores writes, while register 0x10 further down keeps what is
  // written.
  pci.write(0xE00F8000, 4, 0);
  EXPECT_EQ(pci.read(0xE00F8000, 4), 0x9D4E8086u);
  pci.write(0xE00F8010, 4, 0xFE010000);
  EXPECT_EQ(pci.read(0xE00F8010, 4), 0xFE010000u);
  EXPECT_EQ(pci.read(0xE00FA000, 2), 0xFFFFu);  // 0:31:2 is not present
  EXPECT_EQ(sim::PciConfigSpace::Address(0, 31, 5, 0x10), 0xE00FD010u);
}

TEST(PostCodePort, CapturesEveryCodeWithItsWidth) {
  sim::VirtualClock clock;
  sim::PostCodePort port(clock);
  port.write(0x80, 1, 0x41);
  clock.advance(5);
  port.write(0x80, 2, 0x1234);
  ASSERT_EQ(port.codes().size(), 2u);
  EXPECT_EQ(port.codes()[0].value, 0x41);
  EXPECT_EQ(port.codes()[1].width, 2);
  EXPECT_EQ(port.codes()[1].value, 0x1234);
  EXPECT_EQ(port.codes()[1].time, 5u);
  // The last word written stays readable byte by byte, low byte at 0x80.
  EXPECT_EQ(port.read(0x80, 1), 0x34u);
  EXPECT_EQ(port.read(0x81, 1), 0x12u);
}

}  // namespace
