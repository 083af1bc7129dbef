// The process-wide table of vendor entry points. Kestrand never links the
// vendor libraries; it loads them by file name and calls them only through
// this table.
#pragma once

#include <cstdint>
#include <string>

#include "vendor/middleware.h"
#include "vendor/reader.h"

// The entries Kestrand calls, one slot each, named as the export.
#define KS_READER_ENTRIES(X) \
  X(BXListReaders)           \
  X(BXGetDevState)           \
  X(BXSetDevChgFunc)         \
  X(BXConnectDev)            \
  X(BXBeginTransaction)      \
  X(BXEndTransaction)        \
  X(BXDisconnectDev)

#define KS_MIDDLEWARE_ENTRIES(X) \
  X(LngGetDefaultItem)           \
  X(LngSetDefaultItem)           \
  X(LngLoadString)               \
  X(HRGetUserTitle)              \
  X(HRGetMsnTitle)               \
  X(HRGetPinLen)                 \
  X(HRGetHWName)                 \
  X(MVCreateCachedPin)           \
  X(MVCreateCachedCSP)           \
  X(MVClearAllCachedPin)         \
  X(HRGetVerifyPINTime)          \
  X(MVClearCachedCSP)            \
  X(CSPUnAllIECert)              \
  X(PCODE_IsCheck)               \
  X(PCODE_Compare)               \
  X(HC_GetHWApp)                 \
  X(HC_ReadLabel)                \
  X(HC_GetUserPinRetryNum)       \
  X(HRGetPinModeEx)              \
  X(HRGetDefaultUserPin)         \
  X(HC_VerifyUserPin)            \
  X(HC_GetSerial)                \
  X(HC_GetFreeSize)              \
  X(HC_GetTotalSize)             \
  X(HC_GetDevType)               \
  X(HRGetMsnType)                \
  X(CSPLoadCertToIE)             \
  X(CSPRefreshIECert)            \
  X(HC_GetContainerNum)          \
  X(HC_ReadFile)                 \
  X(HC_CreateFile)               \
  X(HRGetRegCertInfoLen)         \
  X(MVRefreshCachedPin)          \
  X(HC_ReadCSPCtrl)              \
  X(HC_ReadCert)                 \
  X(HRGetCertExpiredDays)        \
  X(HRGetTwoRSAType)             \
  X(HC_ChangeUserPin)            \
  X(HC_WriteFile)                \
  X(HRGetPWSGrade)               \
  X(HRIsInputNumber)             \
  X(HRGetSoftKeyBoardMode)       \
  X(HC_WriteLabel)               \
  X(HWReadCID)

struct MiddlewareTable {
  void* middlewareLibrary = nullptr;  // dlopen handles; null when not loaded
  void* readerLibrary = nullptr;
  char middlewareFile[260] = {};
  char readerFile[260] = {};
#define KS_SLOT(name) PFN_##name name = nullptr;
  KS_READER_ENTRIES(KS_SLOT)
  KS_MIDDLEWARE_ENTRIES(KS_SLOT)
#undef KS_SLOT
};

// The one table of the process. Filled once by LoadMiddleware before any
// window exists, read-only afterwards (callback threads read it too).
MiddlewareTable& Mw();

// Reads "Module"/"Rel" and "Module"/"BXC" from the INI file, loads the reader
// library, then the middleware library, and resolves every slot. Returns 0.
int LoadMiddleware(const char* iniPath);
// Frees the reader library, then the middleware library.
void UnloadMiddleware();

// What keeps Kestrand from starting: the library file that did not load, or
// the first entry that its library does not export. Empty when all is bound.
struct BindingProblem {
  std::string file;   // library file name as configured
  std::string entry;  // missing export, empty when the library itself failed
  bool ok() const { return file.empty() && entry.empty(); }
};
BindingProblem CheckBinding(const MiddlewareTable& table);

// Selects the system's language in the middleware unless it is already the
// current item. `systemLangId` is formatted "%04X". Returns true when
// LngSetDefaultItem was called.
bool SelectLanguage(const MiddlewareTable& table, unsigned systemLangId);

// The text of (section, key) copied at once; empty when the entry is absent.
std::string LngText(const char* section, const char* key);
