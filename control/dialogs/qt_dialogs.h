// The control's Qt dialogs as the window system's dialogs (window_dialogs.h):
// the module plugs them in where it starts. Widgets are shown only while a
// QApplication runs; the selection dialogs only on its GUI thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dialog_port.h"
#include "window_dialogs.h"

class QDialog;
class QMessageBox;

namespace opalgate {

// The sources below, for SetWindowDialogs.
WindowDialogs QtWindowDialogs();

// Each is null while its dialogs cannot be shown.
DialogPort* QtDialogPortIfAvailable();
ConfirmPort* QtConfirmPortIfAvailable();
PressButtonUi* QtPressButtonUiIfAvailable();

// The PIN dialog and the certificate picker of the Qt dialog port; Cancel
// off the GUI thread or without an application.
bool QtEnterPin(uint32_t minLength, uint32_t maxLength, SecurePinBlock& block);
std::optional<size_t> QtSelectCertificate(const std::vector<const plat::cert::Certificate*>& store,
                                          const CertificateFilter& filter);

bool QtEnterWebPin(const WebPinRequest& request, SecurePinBlock& block);

// Runs `dialog` modally, listed among the open dialogs while it runs.
int ExecDialog(QDialog& dialog);
// Rejects every dialog ExecDialog runs now (GUI thread; from another thread
// it is posted there).
void CloseOpenDialogs();

// Makes a message box wide enough to show its whole caption.
void WidenForTitle(QMessageBox& box);

}  // namespace opalgate
