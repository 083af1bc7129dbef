// The page where the holder changes the user PIN: keyboard policy, strength
// lines from the middleware's grading, the change itself and the PIN tag.
#pragma once

#include "property_page.h"

class QLabel;
class QLineEdit;
class QPushButton;

class CChangePINPage : public CPropertyPage {
  Q_OBJECT

 public:
  static constexpr int IDC_OLD_STATIC = 1012;
  static constexpr int IDC_OLD_PIN = 1026;
  static constexpr int IDC_NEW_STATIC = 1017;
  static constexpr int IDC_NEW_PIN = 1027;
  static constexpr int IDC_CONFIRM_STATIC = 1016;
  static constexpr int IDC_CONFIRM_PIN = 1028;
  static constexpr int IDC_OLD_GRADE = 1059;
  static constexpr int IDC_NEW_GRADE = 1060;
  static constexpr int IDC_TIPS = 1057;
  static constexpr int IDC_CHANGE = 1010;
  static constexpr int IDOK_HIDE = 1;
  static constexpr int IDC_GROUP = 1020;
  static constexpr int IDC_RADIO1 = 1018;
  static constexpr int IDC_RADIO2 = 1019;
  // Beyond the template: the attempts left, and the warning before the last.
  static constexpr int IDC_ATTEMPTS = 1093;

  explicit CChangePINPage(QWidget* parent = nullptr);
  ~CChangePINPage() override;

  bool OnSetActive() override;
  // Runs on every change of 1026, 1027 or 1028; `typed` is the field that
  // changed (null: none in particular), whose strength the line shows.
  void OnPinEditChanged(QLineEdit* typed = nullptr);
  // Button 1010.
  void OnChangePin();
  // IDOK: hides the main window and closes the on-screen keyboard.
  void OnOK();
  // Enter pressed in `from` (a control of the page); true when handled.
  bool OnEnterKey(QWidget* from);
  // A PIN field got the focus.
  void OnPinEditFocus(QLineEdit* edit);

  QLineEdit* OldPin() const { return old_; }
  QLineEdit* NewPin() const { return new_; }
  QLineEdit* ConfirmPin() const { return confirm_; }
  QPushButton* ChangeButton() const { return change_; }
  QPushButton* HideButton() const { return hide_; }
  QLabel* OldGradeLine() const { return oldGrade_; }
  QLabel* NewGradeLine() const { return newGrade_; }
  QLabel* AttemptsLine() const { return attempts_; }
  QLabel* TipLine() const;
  // Reads the selected token's attempt counter and shows it.
  void ShowAttemptsLeft();

  // Set only while a change runs.
  static bool ChangeInProgress();

 protected:
  bool OnInitDialog() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Empties a field; an empty field is validated again as well, as a
  // window-text change would be.
  void emptyField(QLineEdit* edit);

  QLineEdit* old_;
  QLineEdit* new_;
  QLineEdit* confirm_;
  QLabel* oldGrade_;
  QLabel* newGrade_;
  QLabel* attempts_;
  QPushButton* change_;
  QPushButton* hide_;
};
