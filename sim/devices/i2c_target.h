// A device on the simulated I2C bus, as the master sees it: it answers its
// address, takes or refuses written bytes, sends bytes when read, and sees
// the STOP that ends a transfer.
#pragma once

#include <cstdint>

namespace sim {

class I2cTarget {
 public:
  virtual ~I2cTarget() = default;
  // A START or repeated START with this target's address and the direction,
  // clocked at `sclHz`; whether the target acknowledges.
  virtual bool addressed(bool read, uint64_t sclHz) = 0;
  // A byte the master writes; whether the target acknowledges it.
  virtual bool writeByte(uint8_t byte) = 0;
  // The next byte the target sends.
  virtual uint8_t readByte() = 0;
  // The STOP that ends a transfer this target took part in.
  virtual void stop() = 0;
};

}  // namespace sim
