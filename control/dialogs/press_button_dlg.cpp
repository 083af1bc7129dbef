/*
 * Shows a fixed-size, always-on-top, application-modal prompt with an animated picture while a
 * wait runs, and hands it to the waiting code through a PressButtonPrompt. QtPressButtonUi::Open
 * creates and shows the dialog on the GUI thread, either directly or by blocking until that thread
 * has done it, and wraps it in QtPrompt. The waiting side polls Dismissed and, on the GUI thread,
 * pumps events through Pump. It ends with Close, which closes a visible dialog via CloseFromWait
 * and then deletes it. dismissed_ records the user's Esc or window close, and closingFromWait_
 * tells closeEvent which kind of close it is.
 */
#include "press_button_dlg.h"

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QThread>

#include "dialog_units.h"
#include "page_origin.h"
#include "picture_ex.h"
#include "platform/clock.h"
#include "qt_dialogs.h"

namespace {

// How long closeEvent blocks on a close started by the waiting side, so the last frame stays
// visible.
constexpr int64_t kCloseLingerMs = 1000;

}  // namespace

CPressButtonKeyGifDlg::CPressButtonKeyGifDlg(const opalgate::PressButtonDialogInfo& info,
                                             QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowStaysOnTopHint) {
  QFont font(QStringLiteral("System"));
  font.setPointSize(10);
  setFont(font);
  // Sizes and positions below are in dialog units of this font, converted to pixels.
  const opalgate::DialogUnits du(font);  // template 265 x 94, "System" 10
  setFixedSize(du.toPixels(265, 94));
  setWindowModality(Qt::ApplicationModal);

  picture_ = new CPictureEx(this);
  picture_->setObjectName(QStringLiteral("IDC_PICTURE"));  // control 1004
  picture_->setGeometry(du.toPixels(5, 5, 229, 64));
  text_ = new QLabel(this);
  text_->setObjectName(QStringLiteral("IDC_STATIC_TEXT"));  // control 211
  text_->setAlignment(Qt::AlignCenter);
  text_->setGeometry(du.toPixels(5, 78, 253, 13));
  text_->hide();

  // Without a picture the dialog still shows, empty.
  if (!info.picturePath.empty() && picture_->LoadFromFile(info.picturePath)) picture_->StartShow();
  setWindowTitle(QString::fromStdString(opalgate::TitleWithOrigin(info.title)));
}

// Stops the animation thread before the child picture widget is destroyed along with the dialog.
CPressButtonKeyGifDlg::~CPressButtonKeyGifDlg() { picture_->StopShow(); }

void CPressButtonKeyGifDlg::CloseFromWait() {
  // Set before close(), so closeEvent takes the linger path and does not mark the dialog
  // dismissed.
  closingFromWait_ = true;
  close();
}

void CPressButtonKeyGifDlg::keyPressEvent(QKeyEvent* event) {
  switch (event->key()) {
    case Qt::Key_Escape:
      picture_->StopShow();
      dismissed_ = true;
      // Esc ends the dialog as Accepted; what the waiting side reads is dismissed_, not the result
      // code.
      done(QDialog::Accepted);
      return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      event->accept();  // swallowed: nothing to confirm
      return;
    default:
      QDialog::keyPressEvent(event);
  }
}

void CPressButtonKeyGifDlg::closeEvent(QCloseEvent* event) {
  picture_->StopShow();
  // The linger sleeps on the thread running closeEvent, so the GUI thread handles no events for
  // the whole second.
  if (closingFromWait_) {
    // The user sees the final frame before the dialog goes.
    plat::CurrentClock().SleepMs(kCloseLingerMs);
  } else {
    dismissed_ = true;  // closed by the window manager
  }
  QDialog::closeEvent(event);
}

namespace opalgate {
namespace {

// Widgets live on the GUI thread. A wait on that thread shows the dialog and
// pumps its events between polls; a wait on another thread has the GUI
// thread create and close it.
class QtPrompt final : public PressButtonPrompt {
 public:
  QtPrompt(CPressButtonKeyGifDlg* dialog, bool onGuiThread)
      : dialog_(dialog), onGuiThread_(onGuiThread) {}
  ~QtPrompt() override { Close(); }

  // A dialog that is already gone, deleted elsewhere or after Close, counts as dismissed, so the
  // wait ends.
  bool Dismissed() override { return !dialog_ || dialog_->Dismissed(); }
  void Pump() override {
    // Only a wait on the GUI thread needs to pump; otherwise the GUI thread runs its own event
    // loop.
    if (onGuiThread_) QCoreApplication::processEvents(QEventLoop::AllEvents);
  }
  void Close() override {
    if (!dialog_) return;
    // Taking a local copy and clearing dialog_ first makes a second Close, including the
    // destructor's, do nothing.
    QPointer<CPressButtonKeyGifDlg> dialog = dialog_;
    dialog_.clear();
    auto closeIt = [dialog] {
      if (!dialog) return;
      // A visible dialog closes through CloseFromWait, with the linger and without being marked
      // dismissed; a hidden one is only deleted.
      if (dialog->isVisible()) dialog->CloseFromWait();
      delete dialog.data();
    };
    // Off the GUI thread, the caller blocks until the close, including its one-second linger, has
    // finished there.
    if (onGuiThread_)
      closeIt();
    else
      QMetaObject::invokeMethod(qApp, closeIt, Qt::BlockingQueuedConnection);
  }

 private:
  QPointer<CPressButtonKeyGifDlg> dialog_;
  const bool onGuiThread_;
};

class QtPressButtonUi final : public PressButtonUi {
 public:
  std::unique_ptr<PressButtonPrompt> Open(const PressButtonDialogInfo& info) override {
    QCoreApplication* app = QCoreApplication::instance();
    if (!qobject_cast<QApplication*>(app)) return nullptr;
    const bool onGuiThread = QThread::currentThread() == app->thread();
    CPressButtonKeyGifDlg* dialog = nullptr;
    // Runs on the GUI thread either way; the blocking invoke is what makes it sound for the lambda
    // to capture dialog by reference.
    auto create = [&] {
      dialog = new CPressButtonKeyGifDlg(info);
      dialog->show();
    };
    if (onGuiThread)
      create();
    else
      QMetaObject::invokeMethod(app, create, Qt::BlockingQueuedConnection);
    if (!dialog) return nullptr;
    return std::make_unique<QtPrompt>(dialog, onGuiThread);
  }
};

}  // namespace

PressButtonUi* QtPressButtonUiIfAvailable() {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return nullptr;
  static QtPressButtonUi ui;
  return &ui;
}

}  // namespace opalgate
