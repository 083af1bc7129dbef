// CPressButtonKeyGifDlg: asks the user to press the token's button while the
// token waits for it, with the press-button animation. Esc dismisses it (the
// wait then ends), Enter does nothing, and closing it keeps the last frame on
// screen for one second.
#pragma once

#include <QDialog>

#include <atomic>
#include <string>

#include "press_button.h"

class CPictureEx;
class QLabel;

class CPressButtonKeyGifDlg : public QDialog {
 public:
  explicit CPressButtonKeyGifDlg(const opalgate::PressButtonDialogInfo& info,
                                 QWidget* parent = nullptr);
  ~CPressButtonKeyGifDlg() override;

  // True once the user dismissed the dialog (Esc or the window's close).
  bool Dismissed() const { return dismissed_.load(); }
  // Closes it as the waiting side does: the animation stops and the dialog
  // goes after its one-second pause.
  void CloseFromWait();

  CPictureEx* Picture() const { return picture_; }
  QLabel* HiddenText() const { return text_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  CPictureEx* picture_ = nullptr;  // control 1004
  QLabel* text_ = nullptr;         // control 211, hidden
  std::atomic<bool> dismissed_{false};
  bool closingFromWait_ = false;
};
