// CVerifyPinDlg: asks the holder for the user PIN ("密码校验"). OK is enabled
// only while the number of typed characters lies within the PIN length range.
#pragma once

#include <QDialog>

#include <cstdint>

#include "secure_edit.h"

class QLabel;
class QPushButton;

class CVerifyPinDlg : public QDialog {
 public:
  CVerifyPinDlg(uint32_t minLength, uint32_t maxLength, QWidget* parent = nullptr);

  CSecureEditEx* Edit() const { return edit_; }
  QLabel* Prompt() const { return prompt_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  // The change notification of the PIN field.
  void OnChangeEdit();
  // The typed PIN in its masked form, after OK.
  void BuildBlock(opalgate::SecurePinBlock& block) const { edit_->BuildBlock(block); }

 private:
  uint32_t minLength_;
  uint32_t maxLength_;
  QLabel* prompt_ = nullptr;
  CSecureEditEx* edit_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
