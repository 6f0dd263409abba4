// What the trace message encoder and the trace hub transport share: the
// per-message state with its channel write operations, the handle that
// names a master and channel, and the binding that chooses them.
#pragma once

#include "platform/efi/efi_types.h"

namespace board_dxe {

struct TraceHandle;
struct TraceState;
struct TraceMessage;
struct ScatterStep;

struct ChannelBinding {
  uint32_t master;
  uint32_t channel;
};

// The seven write operations of a channel, in slot order.
struct ChannelOps {
  void (*WriteTimestamped32)(TraceHandle* handle, uint32_t value);
  void (*WriteMarkedTimestamped32)(TraceHandle* handle, uint32_t value);
  void (*Write8)(TraceHandle* handle, uint8_t value);
  void (*Write16)(TraceHandle* handle, uint16_t value);
  void (*Write32)(TraceHandle* handle, uint32_t value);
  void (*Write64)(TraceHandle* handle, uint64_t value);
  void (*WriteFlag)(TraceHandle* handle);
};

using TraceHandleHook = void (*)(TraceHandle* handle, const ChannelBinding* binding);
using TraceMessageWriter = void (*)(TraceHandle* handle, const ScatterStep* program, const TraceMessage* message);

struct TraceState {
  TraceHandleHook handleHook;
  TraceMessageWriter messageWriter;
  ChannelOps channelOps;
};

struct TraceHandle {
  TraceState* state;
  uint32_t tag;  // header template
  efi::EFI_GUID originGuid;
  uint32_t sequence;
  uint32_t master;
  uint32_t channel;
};

}  // namespace board_dxe
