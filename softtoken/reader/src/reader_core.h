// The reader library's entries as libksreader.so provides them (KSR_ + the BX
// name, same types); BXCommand.so and BXCommandLCD.so export them under the
// contract's names.
#pragma once

#include "vendor/reader.h"

#ifdef __cplusplus
extern "C" {
#endif

#define KSR_DECLARE(name, ret, params) ret KSR_##name params;
BX_READER_ENTRY_POINTS(KSR_DECLARE)
#undef KSR_DECLARE

#ifdef __cplusplus
}
#endif
