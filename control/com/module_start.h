// Where the module starts: before it hands out its first object it plugs the
// log sink and the window system's dialogs into the control's ports, and a
// host's answers file (KS_OPALGATE_ANSWERS) in place of the dialogs.
#pragma once

#include "window_dialogs.h"

namespace opalgate {

// Safe to call on every DllGetClassObject: the work is done once.
void StartModule();

// The dialogs this build of the module shows: the Qt ones
// (module_dialogs_qt.cpp), or none in a build without the GUI
// (module_dialogs_none.cpp).
WindowDialogs ModuleWindowDialogs();

}  // namespace opalgate
