// Module lifetime: live objects and outstanding class-factory locks decide
// whether the module may be unloaded.
#pragma once

#include "platform/com/types.h"

namespace opalgate {

void ObjectCreated();
void ObjectDestroyed();
void LockModule();
void UnlockModule();
long LiveObjectCount();
long ModuleLockCount();
// S_OK when no object lives and no lock is held, else S_FALSE.
HRESULT CanUnloadNow();

}  // namespace opalgate
