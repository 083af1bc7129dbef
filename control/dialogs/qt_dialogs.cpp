/*
 * Keeps a GUI-thread list of the dialogs running under ExecDialog, so CloseOpenDialogs can reject
 * them all. It also bundles the three Qt port getters into one WindowDialogs value.
 */
#include "qt_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QPointer>
#include <QThread>

#include <vector>

namespace opalgate {

namespace {

// GUI thread only.
std::vector<QPointer<QDialog>>& openDialogs() {
  // QPointer entries become null when a dialog is destroyed, so stale entries are skipped and
  // later pruned.
  static std::vector<QPointer<QDialog>> open;
  return open;
}

}  // namespace

int ExecDialog(QDialog& dialog) {
  openDialogs().emplace_back(&dialog);
  const int result = dialog.exec();
  // Removes this dialog and any destroyed ones; with nested ExecDialog calls, each removes only
  // its own entry.
  std::erase_if(openDialogs(), [&](const QPointer<QDialog>& d) { return !d || d == &dialog; });
  return result;
}

void CloseOpenDialogs() {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  if (QThread::currentThread() != app->thread()) {
    QMetaObject::invokeMethod(
        app, [] { CloseOpenDialogs(); }, Qt::QueuedConnection);
    return;
  }
  // Copied: a rejected dialog's loop ends only after this returns.
  const std::vector<QPointer<QDialog>> open = openDialogs();
  // A dialog destroyed after the copy was taken reads as null and is skipped.
  for (const QPointer<QDialog>& d : open)
    if (d) d->reject();
}

WindowDialogs QtWindowDialogs() {
  WindowDialogs sources;
  sources.dialogs = &QtDialogPortIfAvailable;
  sources.confirmations = &QtConfirmPortIfAvailable;
  sources.pressButton = &QtPressButtonUiIfAvailable;
  return sources;
}

}  // namespace opalgate
