/*
 * Builds a layout-driven PIN dialog from a WebPinRequest. Its texts and shown fields depend on
 * whether the request is a signature or a login. It shows the page text, the origin in bold, and a
 * form with the certificate subject, the hash to be signed (signatures only), the attempts left
 * when known, and the secure PIN field. onChange enables OK only while the PIN count lies in
 * range. QtEnterWebPin runs the dialog on the GUI thread and fills the caller's block after OK.
 */
#include "web_pin_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "dialog_text.h"
#include "dialog_units.h"
#include "qt_dialogs.h"

namespace {

QString text(const char* key, const char* fallback) {
  return QString::fromStdString(opalgate::DialogText("WebPinDlg", key, fallback));
}

// Word wrap lets a long origin or subject wrap instead of widening the dialog.
QLabel* plain(const QString& s, QWidget* parent) {
  auto* label = new QLabel(s, parent);
  label->setTextFormat(Qt::PlainText);  // an origin or a name is never markup
  label->setWordWrap(true);
  return label;
}

}  // namespace

CWebPinDlg::CWebPinDlg(const opalgate::WebPinRequest& request, QWidget* parent)
    : QDialog(parent), minLength_(request.minLength), maxLength_(request.maxLength) {
  setFont(opalgate::DialogFont());
  setWindowTitle(request.sign ? text("CAPTION_SIGN", "Sign with the token")
                              : text("CAPTION_LOGIN", "Log in with the token"));
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(plain(
      request.sign ? text("IDS_SIGN_TEXT", "This web site asks you to sign with your token:")
                   : text("IDS_LOGIN_TEXT", "This web site asks you to log in with your token:"),
      this));
  // The origin gets its own bold line so it stands apart from the request text above it.
  QLabel* origin = plain(QString::fromStdString(request.origin), this);
  QFont bold = origin->font();
  bold.setBold(true);
  origin->setFont(bold);
  layout->addWidget(origin);

  auto* form = new QFormLayout;
  form->addRow(text("IDS_CERT", "Certificate:"),
               plain(QString::fromStdString(request.subject), this));
  if (request.sign) {
    // The hash name and its hex digits are joined by one space; mouse selection lets the holder
    // copy and compare them.
    hash_ = plain(QString::fromStdString(request.hashName + " " + request.hashHex), this);
    hash_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow(text("IDS_HASH", "Hash to be signed:"), hash_);
  }
  // A negative count means it is unknown, and the row is left out.
  if (request.retriesLeft >= 0)
    form->addRow(text("IDS_RETRIES", "Attempts left before the token locks:"),
                 plain(QString::number(request.retriesLeft), this));
  edit_ = new CSecureEditEx(request.maxLength, this);
  form->addRow(text("IDS_PIN", "PIN:"), edit_);
  layout->addLayout(form);

  auto* buttons = new QDialogButtonBox(this);
  ok_ = buttons->addButton(text("IDOK", "OK"), QDialogButtonBox::AcceptRole);
  cancel_ = buttons->addButton(text("IDCANCEL", "Cancel"), QDialogButtonBox::RejectRole);
  ok_->setDefault(true);
  // OK stays disabled until onChange finds an acceptable PIN.
  ok_->setEnabled(false);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  edit_->SetChangeHandler([this] { onChange(); });
  const opalgate::DialogUnits du(font());
  // Only the width is fixed, at 220 horizontal dialog units; the height follows the layout's rows.
  setMinimumWidth(du.toPixelsX(220));
  edit_->setFocus();
}

void CWebPinDlg::onChange() {
  const opalgate::SecurePinText& pin = edit_->Pin();
  // Unlike CVerifyPinDlg, an unchanged field disables OK here. With a range of 4 to 6, a changed
  // count of 4 enables it and a count of 7 disables it.
  ok_->setEnabled(pin.Changed() && pin.Count() >= minLength_ && pin.Count() <= maxLength_);
}

namespace opalgate {

bool QtEnterWebPin(const WebPinRequest& request, SecurePinBlock& block) {
  QCoreApplication* app = QCoreApplication::instance();
  // The same GUI-thread guard as QtEnterPin; false is also the answer for a cancel.
  if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread()) return false;
  CWebPinDlg dialog(request);
  if (ExecDialog(dialog) != QDialog::Accepted) return false;
  dialog.BuildBlock(block);
  return true;
}

}  // namespace opalgate
