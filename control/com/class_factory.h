// The class factory of HOpalgate and the module's DllGetClassObject.
#pragma once

#include "platform/com/com.h"

namespace opalgate {

// Hands out the class factory for CLSID_HOpalgate.
HRESULT GetClassObject(REFCLSID clsid, REFIID riid, void** object);

}  // namespace opalgate
