/*
 * Builds a HID descriptor and plays the touchpad's side of I2C messages. A message opens with
 * addressed(), which fixes its direction, then writeByte() or readByte() moves its bytes. The
 * register pointer outlives the message, so a write can set it for a later read.
 */
#include "sim/devices/hid_touchpad.h"

#include "sim/devices/register_bytes.h"

namespace sim {

HidDescriptor MakeHidDescriptor(uint16_t vendorId, uint16_t productId, uint16_t descriptorRegister,
                                uint16_t versionId) {
  HidDescriptor d{};
  const auto put = [&d](size_t offset, uint16_t value) { StoreLittleEndian(&d[offset], 2, value); };
  put(0, 30);                                              // wHIDDescLength
  put(2, 0x0100);                                          // bcdVersion
  put(4, 0x01C6);                                          // wReportDescLength
  // A descriptor register of 0x0020 puts these five registers at 0x0021 to 0x0025.
  put(6, static_cast<uint16_t>(descriptorRegister + 1));   // wReportDescRegister
  put(8, static_cast<uint16_t>(descriptorRegister + 2));   // wInputRegister
  put(10, 0x0020);                                         // wMaxInputLength
  put(12, static_cast<uint16_t>(descriptorRegister + 3));  // wOutputRegister
  put(14, 0x0000);                                         // wMaxOutputLength
  put(16, static_cast<uint16_t>(descriptorRegister + 4));  // wCommandRegister
  put(18, static_cast<uint16_t>(descriptorRegister + 5));  // wDataRegister
  put(20, vendorId);
  put(22, productId);
  put(24, versionId);
  return d;  // bytes 26-29 reserved, zero
}

bool HidTouchpad::addressed(bool read, uint64_t sclHz) {
  if (config_.fitting == TouchpadFitting::Absent) return false;
  if (sclHz > config_.maxSclHz) return false;
  writing_ = !read;
  readIndex_ = 0;
  // A part that refuses data still acknowledges its address but gets no entry, since writeByte()
  // takes none of its bytes.
  if (writing_ && config_.fitting == TouchpadFitting::Fitted) writes_.emplace_back();
  return true;
}

bool HidTouchpad::writeByte(uint8_t byte) {
  if (config_.fitting != TouchpadFitting::Fitted || !writing_) return false;
  std::vector<uint8_t>& message = writes_.back();
  message.push_back(byte);
  // Runs once per message, on its second byte: 0x20 then 0x00 gives 0x0020. A one-byte message
  // leaves the pointer as it was.
  if (message.size() == 2) register_ = static_cast<uint16_t>(message[0] | message[1] << 8);
  return true;
}

uint8_t HidTouchpad::readByte() {
  if (config_.fitting != TouchpadFitting::Fitted) return 0xFF;  // nothing drives the data line
  ++bytesRead_;
  const size_t index = readIndex_++;
  // Reading on past byte 29 gives zeros, not a wrap to the start.
  if (register_ == config_.descriptorRegister && index < config_.descriptor.size()) return config_.descriptor[index];
  return 0;
}

void HidTouchpad::stop() { writing_ = false; }

}  // namespace sim
