// Progress codes: the last one's low byte in CMOS, the code on the post-code
// port, and its text on the trace hub.
#pragma once

#include "platform/efi/efi_types.h"

namespace board_dxe {

inline constexpr uint8_t POST_CODE_OPTION_ENABLED = 0x08;
inline constexpr uint32_t POST_CODE_TRACE_SEVERITY = 2;
inline constexpr uint64_t POST_CODE_TEXT_SIZE = 200;

// Build-time settings, kept in the module's data.
extern uint16_t POST_CODE_PORT;
extern uint8_t POST_CODE_OPTIONS;
extern uint8_t TRACE_POST_CODES;

efi::BOOLEAN PostCodesEnabled();
// Callers test PostCodesEnabled first. Returns the code.
uint32_t SendPostCode(uint32_t value);

}  // namespace board_dxe
