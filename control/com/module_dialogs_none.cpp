#include "module_start.h"

namespace opalgate {

// Built without the GUI: nothing is shown, selections are cancelled.
WindowDialogs ModuleWindowDialogs() { return {}; }

}  // namespace opalgate
