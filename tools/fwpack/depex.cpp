/*
 * Encodes a protocol list as a postfix dependency expression. Each AND follows the second operand
 * it joins, so A, B, C become PUSH A, PUSH B, AND, PUSH C, AND, END.
 */
#include "tools/fwpack/depex.h"

namespace fwpack {

Bytes DepexAllOf(std::span<const efi::EFI_GUID> protocols) {
  Bytes expression;
  if (protocols.empty()) {
    expression.push_back(static_cast<uint8_t>(DepexOpcode::True));
  } else {
    for (size_t i = 0; i < protocols.size(); ++i) {
      expression.push_back(static_cast<uint8_t>(DepexOpcode::Push));
      PutGuid(expression, protocols[i]);
      if (i > 0) expression.push_back(static_cast<uint8_t>(DepexOpcode::And));
    }
  }
  expression.push_back(static_cast<uint8_t>(DepexOpcode::End));
  return expression;
}

}  // namespace fwpack
