#include "key_button.h"

#include <QMouseEvent>
#include <QPainter>

#include "soft_keyboard.h"

namespace kestrand {
namespace {

const QColor kLightGrey(192, 192, 192);
const QColor kGrey(128, 128, 128);

// A one-pixel frame just inside (left, top, right, bottom), right and bottom
// exclusive.
void Frame(QPainter& painter, int left, int top, int right, int bottom, const QColor& colour) {
  const int w = right - left;
  const int h = bottom - top;
  if (w <= 0 || h <= 0) return;
  painter.fillRect(left, top, w, 1, colour);
  painter.fillRect(left, bottom - 1, w, 1, colour);
  painter.fillRect(left, top, 1, h, colour);
  painter.fillRect(right - 1, top, 1, h, colour);
}

}  // namespace

KeyButton::KeyButton(uint32_t control, const QString& caption, QWidget* parent)
    : QPushButton(caption, parent), control_(control) {
  // The keys must never pull the focus away from the PIN field.
  setFocusPolicy(Qt::NoFocus);
  setAutoDefault(false);
}

void KeyButton::setSubclassed(bool on) {
  subclassed_ = on;
  update();
}

void KeyButton::paintEvent(QPaintEvent* event) {
  if (!subclassed_) {
    QPushButton::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const int w = width();
  const int h = height();
  painter.fillRect(rect(), kLightGrey);
  painter.setFont(font());
  painter.setPen(Qt::black);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine | Qt::TextShowMnemonic, text());
  Frame(painter, 0, 0, w, h, Qt::black);
  Frame(painter, 1, 1, w - 1, h - 1, Qt::white);
  // Shifting the grey line to the top-left makes the key look pressed in.
  if (pressed_ || keyboard_detail::IsLatchedKey(control_))
    Frame(painter, 1, 1, w, h, kGrey);
  else
    Frame(painter, 0, 0, w - 1, h - 1, kGrey);
}

void KeyButton::mousePressEvent(QMouseEvent* event) {
  if (!subclassed_) {
    QPushButton::mousePressEvent(event);
    return;
  }
  // Any press stays with the key, so the keyboard behind it neither drags
  // nor opens its menu.
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  pressed_ = true;
  repaint();
}

void KeyButton::mouseDoubleClickEvent(QMouseEvent* event) {
  if (!subclassed_) {
    QPushButton::mouseDoubleClickEvent(event);
    return;
  }
  mousePressEvent(event);
}

void KeyButton::mouseReleaseEvent(QMouseEvent* event) {
  if (!subclassed_) {
    QPushButton::mouseReleaseEvent(event);
    return;
  }
  event->accept();
  if (event->button() != Qt::LeftButton || !pressed_) return;
  pressed_ = false;
  emit keyUp(control_);
  update();
}

void KeyButton::mouseMoveEvent(QMouseEvent* event) {
  if (!subclassed_) {
    QPushButton::mouseMoveEvent(event);
    return;
  }
  event->accept();
}

}  // namespace kestrand
