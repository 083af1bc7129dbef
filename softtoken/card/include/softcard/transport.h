// Transport to the soft chip, shared by the reader module (BXConnectDev ...
// BXTransmit) and the middleware module, which both link libkscard.so through
// $ORIGIN. A handle is a session with one inserted token image: it keeps the
// chip's volatile state (current DF/EF, verified credentials, last challenge).
//
// A token is inserted in reader NAME when the image file
// plat::ReadersDir()/NAME/token.img exists. A transaction (Begin..End) holds an
// exclusive lock on the image so that several processes can share one token;
// a Transmit outside a transaction locks for that one command. Taking the
// lock waits at most 10 s (SetTransportLockWait in chip.h); a holder that
// keeps it longer (a stopped process) makes the call fail with
// VR_TRANSPORT_ERROR and KSC_LastFailure names the cause.
#pragma once

#include <stdint.h>

#include "vendor/reader.h"
#include "vendor/result_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSC_IMAGE_FILE_NAME "token.img"

VRESULT KSC_Connect(const char* reader, BXHANDLE* handle);
/* A session with the image file at `imagePath`, wherever it lies (ks-vicc):
   its folder carries the lock and the press marker, as a reader folder does. */
VRESULT KSC_ConnectImage(const char* imagePath, BXHANDLE* handle);
VRESULT KSC_Begin(BXHANDLE handle);
VRESULT KSC_End(BXHANDLE handle);
VRESULT KSC_Disconnect(BXHANDLE handle);
/* 0 when the transport worked; the chip's status word in *sw. */
VRESULT KSC_Transmit(BXHANDLE handle, const uint8_t* command, uint32_t commandLength,
                     uint8_t* response, uint32_t* responseLength, uint16_t* sw);
/* Why the last KSC_ call of this thread answered VR_TRANSPORT_ERROR (for
   example "token busy: ..." after the lock wait below); "" otherwise. Valid
   until the thread's next KSC_ call. */
const char* KSC_LastFailure(void);

#ifdef __cplusplus
}
#endif
