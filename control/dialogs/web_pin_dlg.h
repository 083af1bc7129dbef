// CWebPinDlg: the PIN dialog of a page's sign-in or signature. It names the
// page's origin and the certificate, shows the hash to be signed, and keeps
// the PIN in the same secure field as the control's PIN dialog. Its texts
// come from the language data (section "WebPinDlg").
#pragma once

#include <QDialog>

#include "dialog_port.h"
#include "secure_edit.h"

class QLabel;
class QPushButton;

class CWebPinDlg : public QDialog {
 public:
  explicit CWebPinDlg(const opalgate::WebPinRequest& request, QWidget* parent = nullptr);

  CSecureEditEx* Edit() const { return edit_; }
  QLabel* Hash() const { return hash_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  void BuildBlock(opalgate::SecurePinBlock& block) const { edit_->BuildBlock(block); }

 private:
  void onChange();

  uint32_t minLength_;
  uint32_t maxLength_;
  CSecureEditEx* edit_ = nullptr;
  QLabel* hash_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
