// Result codes of the two vendor libraries that callers act on.
#pragma once

#include <stdint.h>

/* Every vendor entry returns a 32-bit code: 0 is success. */
typedef uint32_t VRESULT;

#define VR_OK 0x00000000u
#define VR_GENERIC_ERROR 0x88000001u    /* bad argument: length, key size, mode */
#define VR_FILE_NOT_FOUND 0x88000037u   /* token file absent */
#define VR_PIN_INCORRECT 0x8800003Du    /* wrong PIN; the retries-left byte is filled */
#define VR_PIN_LOCKED 0x8800003Eu       /* PIN blocked */
#define VR_AUTH_FAILED 0x88000044u      /* administrator authentication refused */
#define VR_BUFFER_TOO_SMALL 0x88000008u /* caller buffer shorter than the data */
#define VR_NO_TOKEN 0x88000010u         /* no token in the named reader */
#define VR_BAD_HANDLE 0x88000011u       /* device handle unknown or closed */
#define VR_NOT_SUPPORTED 0x88000012u    /* the token does not support the request */
#define VR_CARD_ERROR 0x88000020u       /* the chip answered an unexpected status word */
#define VR_TRANSPORT_ERROR 0x88000021u  /* the token image could not be read or written */
#define VR_NOT_INITIALISED 0x88000022u  /* module state not ready (e.g. caches not created) */
#define VR_BUTTON_TIMEOUT 0xE0020013u   /* press-button wait timed out (control side) */
/* the token waits for its button (HC_ERASE_NO_BUTTON_WAIT) */
#define VR_BUTTON_PENDING 0x88000023u

/* The status words the callers act on. */
#include "vendor/status_words.h"

/* Presence state reported by BXGetDevState. */
#define BX_STATE_PRESENT 0x20u
