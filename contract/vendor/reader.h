// Contract of the reader library (BXCommand.so and its variants).
//
// The programs never link this library: they load it by file name and resolve
// each entry by its exported name. BX_READER_ENTRY_POINTS lists every entry as
// X(name, return type, parameter list) so that callers build their tables
// from one place; the library's own definitions are checked against the same
// list by the compiler.
#pragma once

#include <stdint.h>

#include "vendor/result_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque device handle returned by BXConnectDev. The HC_ entries take one as
   their first argument, where 0 means "open the named reader yourself". */
typedef void* BXHANDLE;

/* Device-change callback: one argument, the context given at registration
   (callers pass the reader name); returns 0. May run on the library's thread. */
typedef uint32_t (*BXDevChgFunc)(void* context);

/* Registered under BX_CONTENT_PREFIX followed by a reader's name (after that
   reader's own registration), the insertion callback is called whenever the
   token in that reader changes while it stays in (a PIN tried, a file
   written); a library that cannot tell refuses the name. */
#define BX_CONTENT_PREFIX "\\\\?Content?\\"

/* X(name, return type, parameters) */
#define BX_READER_ENTRY_POINTS(X)                                                        \
  /* buffer or NULL; *length in: buffer size, out: bytes needed/written (multi-string,   \
     each name NUL-terminated, an empty name ends the list); *count out: readers */      \
  X(BXListReaders, VRESULT, (char* buffer, uint32_t* length, uint32_t* count))           \
  /* *state == BX_STATE_PRESENT exactly when a token is inserted */                      \
  X(BXGetDevState, VRESULT, (const char* reader, uint32_t* state))                       \
  /* per reader; callbacks get `context`; last argument reserved (0) */                  \
  X(BXSetDevChgFunc, VRESULT,                                                            \
    (const char* reader, BXDevChgFunc onInsert, BXDevChgFunc onRemove, void* context,    \
     uint32_t reserved))                                                                 \
  X(BXConnectDev, VRESULT, (const char* reader, BXHANDLE* handle))                       \
  X(BXBeginTransaction, VRESULT, (BXHANDLE handle))                                      \
  X(BXEndTransaction, VRESULT, (BXHANDLE handle))                                        \
  X(BXDisconnectDev, VRESULT, (BXHANDLE handle))                                         \
  /* returns 0 when the transport worked; the status word comes back in *sw;             \
   *responseLength in: buffer size, out: data bytes (without the status word) */         \
  X(BXTransmit, VRESULT,                                                                 \
    (BXHANDLE handle, const uint8_t* command, uint32_t commandLength, uint8_t* response, \
     uint32_t* responseLength, uint16_t* sw))

#define BX_DECLARE_TYPE(name, ret, params) typedef ret(*PFN_##name) params;
BX_READER_ENTRY_POINTS(BX_DECLARE_TYPE)
#undef BX_DECLARE_TYPE

#ifdef __cplusplus
}
#endif
