// Module lifetime: live objects and outstanding class-factory locks decide
// whether the module may be unloaded.
#pragma once

#include "platform/com/types.h"

namespace opalgate {

void ObjectCreated();
void ObjectDestroyed();
void LockModule();
void UnlockModule();
// Keeps the module for the rest of the process: once the vendor libraries
// are loaded, their threads may call back into it at any time.
void PinModuleForProcess();
long LiveObjectCount();
// S_OK when no object lives, no lock is held and nothing pins the module,
// else S_FALSE.
HRESULT CanUnloadNow();

}  // namespace opalgate
