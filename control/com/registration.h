// Self-registration of the control under HKEY_CLASSES_ROOT: the class and its
// ProgIDs from the registry script, then the type library and the interface.
#pragma once

#include <string>

#include "platform/com/types.h"

namespace opalgate {

// Writes every key of the script with %MODULE% replaced by `modulePath`; the
// class key is removed and rewritten each time, so registering twice leaves
// one set of keys. Then registers the type library.
HRESULT RegisterServer(const std::string& modulePath);

// Removes the ProgID keys and the class key with everything below it (the
// CLSID root stays), then the type library's and the interface's keys.
HRESULT UnregisterServer();

}  // namespace opalgate
