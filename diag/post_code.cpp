/*
 * Records a progress code in CMOS, sends it to the port and, if tracing is on, formats it as text
 * for the trace hub.
 */
#include "diag/post_code.h"

#include "diag/format_text.h"
#include "diag/trace_message.h"
#include "platform/cmos/cmos.h"
#include "platform/hw/hw_access.h"

namespace board_dxe {

uint16_t POST_CODE_PORT = 0x0080;
uint8_t POST_CODE_OPTIONS = POST_CODE_OPTION_ENABLED;
uint8_t TRACE_POST_CODES = 0x01;

efi::BOOLEAN PostCodesEnabled() { return (POST_CODE_OPTIONS & POST_CODE_OPTION_ENABLED) != 0 ? efi::TRUE : efi::FALSE; }

uint32_t SendPostCode(uint32_t value) {
  CmosWriteByte(CMOS_LAST_POST_CODE, static_cast<uint8_t>(value));
  // One 16-bit write: port 0x80 takes the low byte, 0x81 the next.
  PortWrite16(POST_CODE_PORT, static_cast<uint16_t>(value));
  if (TRACE_POST_CODES != 0) {
    char text[POST_CODE_TEXT_SIZE];
    // The text shows all 32 bits: 0x12345 leaves 45 in CMOS, 2345 on the port and <12345> here.
    // FormatAscii turns the line end pair into carriage return plus line feed.
    const uint64_t length = FormatAscii(text, sizeof(text), "TraceHub : POSTCODE=<%02x>\n\r", value);
    SendTraceText(POST_CODE_TRACE_SEVERITY, reinterpret_cast<const uint8_t*>(text), static_cast<uint16_t>(length));
  }
  return value;
}

}  // namespace board_dxe
