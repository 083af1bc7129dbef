// Contract of the token middleware library (QuenGeneralCSP.so for the manager,
// the bank CSP module RUCSP<tag>.so for the control).
//
// Loaded at run time and called through tables of entry points resolved by
// exported name. MIDDLEWARE_ENTRY_POINTS lists every entry as
// X(name, return type, parameter list); the library's definitions are checked
// against it by the compiler.
//
// Conventions:
// - HC_, CSP, PCODE_, MV entries return 0 on success or a VR_* code.
// - HC_ entries take a device handle first (0: open the named reader and close
//   it again), then the reader name (NUL-terminated, UTF-8 as the system code
//   page). HW entries take a handle from BXConnectDev inside a transaction.
// - Buffers are caller-owned; lengths are in/out: in = capacity in bytes,
//   out = bytes written (texts: without the terminating NUL). A text that does
//   not fit is cut and still NUL-terminated, and VR_BUFFER_TOO_SMALL returned.
// - HR getters fill out-parameters from the middleware's settings; callers
//   ignore their result.
#pragma once

#include <stdint.h>

#include "vendor/reader.h"
#include "vendor/result_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Container table filled by HC_ReadCSPCtrl: a 28-byte header, then three slots.
   Slot i starts at CSPCTRL_HEADER_SIZE + i * CSPCTRL_SLOT_SIZE; little-endian
   32-bit words at the offsets below, relative to the slot. */
#define CSPCTRL_BUFFER_SIZE 786736u
#define CSPCTRL_HEADER_SIZE 28u
#define CSPCTRL_SLOT_SIZE 262236u
#define CSPCTRL_SLOT_COUNT 3u
#define CSPCTRL_OFF_KEYFLAGS 0u  /* bit 0 exchange key pair, bit 1 signature key pair */
#define CSPCTRL_OFF_EXCH_CERT 4u /* non-zero: exchange certificate stored */
#define CSPCTRL_OFF_SIGN_CERT 8u /* non-zero: signature certificate stored */
#define CSPCTRL_OFF_INUSE 12u    /* non-zero: the slot describes a container */
#define CSPCTRL_OFF_NAME 16u     /* NUL-terminated container name */
#define CSPCTRL_NAME_MAX 256u

/* Key specifications (CryptoAPI values). */
#define AT_KEYEXCHANGE 1u
#define AT_SIGNATURE 2u

#define CERT_BUFFER_SIZE 131072u

/* Secure PIN block passed to HC_VerifyUserPinSec, little-endian. */
#define SECPIN_BLOCK_SIZE 580u
#define SECPIN_OFF_COUNT 0u /* uint32 n */
#define SECPIN_OFF_CHARS 4u /* n chars, char i XOR pad[i % 32]; rest zero */
#define SECPIN_CHARS_MAX 512u
#define SECPIN_OFF_PAD 516u /* 32-byte pad */
#define SECPIN_PAD_SIZE 32u
#define SECPIN_OFF_ZERO 548u /* 32 zero bytes */

/* Middleware files are addressed by (file id, selector, selector). */
#define MWFILE_PIN_TAG 0x0000u     /* PIN tag: first byte 0x01 or '1' once changed */
#define MWFILE_BANK_RECORD 0x0222u /* copy of the bank record after formatting */
#define MWFILE_ACCESS_FREE 0u      /* no PIN needed */
#define MWFILE_ACCESS_USER 2u      /* user PIN needed */

#define HC_SERIAL_SIZE 17u /* HC_GetSerial writes at most 16 chars + NUL */
/* HC_EraseHWEx flags: answer VR_BUTTON_PENDING at once while the token waits
   for its button, instead of waiting inside the call; the caller repeats the
   same call (same handle, same PIN) and shows its own press-button dialog. */
#define HC_ERASE_NO_BUTTON_WAIT 0x1u
#define HC_LABEL_MAX 32u /* label characters a token keeps */

/* X(name, return type, parameters) */
#define MIDDLEWARE_ENTRY_POINTS(X)                                                                 \
  /* Localised texts: pointer valid until the next call; a missing pair gives the key */           \
  X(LngLoadString, const char*, (const char* section, const char* key))                            \
  X(LngGetDefaultItem, const char*, (void))                                                        \
  X(LngSetDefaultItem, VRESULT, (const char* item))                                                \
  /* Settings (HR): texts are (buffer, in/out length) */                                           \
  X(HRGetUserTitle, VRESULT, (char* buffer, uint32_t* length))                                     \
  X(HRGetHWName, VRESULT, (char* buffer, uint32_t* length))                                        \
  X(HRGetMsnTitle, VRESULT, (char* buffer, uint32_t* length))                                      \
  X(HRGetPinLen, VRESULT, (uint32_t * minimum, uint32_t * maximum))                                \
  X(HRGetDefaultUserPin, VRESULT, (char* buffer, uint32_t* length))                                \
  X(HRGetPinModeEx, VRESULT, (uint32_t * mode))                                                    \
  X(HRGetMsnType, VRESULT, (uint32_t * type))                                                      \
  X(HRGetRegCertInfoLen, VRESULT, (uint32_t * length))                                             \
  X(HRGetCertExpiredDays, VRESULT, (uint32_t * days))                                              \
  X(HRGetTwoRSAType, VRESULT, (uint32_t * twoKeyPairs))                                            \
  X(HRGetSoftKeyBoardMode, VRESULT, (uint32_t * mode))                                             \
  X(HRGetVerifyPINTime, VRESULT, (uint32_t * milliseconds))                                        \
  X(HRGetCSPProvider, VRESULT, (char* buffer, uint32_t* length))                                   \
  /* returns the strength grade: 0 unacceptable; an empty text grades above 0 */                   \
  X(HRGetPWSGrade, uint32_t, (const char* pin, uint32_t reserved))                                 \
  /* returns 1 when the text is digits only (never for an empty text) */                           \
  X(HRIsInputNumber, uint32_t, (const char* pin))                                                  \
  /* Token facts */                                                                                \
  X(HC_GetSerial, VRESULT, (BXHANDLE h, const char* reader, char* serial))                         \
  X(HC_ReadLabel, VRESULT, (BXHANDLE h, const char* reader, char* label, uint32_t* length))        \
  X(HC_WriteLabel, VRESULT,                                                                        \
    (BXHANDLE h, const char* reader, const char* userPin, const char* label,                       \
     uint8_t* retriesLeft))                                                                        \
  X(HC_GetDevType, VRESULT, (BXHANDLE h, const char* reader, int32_t* type))                       \
  X(HC_GetFreeSize, VRESULT, (BXHANDLE h, const char* reader, uint32_t* bytes))                    \
  X(HC_GetTotalSize, VRESULT, (BXHANDLE h, const char* reader, uint32_t* bytes))                   \
  X(HC_GetHWApp, VRESULT, (BXHANDLE h, const char* reader, uint32_t* flags))                       \
  X(HC_GetUserPinRetryNum, VRESULT, (BXHANDLE h, const char* reader, uint32_t* count))             \
  X(HC_GetContainerNum, VRESULT, (BXHANDLE h, const char* reader, uint32_t* count))                \
  X(HC_GetPressKeyType, VRESULT, (const char* reader, int32_t* type))                              \
  X(HC_ReadCSPCtrl, VRESULT, (BXHANDLE h, const char* reader, uint8_t* buffer, uint32_t* length))  \
  X(HC_ReadCert, VRESULT,                                                                          \
    (BXHANDLE h, const char* reader, const char* container, uint32_t keySpec, uint8_t* buffer,     \
     uint32_t* length))                                                                            \
  /* Token files: (file id, selector, selector); see MWFILE_* */                                   \
  X(HC_ReadFile, VRESULT,                                                                          \
    (BXHANDLE h, const char* reader, uint32_t fileId, uint32_t access, const char* pin,            \
     uint8_t* buffer, uint32_t* length, uint8_t* retriesLeft))                                     \
  X(HC_CreateFile, VRESULT,                                                                        \
    (BXHANDLE h, const char* reader, uint32_t fileId, uint32_t readAccess, uint32_t writeAccess,   \
     uint32_t size))                                                                               \
  X(HC_WriteFile, VRESULT,                                                                         \
    (BXHANDLE h, const char* reader, uint32_t fileId, uint32_t access, const char* pin,            \
     const uint8_t* data, uint32_t length, uint8_t* retriesLeft))                                  \
  /* PIN operations */                                                                             \
  X(HC_VerifyUserPin, VRESULT,                                                                     \
    (BXHANDLE h, const char* reader, const char* pin, uint8_t* retriesLeft))                       \
  X(HC_VerifyUserPinSec, VRESULT,                                                                  \
    (BXHANDLE h, const char* reader, const uint8_t* secureBlock, uint8_t* retriesLeft))            \
  X(HC_ChangeUserPin, VRESULT,                                                                     \
    (BXHANDLE h, const char* reader, const char* oldPin, const char* newPin,                       \
     uint8_t* retriesLeft))                                                                        \
  /* Initialisation */                                                                             \
  X(HC_FormatHW, VRESULT,                                                                          \
    (BXHANDLE h, const char* reader, const char* soPin, uint32_t soRetries, const char* userPin,   \
     uint32_t userRetries, const char* label, uint32_t mode, uint32_t reserved))                   \
  X(HC_EraseHWEx, VRESULT, (BXHANDLE h, const char* userPin, uint32_t flags, uint8_t* extra))      \
  /* In-process caches */                                                                          \
  X(MVCreateCachedPin, VRESULT, (void))                                                            \
  X(MVCreateCachedCSP, VRESULT, (void))                                                            \
  X(MVRefreshCachedPin, VRESULT, (const char* readerList))                                         \
  X(MVClearCachedCSP, VRESULT, (void))                                                             \
  X(MVClearAllCachedPin, VRESULT, (void))                                                          \
  /* The user's "MY" certificate store. CSPLoadCertToIE publishes the token's                      \
     certificates; a, b, c: published count, exchange count, signature count;                      \
     info may be NULL (then *infoLength is only set to the needed size). */                        \
  X(CSPLoadCertToIE, VRESULT,                                                                      \
    (const char* reader, uint32_t* a, uint32_t* b, uint32_t* c, char* info, uint32_t* infoLength)) \
  X(CSPRefreshIECert, VRESULT, (const char* readerList))                                           \
  X(CSPUnAllIECert, VRESULT, (void))                                                               \
  /* Product code */                                                                               \
  X(PCODE_IsCheck, VRESULT, (uint32_t * active))                                                   \
  X(PCODE_Compare, VRESULT, (const char* reader, uint32_t* matches))                               \
  /* Raw token commands, inside a transaction */                                                   \
  X(HWGetSerial, VRESULT, (BXHANDLE h, uint8_t * serial8))                                         \
  X(HWReadCID, VRESULT, (BXHANDLE h, uint8_t * buffer, uint32_t * length))                         \
  X(HWGetSOPinRetryNum, VRESULT, (BXHANDLE h, uint32_t * count))                                   \
  X(HWSelMF, VRESULT, (BXHANDLE h))                                                                \
  X(HWSelDF, VRESULT, (BXHANDLE h, uint32_t fileId))                                               \
  X(HWSelEF, VRESULT, (BXHANDLE h, uint32_t fileId))                                               \
  X(HWReadEF, VRESULT,                                                                             \
    (BXHANDLE h, uint32_t offset, uint32_t length, uint8_t * buffer, uint32_t * read))             \
  X(HWDelMF, VRESULT, (BXHANDLE h))                                                                \
  /* An EF under the current DF, and writing the current EF; access as for                         \
     HC_CreateFile (0 free, 2 user PIN, other values the SO/administrator key) */                  \
  X(HWCreateEF, VRESULT,                                                                           \
    (BXHANDLE h, uint32_t fileId, uint32_t size, uint32_t readAccess, uint32_t writeAccess))       \
  X(HWUpdateEF, VRESULT, (BXHANDLE h, uint32_t offset, uint32_t length, const uint8_t* data))      \
  X(HWGetCOSVer, VRESULT, (BXHANDLE h, uint32_t * version))                                        \
  X(HWGetHWType, VRESULT, (BXHANDLE h, uint32_t * type))                                           \
  /* VERIFY with the 6-byte administrator key under reference keyRef (0x6D: SO) */                 \
  X(HWVerifyPin, VRESULT,                                                                          \
    (BXHANDLE h, uint32_t keyRef, const uint8_t* key6, uint8_t* retriesLeft))                      \
  X(HWGetPressKeyType, VRESULT, (BXHANDLE h, int32_t * type))                                      \
  /* returns non-zero when the token supports encrypted (MAC) commands */                          \
  X(HWGetSupportEncMacCMD, uint32_t, (BXHANDLE h))                                                 \
  /* GET CHALLENGE: `length` random bytes from the card */                                         \
  X(HWGetChallenge, VRESULT, (BXHANDLE h, uint32_t length, uint8_t * challenge))

#define MW_DECLARE_TYPE(name, ret, params) typedef ret(*PFN_##name) params;
MIDDLEWARE_ENTRY_POINTS(MW_DECLARE_TYPE)
#undef MW_DECLARE_TYPE

#ifdef __cplusplus
}
#endif
