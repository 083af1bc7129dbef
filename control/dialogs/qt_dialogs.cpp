#include "qt_dialogs.h"

namespace opalgate {

WindowDialogs QtWindowDialogs() {
  WindowDialogs sources;
  sources.dialogs = &QtDialogPortIfAvailable;
  sources.confirmations = &QtConfirmPortIfAvailable;
  sources.pressButton = &QtPressButtonUiIfAvailable;
  return sources;
}

}  // namespace opalgate
