/*
 * Keeps callbacks in fixed tables that the Register functions fill and the dispatch handlers walk
 * when an SMI arrives. SmiHubInit has to run first: it sets the dispatcher pointers and the free
 * markers that the later calls rely on. Sleep types and the power button are registered with their
 * dispatchers there, a GPI number on its first callback, while SW values are only recorded here
 * and checked against the processors' save state when they arrive. A row fills from slot 0 and
 * nothing removes a callback, so the first null slot ends it.
 */
#include "smm/smi_hub.h"

#include "platform/efi/efi_guids.h"
#include "smm/board_smm.h"

namespace board_smm {

using efi::EFI_STATUS;

// Entry i here owns row i of gpiCallbacks, and swValues pairs with swCallbacks the same way. The
// index is the only link between a number and its callbacks.
efi::EFI_SMM_GPI_REGISTER_CONTEXT gpiNumbers[GPI_TABLE_SIZE] = {};
GpiCallback gpiCallbacks[GPI_TABLE_SIZE][GPI_CALLBACKS_PER_NUMBER] = {};
uint64_t swValues[SW_TABLE_SIZE] = {};
SwCallback swCallbacks[SW_TABLE_SIZE][SW_CALLBACKS_PER_VALUE] = {};
SxCallback sxCallbacks[SX_SLEEP_TYPES][SX_CALLBACKS_PER_TYPE] = {};
PowerButtonCallback powerButtonCallbacks[POWER_BUTTON_CALLBACKS] = {};

efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL* gpiDispatch = nullptr;
efi::EFI_SMM_SX_DISPATCH2_PROTOCOL* sxDispatch = nullptr;
efi::EFI_SMM_SW_DISPATCH2_PROTOCOL* swDispatch = nullptr;
efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL* powerButtonDispatch = nullptr;

namespace {

// Registration contexts: the dispatchers keep these pointers for good.
constinit const efi::EFI_SMM_SX_REGISTER_CONTEXT SX_CONTEXTS[SX_SLEEP_TYPES] = {{efi::SxS1, efi::SxEntry},
                                                                                {efi::SxS2, efi::SxEntry},
                                                                                {efi::SxS3, efi::SxEntry},
                                                                                {efi::SxS4, efi::SxEntry},
                                                                                {efi::SxS5, efi::SxEntry}};
constinit const efi::EFI_SMM_POWER_BUTTON_REGISTER_CONTEXT POWER_BUTTON_CONTEXT = {efi::EfiPowerButtonEntry};

template <typename Protocol>
Protocol* LocateOrHalt(const efi::EFI_GUID& guid, uint8_t haltCode) {
  efi::VOID* interface = nullptr;
  // Success with a null interface counts as missing too. The callers use the result without a
  // check of their own.
  if (efi::EFI_ERROR(smst->MmLocateProtocol(&guid, nullptr, &interface)) || interface == nullptr) SmmHalt(haltCode);
  return static_cast<Protocol*>(interface);
}

// Stores the callback in the first empty slot of a row that fills without gaps.
template <typename Callback, size_t N>
EFI_STATUS AddToRow(Callback (&row)[N], Callback callback) {
  // Duplicates are not looked for: a callback added twice takes two slots and runs twice per
  // event.
  for (Callback& slot : row) {
    if (slot == nullptr) {
      slot = callback;
      return efi::EFI_SUCCESS;
    }
  }
  return efi::EFI_OUT_OF_RESOURCES;
}

// Calls a row in slot order up to its first empty slot.
template <typename Callback, size_t N, typename... Args>
void CallRow(const Callback (&row)[N], Args... args) {
  for (Callback callback : row) {
    if (callback == nullptr) return;
    callback(args...);
  }
}

// Index of the GPI number in gpiNumbers, or GPI_TABLE_SIZE.
size_t FindGpi(uint64_t gpiNumber) {
  // Also used with GPI_NUMBER_FREE to find an unused entry. The not-found result is one past the
  // end, so callers compare it before indexing.
  for (size_t i = 0; i < GPI_TABLE_SIZE; ++i) {
    if (gpiNumbers[i].GpiNum == gpiNumber) return i;
  }
  return GPI_TABLE_SIZE;
}

size_t FindSwValue(uint64_t swValue) {
  for (size_t i = 0; i < SW_TABLE_SIZE; ++i) {
    if (swValues[i] == swValue) return i;
  }
  return SW_TABLE_SIZE;
}

// The processor whose save state shows a write of the value to the SW SMI port.
bool SwSmiRaisedWith(uint64_t swValue) {
  efi::VOID* interface = nullptr;
  // Looked up again on every call. Without the protocol no value can be confirmed, so no SW
  // callback runs.
  if (efi::EFI_ERROR(smst->MmLocateProtocol(&efi::EFI_SMM_CPU_PROTOCOL_GUID, nullptr, &interface)) ||
      interface == nullptr) {
    return false;
  }
  const auto* cpu = static_cast<const efi::EFI_SMM_CPU_PROTOCOL*>(interface);
  // Any processor may have written the port, so each save state is examined until one fits.
  for (efi::UINTN index = 0; index < smst->NumberOfCpus; ++index) {
    // Zeroed each time: an unreadable register must not match with the last processor's value.
    uint32_t rax = 0;
    uint32_t rdx = 0;
    cpu->ReadSaveState(cpu, sizeof(rax), efi::EFI_SMM_SAVE_STATE_REGISTER_RAX, index, &rax);
    cpu->ReadSaveState(cpu, sizeof(rdx), efi::EFI_SMM_SAVE_STATE_REGISTER_RDX, index, &rdx);
    // Only the low byte of RAX and the low word of RDX count: RAX 0x1242 with RDX 0x00B2 matches
    // value 0x42. The port must agree as well, because a low byte alone can be equal by chance.
    if ((rax & 0xFF) == swValue && (rdx & 0xFFFF) == SW_SMI_PORT) return true;
  }
  return false;
}

}  // namespace

void SmiHubInit() {
  // Drops every callback registered so far, so callers register after this function has run.
  for (auto& row : gpiCallbacks) {
    for (GpiCallback& slot : row) slot = nullptr;
  }
  for (auto& row : sxCallbacks) {
    for (SxCallback& slot : row) slot = nullptr;
  }
  for (auto& row : swCallbacks) {
    for (SwCallback& slot : row) slot = nullptr;
  }
  for (PowerButtonCallback& slot : powerButtonCallbacks) slot = nullptr;

  gpiDispatch =
      LocateOrHalt<efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL>(efi::EFI_SMM_GPI_DISPATCH2_PROTOCOL_GUID, HALT_NO_GPI_DISPATCH);
  sxDispatch =
      LocateOrHalt<efi::EFI_SMM_SX_DISPATCH2_PROTOCOL>(efi::EFI_SMM_SX_DISPATCH2_PROTOCOL_GUID, HALT_NO_SX_DISPATCH);
  // Located only to require it: SW values arrive through the protocol notifications.
  swDispatch =
      LocateOrHalt<efi::EFI_SMM_SW_DISPATCH2_PROTOCOL>(efi::EFI_SMM_SW_DISPATCH2_PROTOCOL_GUID, HALT_NO_SW_DISPATCH);
  powerButtonDispatch = LocateOrHalt<efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL>(
      efi::EFI_SMM_POWER_BUTTON_DISPATCH2_PROTOCOL_GUID, HALT_NO_POWER_BUTTON_DISPATCH);

  // Zero is a usable GPI number, so a zeroed entry does not read as free. Until this loop has run,
  // a search for a free entry finds none.
  for (efi::EFI_SMM_GPI_REGISTER_CONTEXT& entry : gpiNumbers) entry.GpiNum = GPI_NUMBER_FREE;

  for (const efi::EFI_SMM_SX_REGISTER_CONTEXT& context : SX_CONTEXTS) {
    efi::EFI_HANDLE handle = nullptr;
    // One handler serves all five sleep types; the context passed back to it tells them apart. The
    // handle is not kept, so the registration cannot be undone from here.
    if (efi::EFI_ERROR(sxDispatch->Register(sxDispatch, SxDispatchHandler, &context, &handle))) {
      SmmHalt(HALT_SX_REGISTER_FAILED);
    }
  }

  // Value 0 is valid as well, hence a marker far above SW_VALUE_MAX.
  for (uint64_t& value : swValues) value = SW_VALUE_FREE;

  efi::EFI_HANDLE handle = nullptr;
  if (efi::EFI_ERROR(powerButtonDispatch->Register(powerButtonDispatch, PowerButtonDispatchHandler,
                                                   &POWER_BUTTON_CONTEXT, &handle))) {
    SmmHalt(HALT_POWER_BUTTON_REGISTER_FAILED);
  }
}

EFI_STATUS RegisterGpiCallback(uint64_t gpiNumber, GpiCallback callback) {
  // The free marker cannot name a GPI: a callback stored under it would be
  // inherited by whichever number takes the entry next.
  if (callback == nullptr || gpiNumber == GPI_NUMBER_FREE) return efi::EFI_INVALID_PARAMETER;

  const size_t known = FindGpi(gpiNumber);
  // The dispatcher already knows this number. A second registration could make one event run the
  // row twice.
  if (known != GPI_TABLE_SIZE) return AddToRow(gpiCallbacks[known], callback);

  const size_t entry = FindGpi(GPI_NUMBER_FREE);
  if (entry == GPI_TABLE_SIZE) return efi::EFI_OUT_OF_RESOURCES;
  // Number and callback are stored before Register, since the dispatcher is handed a pointer to
  // this entry and the handler looks the number up in the table.
  gpiNumbers[entry].GpiNum = gpiNumber;
  gpiCallbacks[entry][0] = callback;

  efi::EFI_HANDLE handle = nullptr;
  const EFI_STATUS status = gpiDispatch->Register(gpiDispatch, GpiDispatchHandler, &gpiNumbers[entry], &handle);
  // A warning status is reported as plain success; only error codes pass through.
  return efi::EFI_ERROR(status) ? status : efi::EFI_SUCCESS;
}

EFI_STATUS RegisterSwCallback(uint64_t swValue, SwCallback callback) {
  // A value the save-state test can never match would only fill a row.
  if (callback == nullptr || swValue > SW_VALUE_MAX) return efi::EFI_INVALID_PARAMETER;

  const size_t known = FindSwValue(swValue);
  if (known != SW_TABLE_SIZE) return AddToRow(swCallbacks[known], callback);

  const size_t entry = FindSwValue(SW_VALUE_FREE);
  if (entry == SW_TABLE_SIZE) return efi::EFI_OUT_OF_RESOURCES;
  swValues[entry] = swValue;
  swCallbacks[entry][0] = callback;
  return efi::EFI_SUCCESS;
}

EFI_STATUS RegisterSxCallback(uint64_t sleepType, SxCallback callback) {
  // The lower bound also protects the subtraction below: 0 - 1 would wrap to a huge index. Type 3
  // uses row 2, type 5 the last row, 4.
  if (callback == nullptr || sleepType < 1 || sleepType > SX_SLEEP_TYPES) return efi::EFI_INVALID_PARAMETER;
  return AddToRow(sxCallbacks[sleepType - 1], callback);
}

EFI_STATUS RegisterPowerButtonCallback(PowerButtonCallback callback) {
  if (callback == nullptr) return efi::EFI_INVALID_PARAMETER;
  return AddToRow(powerButtonCallbacks, callback);
}

EFI_STATUS EFIAPI GpiDispatchHandler(efi::EFI_HANDLE, const efi::VOID* Context, efi::VOID*, efi::UINTN*) {
  if (Context == nullptr) return efi::EFI_SUCCESS;
  const uint64_t gpiNumber = static_cast<const efi::EFI_SMM_GPI_REGISTER_CONTEXT*>(Context)->GpiNum;
  // A lookup of the marker would return an unused entry instead of reporting that nothing was
  // found.
  if (gpiNumber == GPI_NUMBER_FREE) return efi::EFI_SUCCESS;
  const size_t entry = FindGpi(gpiNumber);
  if (entry != GPI_TABLE_SIZE) CallRow(gpiCallbacks[entry], gpiNumber);
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI SwDispatchHandler(efi::EFI_HANDLE, const efi::VOID* Context, efi::VOID*, efi::UINTN*) {
  if (Context == nullptr) return efi::EFI_SUCCESS;
  const uint64_t swValue = *static_cast<const efi::UINTN*>(Context);
  if (swValue == SW_VALUE_FREE) return efi::EFI_SUCCESS;
  const size_t entry = FindSwValue(swValue);
  if (entry == SW_TABLE_SIZE) return efi::EFI_SUCCESS;
  // Done after the table lookup, so that values nobody registered cost no save-state reads.
  if (!SwSmiRaisedWith(swValue)) return efi::EFI_SUCCESS;
  CallRow(swCallbacks[entry], swValue, uint64_t{0});
  return efi::EFI_SUCCESS;
}

EFI_STATUS EFIAPI SxDispatchHandler(efi::EFI_HANDLE, const efi::VOID* Context, efi::VOID*, efi::UINTN*) {
  if (Context == nullptr) return efi::EFI_SUCCESS;
  const uint64_t sleepType = static_cast<const efi::EFI_SMM_SX_REGISTER_CONTEXT*>(Context)->Type;
  // The type comes from the context, so it is checked again before it becomes a row index.
  if (sleepType >= 1 && sleepType <= SX_SLEEP_TYPES) CallRow(sxCallbacks[sleepType - 1], sleepType);
  return efi::EFI_SUCCESS;
}

// Reads no context, so it has none to check.
EFI_STATUS EFIAPI PowerButtonDispatchHandler(efi::EFI_HANDLE, const efi::VOID*, efi::VOID*, efi::UINTN*) {
  CallRow(powerButtonCallbacks);
  return efi::EFI_SUCCESS;
}

}  // namespace board_smm
