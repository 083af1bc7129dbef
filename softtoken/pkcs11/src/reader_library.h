// The reader library (BXCommand.so or a configured one) as the PKCS#11 module
// sees it: the contract's entry points, resolved by name, and nothing else.
#pragma once

#include <string>

#include "vendor/reader.h"

namespace kp11 {

struct ReaderLibrary {
#define KP11_MEMBER(name, ret, params) PFN_##name name = nullptr;
  BX_READER_ENTRY_POINTS(KP11_MEMBER)
#undef KP11_MEMBER
};

// Loads the library once per process and keeps it: its watcher thread calls
// back into us, so it is never unloaded under a running callback. The file is
// $KS_PKCS11_READER when set (a path, or a name found by the library search),
// else BXCommand.so beside this module. nullptr with `error` on failure.
const ReaderLibrary* LoadReaderLibrary(std::string& error);

}  // namespace kp11
