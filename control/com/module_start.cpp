#include "module_start.h"

#include <mutex>

#include "control_log_qt.h"
#include "scripted_answers.h"

namespace opalgate {

void StartModule() {
  static std::once_flag once;
  std::call_once(once, [] {
    SetLogSink(QtLogSink());
    SetWindowDialogs(ModuleWindowDialogs());
  });
  // A host that scripts the dialogs names its answers file before it creates
  // the first object; the answers then come before the window's dialogs.
  InstallScriptedAnswersFromEnvironment();
}

}  // namespace opalgate
