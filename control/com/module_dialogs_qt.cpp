/*
 * Gives the module the Qt window dialogs from QtWindowDialogs.
 */
#include "module_start.h"
#include "qt_dialogs.h"

namespace opalgate {

WindowDialogs ModuleWindowDialogs() { return QtWindowDialogs(); }

}  // namespace opalgate
