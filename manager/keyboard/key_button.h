#pragma once
// One key of the on-screen keyboard. A plain key is a push button whose click
// reaches the keyboard as a command; a subclassed key paints itself, never
// takes the focus, and acts when the left button comes up.

#include <QPushButton>
#include <cstdint>

namespace kestrand {

class KeyButton : public QPushButton {
  Q_OBJECT
 public:
  KeyButton(uint32_t control, const QString& caption, QWidget* parent);

  uint32_t control() const { return control_; }
  void setSubclassed(bool on);
  bool isSubclassed() const { return subclassed_; }
  // True between a left-button press and its release.
  bool showsPressed() const { return pressed_; }

 signals:
  // The left button came up after a press on this key (mouse captured).
  void keyUp(uint32_t control);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  uint32_t control_;
  bool subclassed_ = false;
  bool pressed_ = false;
};

}  // namespace kestrand
