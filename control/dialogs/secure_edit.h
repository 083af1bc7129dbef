// CSecureEditEx: the PIN field of the control's PIN dialog. The window only
// ever shows one "*" per character; the characters themselves live masked in
// a SecurePinText, which the edit feeds with every change of its text. Text
// can never be selected, and Shift+Home or Shift+End clears the field.
#pragma once

#include <QLineEdit>

#include <functional>
#include <memory>

#include "secure_pin.h"

class CSecureEditEx : public QLineEdit {
 public:
  // `maxLength`: the upper bound of the PIN length range.
  explicit CSecureEditEx(size_t maxLength, QWidget* parent = nullptr);
  ~CSecureEditEx() override;

  // Called after every change of the text, once the field has taken it in
  // (the dialog's change notification).
  void SetChangeHandler(std::function<void()> handler) { changed_ = std::move(handler); }

  const opalgate::SecurePinText& Pin() const { return *pin_; }
  void BuildBlock(opalgate::SecurePinBlock& block) const { pin_->BuildBlock(block); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void inputMethodEvent(QInputMethodEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void onTextEdited(const QString& text);  // the edit's update notification
  void collapseSelection();
  void notifyChanged();

  std::unique_ptr<opalgate::SecurePinText> pin_;  // wipes its characters and pad when freed
  std::function<void()> changed_;
};
