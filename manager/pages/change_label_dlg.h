// The modal dialog that asks for the user PIN and a new token label.
#pragma once

#include <QDialog>

#include "page_support.h"

class QLineEdit;
class QPushButton;

class CChangeLabelDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int IDC_STATIC_PIN = 1078;
  static constexpr int IDC_EDIT_PIN = 1029;
  static constexpr int IDC_STATIC_LABEL = 1079;
  static constexpr int IDC_EDIT_LABEL = 1015;
  static constexpr int IDC_TIPS = 1057;

  explicit CChangeLabelDlg(QWidget* parent = nullptr);
  ~CChangeLabelDlg() override;

  // Sets the texts and the caption and applies the enable rule once.
  bool OnInitDialog();
  // OK: enabled exactly when the label has 1 to 32 characters and the PIN
  // length lies within the PIN length range.
  void UpdateOkButton();
  // Reads both edits and closes with OK.
  void OnOK();
  // The middleware's keyboard policy on the PIN field, as the PIN page has it:
  // in modes 1 and 2 the PIN comes from the on-screen keyboard, which opens
  // when the field gets the focus or a click.
  void OnPinChanged();
  void OnPinFocus();
  void done(int result) override;

  QLineEdit* PinEdit() const { return pin_; }
  QLineEdit* LabelEdit() const { return label_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  // What OK read; the PIN is wiped with the dialog.
  const pages::SecretText& UserPin() const { return userPin_; }
  const std::string& NewLabel() const { return newLabel_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QLineEdit* pin_;
  QLineEdit* label_;
  QPushButton* ok_;
  QPushButton* cancel_;
  pages::SecretText userPin_;
  std::string newLabel_;
};
