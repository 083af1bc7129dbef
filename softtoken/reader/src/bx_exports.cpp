// The exported entries of a reader module file: each hands over to the one
// reader library of the process, so handles and registrations are shared by
// every module name that is loaded.
#include <type_traits>

#include "reader_core.h"

extern "C" {

VRESULT BXListReaders(char* buffer, uint32_t* length, uint32_t* count) {
  return KSR_BXListReaders(buffer, length, count);
}

VRESULT BXGetDevState(const char* reader, uint32_t* state) {
  return KSR_BXGetDevState(reader, state);
}

VRESULT BXSetDevChgFunc(const char* reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove,
                        void* context, uint32_t reserved) {
  return KSR_BXSetDevChgFunc(reader, onInsert, onRemove, context, reserved);
}

VRESULT BXConnectDev(const char* reader, BXHANDLE* handle) {
  return KSR_BXConnectDev(reader, handle);
}

VRESULT BXBeginTransaction(BXHANDLE handle) { return KSR_BXBeginTransaction(handle); }
VRESULT BXEndTransaction(BXHANDLE handle) { return KSR_BXEndTransaction(handle); }
VRESULT BXDisconnectDev(BXHANDLE handle) { return KSR_BXDisconnectDev(handle); }

VRESULT BXTransmit(BXHANDLE handle, const uint8_t* command, uint32_t commandLength,
                   uint8_t* response, uint32_t* responseLength, uint16_t* sw) {
  return KSR_BXTransmit(handle, command, commandLength, response, responseLength, sw);
}

}  // extern "C"

// Every definition has exactly the type that callers resolve it as.
#define BX_CHECK_TYPE(name, ret, params) \
  static_assert(std::is_same_v<decltype(&name), PFN_##name>, #name " has the wrong type");
BX_READER_ENTRY_POINTS(BX_CHECK_TYPE)
#undef BX_CHECK_TYPE
