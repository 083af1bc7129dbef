// The dialogs of the window system the control runs in, plugged in once where
// the module starts. The services know only the ports; which dialogs answer
// is decided here, never in the services themselves.
#pragma once

namespace opalgate {

class ConfirmPort;    // confirm_port.h
class DialogPort;     // dialog_port.h
class PressButtonUi;  // press_button.h

// Each source answers the dialogs that can be shown right now, or null (no
// application, or not a thread that may show them); a null source, like a
// null answer, leaves that port with no dialogs: selections are cancelled,
// questions declined, the button wait runs without a window.
struct WindowDialogs {
  DialogPort* (*dialogs)() = nullptr;
  ConfirmPort* (*confirmations)() = nullptr;
  PressButtonUi* (*pressButton)() = nullptr;
};

// Replaces the sources (a default WindowDialogs: none). A port set with
// SetDialogPort, SetConfirmPort or SetPressButtonUi still comes first.
void SetWindowDialogs(const WindowDialogs& sources);

// What the sources answer now; null where there is no source.
DialogPort* WindowDialogPort();
ConfirmPort* WindowConfirmPort();
PressButtonUi* WindowPressButtonUi();

}  // namespace opalgate
