/*
 * Asks for the user PIN in a fixed-size dialog whose OK button starts disabled. OnChangeEdit
 * enables OK only while the typed count lies between minLength_ and maxLength_. QtEnterPin runs
 * the dialog on the GUI thread and, after OK, fills the caller's block from the secure field.
 */
#include "verify_pin_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>

#include "dialog_port.h"
#include "dialog_text.h"
#include "dialog_units.h"
#include "page_origin.h"
#include "qt_dialogs.h"

CVerifyPinDlg::CVerifyPinDlg(uint32_t minLength, uint32_t maxLength, QWidget* parent)
    : QDialog(parent), minLength_(minLength), maxLength_(maxLength) {
  setFont(opalgate::DialogFont());
  const opalgate::DialogUnits du(font());
  setFixedSize(du.toPixels(176, 62));

  // The Chinese texts are the template's; the language data serves both.
  const auto text = [](const char* key, const char* chinese) {
    return opalgate::DialogText("VerifyPinDlg", key, chinese);
  };
  prompt_ = new QLabel(QString::fromStdString(text("IDC_STATIC_PROMPT", "请输入密码")), this);
  prompt_->setGeometry(du.toPixels(14, 18, 45, 8));
  // maxLength caps what the secure field accepts.
  edit_ = new CSecureEditEx(maxLength, this);
  edit_->setGeometry(du.toPixels(62, 15, 100, 14));
  prompt_->setBuddy(edit_);  // a screen reader names the field by its prompt
  ok_ = new QPushButton(QString::fromStdString(text("IDOK", "确定")), this);
  ok_->setGeometry(du.toPixels(27, 35, 50, 14));
  ok_->setDefault(true);
  cancel_ = new QPushButton(QString::fromStdString(text("IDCANCEL", "取消")), this);
  cancel_->setGeometry(du.toPixels(97, 35, 50, 14));

  edit_->SetChangeHandler([this] { OnChangeEdit(); });
  connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);

  // Only OnChangeEdit can enable OK, so an empty field cannot be accepted.
  ok_->setEnabled(false);
  setWindowTitle(QString::fromStdString(opalgate::TitleWithOrigin(text("CAPTION", "密码校验"))));
  edit_->setFocus();
}

void CVerifyPinDlg::OnChangeEdit() {
  const opalgate::SecurePinText& pin = edit_->Pin();
  // When the field reports no change, OK keeps whatever state it had.
  if (!pin.Changed()) return;
  // With a range of 6 to 8, a count of 5 disables OK and 6, 7 or 8 enable it.
  ok_->setEnabled(pin.Count() >= minLength_ && pin.Count() <= maxLength_);
}

namespace opalgate {

bool QtEnterPin(uint32_t minLength, uint32_t maxLength, SecurePinBlock& block) {
  // Widgets live on the application's GUI thread only.
  QCoreApplication* app = QCoreApplication::instance();
  // false covers both a missing GUI and a cancel, so the caller cannot tell them apart.
  if (!qobject_cast<QApplication*>(app) || QThread::currentThread() != app->thread()) return false;
  CVerifyPinDlg dialog(minLength, maxLength);
  if (ExecDialog(dialog) != QDialog::Accepted) return false;
  // The block is filled only on the accepted path.
  dialog.BuildBlock(block);
  return true;
}

}  // namespace opalgate
