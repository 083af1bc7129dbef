/*
 * Keeps the on-screen keyboard's shared state and turns its key presses into Qt key events. A
 * single function-local KeyboardModule holds the middleware services, the open window, the window
 * to type into, the latched modifiers and a Caps Lock state of its own. ShowSoftKeyboard asks the
 * services for the mode, then creates the keyboard and places it clear of the target window.
 * CloseSoftKeyboard hides the keyboard and defers its deletion. DeliverKey posts the key to the
 * target's focus widget, wrapped in presses and releases of the latched modifiers, and then drops
 * the latches.
 */
#include "soft_keyboard.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "key_stroke.h"
#include "key_table.h"
#include "soft_keyboard_dlg.h"

namespace kestrand {
namespace {

struct KeyboardModule {
  KeyboardServices services;
  // A QPointer turns null by itself once its widget is destroyed, so a deleted window or target is
  // never used.
  QPointer<CSoftKeyboardDlg> window;
  bool shown = false;
  bool typed = false;
  QPointer<QWidget> returnFocus;
  KeyboardLatches latches;
  bool capsLock = false;
};

KeyboardModule& Module() {
  static KeyboardModule module;
  return module;
}

QRect DesktopRect() {
  QScreen* screen = nullptr;
  if (QWidget* target = Module().returnFocus) screen = target->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  return screen ? screen->geometry() : QRect();
}

// The widget that takes the keys: giving the focus to the return-focus
// window hands it back to the field that had it.
QWidget* KeyTarget() {
  QWidget* target = Module().returnFocus;
  if (!target) return nullptr;
  QWidget* top = target->window();
  if (target != top) target->setFocus(Qt::OtherFocusReason);
  QWidget* focus = top->focusWidget();
  return focus ? focus : target;
}

void PostKey(QWidget* target, QEvent::Type type, uint8_t code, Qt::KeyboardModifiers modifiers,
             const KeyStroke& stroke) {
  if (!target) return;
  // The event is queued rather than sent: Qt owns and deletes a posted event, and it reaches the
  // target only after the current handler returns. The code travels as the native virtual key,
  // with a native scan code and native modifiers of 0.
  QCoreApplication::postEvent(target,
                              new QKeyEvent(type, stroke.key, modifiers, 0, code, 0, stroke.text));
}

// held is the modifier state once the event has happened. QKeyEvent reports
// a modifier key's own bit flipped, so it is built from the state before.
void PostModifier(QWidget* target, QEvent::Type type, uint8_t code, Qt::KeyboardModifier own,
                  Qt::KeyboardModifiers held) {
  // For a Shift press, held is Shift, so before is no modifier; for its release, held lacks Shift,
  // so before is Shift.
  const Qt::KeyboardModifiers before = held ^ own;
  PostKey(target, type, code, before, TranslateVirtualKey(code, before, false));
}

void RepaintKeyOfOpenKeyboard(uint32_t control) {
  if (CSoftKeyboardDlg* window = Module().window) window->repaintKey(control);
}

}  // namespace

void SetKeyboardServices(KeyboardServices services) { Module().services = std::move(services); }

void ShowSoftKeyboard(QWidget* modalOwner) {
  KeyboardModule& m = Module();
  // A second call while a keyboard is shown does nothing, and mode 0 from a failed or missing
  // service shows none.
  if (m.shown) return;
  const uint32_t mode = keyboard_detail::SoftKeyboardMode();
  if (mode != 1 && mode != 2) return;
  const auto kind = mode == 1 ? CSoftKeyboardDlg::Kind::NumericPad : CSoftKeyboardDlg::Kind::Full;
  CSoftKeyboardDlg* window = CSoftKeyboardDlg::Create(kind);
  if (!window) return;
  // A window of the modal dialog's own takes clicks; the flags stay those of
  // a top-level keyboard.
  if (modalOwner) window->setParent(modalOwner->window(), window->windowFlags());
  const QRect desktop = DesktopRect();
  QPoint at = KeyboardPosition(desktop, window->size(), kind == CSoftKeyboardDlg::Kind::NumericPad);
  if (QWidget* target = m.returnFocus) {
    at = KeyboardPositionClearOf(desktop, window->size(), at, target->window()->frameGeometry());
  }
  window->move(at);
  window->show();
  m.shown = true;
}

void CloseSoftKeyboard() {
  KeyboardModule& m = Module();
  if (CSoftKeyboardDlg* window = m.window) {
    // The pointer is cleared before hiding, so a call made while this one runs finds no window to
    // close again.
    m.window = nullptr;
    window->hide();
    // Deferred: the keyboard may be closing from inside one of its own handlers.
    window->deleteLater();
  }
  m.shown = false;
}

void SetReturnFocusWindow(QWidget* window) { Module().returnFocus = window; }

QWidget* ReturnFocusWindow() { return Module().returnFocus; }

bool KeyboardTypedFlag() { return Module().typed; }

void ClearKeyboardTypedFlag() { Module().typed = false; }

CSoftKeyboardDlg* SoftKeyboardWindow() { return Module().window; }

bool SoftKeyboardShown() { return Module().shown; }

KeyboardLatches SoftKeyboardLatches() { return Module().latches; }

bool SoftKeyboardCapsLock() { return Module().capsLock; }

QPoint KeyboardPosition(const QRect& desktop, const QSize& keyboard, bool numericPad) {
  const int w = keyboard.width();
  const int h = keyboard.height();
  const int y = desktop.top() + (desktop.height() - h) / 2;
  const int centredX = desktop.left() + (desktop.width() - w) / 2;
  // Example: a 500 by 200 full keyboard on a 1920 by 1080 desktop at the origin gets y = 440,
  // centredX = 710 and x = 710 + 425 = 1135. A 100 by 130 numeric pad gets x = 910 + 200 = 1110
  // and y = 475.
  const double x = numericPad ? centredX + 2.0 * w : centredX + 0.85 * w;
  return {static_cast<int>(std::trunc(x)), y};
}

QPoint KeyboardPositionClearOf(const QRect& desktop, const QSize& keyboard, const QPoint& wanted,
                               const QRect& avoid) {
  constexpr int kGap = 8;
  if (!QRect(wanted, keyboard).intersects(avoid)) return wanted;
  // Tried in order below, above, right of and left of the window, kGap apart. QRect's right() and
  // bottom() are inclusive, hence the + 1. For avoid = QRect(100, 100, 500, 300), bottom() is 399
  // and the first place has y = 408.
  const QPoint candidates[] = {
      {wanted.x(), avoid.bottom() + 1 + kGap},
      {wanted.x(), avoid.top() - kGap - keyboard.height()},
      {avoid.right() + 1 + kGap, wanted.y()},
      {avoid.left() - kGap - keyboard.width(), wanted.y()},
  };
  for (QPoint at : candidates) {
    // Kept on the desktop sideways; a place that leaves the desktop
    // vertically or still covers the window is no place.
    at.setX(std::clamp(at.x(), desktop.left(),
                       std::max(desktop.left(), desktop.right() + 1 - keyboard.width())));
    // The max keeps the clamp range valid when the keyboard is larger than the desktop, which pins
    // it to the top or left edge.
    at.setY(std::clamp(at.y(), desktop.top(),
                       std::max(desktop.top(), desktop.bottom() + 1 - keyboard.height())));
    if (!QRect(at, keyboard).intersects(avoid)) return at;
  }
  // When no candidate clears the window, the keyboard keeps its default place.
  return wanted;
}

void ResetSoftKeyboardState() {
  // Closing first clears the window pointer and the shown flag; the services stay as they were
  // set.
  CloseSoftKeyboard();
  KeyboardModule& m = Module();
  m.typed = false;
  m.returnFocus = nullptr;
  m.latches = {};
  m.capsLock = false;
  ResetKeyTable();
}

namespace keyboard_detail {

uint32_t SoftKeyboardMode() {
  const KeyboardServices& s = Module().services;
  // Without a callback the mode is 0, which ShowSoftKeyboard treats as no keyboard.
  return s.softKeyboardMode ? s.softKeyboardMode() : 0;
}

QString Text(const char* section, const char* key, const char* fallback) {
  const KeyboardServices& s = Module().services;
  std::string text = s.text ? s.text(section, key) : std::string();
  // Language data without the pair answers nothing or the key itself; the
  // window system's own wording is better than a bare key name.
  if (text.empty() || text == key) return QString::fromUtf8(fallback);
  return QString::fromUtf8(text.c_str());
}

void RegisterWindow(CSoftKeyboardDlg* window) { Module().window = window; }

void ForgetWindow(CSoftKeyboardDlg* window) {
  KeyboardModule& m = Module();
  // Only the registered window clears the state, so a window destroyed after a newer one
  // registered leaves the newer one in place.
  if (m.window == window) {
    m.window = nullptr;
    m.shown = false;
  }
}

bool IsLatchedKey(uint32_t control) {
  const KeyboardLatches& l = Module().latches;
  return (control == kKeyShift && l.shift) || (control == kKeyCtrl && l.ctrl) ||
         (control == kKeyAlt && l.alt);
}

void ToggleLatch(uint32_t control) {
  KeyboardLatches& l = Module().latches;
  if (control == kKeyShift)
    l.shift = !l.shift;
  else if (control == kKeyCtrl)
    l.ctrl = !l.ctrl;
  else if (control == kKeyAlt)
    l.alt = !l.alt;
}

void BringReturnFocusToFront() {
  QWidget* target = Module().returnFocus;
  if (!target) return;
  QWidget* top = target->window();
  if (QApplication::activeWindow() != top) {
    top->raise();
    top->activateWindow();
  }
}

void DeliverKey(uint8_t code) {
  KeyboardModule& m = Module();
  // A snapshot: the releases below follow the latches as they were when the key arrived.
  const KeyboardLatches latched = m.latches;
  QWidget* target = KeyTarget();

  Qt::KeyboardModifiers held;
  if (latched.shift) {
    held |= Qt::ShiftModifier;
    PostModifier(target, QEvent::KeyPress, kVkShift, Qt::ShiftModifier, held);
  }
  if (latched.ctrl) {
    held |= Qt::ControlModifier;
    PostModifier(target, QEvent::KeyPress, kVkControl, Qt::ControlModifier, held);
  }
  if (latched.alt) {
    held |= Qt::AltModifier;
    PostModifier(target, QEvent::KeyPress, kVkMenu, Qt::AltModifier, held);
  }
  // Set even when there is no target and nothing is posted.
  m.typed = true;

  // Caps Lock toggles as the key goes down, like the system toggle.
  if (code == kVkCapital) m.capsLock = !m.capsLock;
  const KeyStroke stroke = TranslateVirtualKey(code, held, m.capsLock);
  PostKey(target, QEvent::KeyPress, code, held, stroke);
  // Example with Shift and Ctrl latched and code 0x41: Shift goes down, then Ctrl, then A goes
  // down and up with Shift and Ctrl held, typing no text because Ctrl is held. Shift and then Ctrl
  // come up last.
  PostKey(target, QEvent::KeyRelease, code, held, stroke);

  if (latched.shift) {
    held &= ~Qt::ShiftModifier;
    PostModifier(target, QEvent::KeyRelease, kVkShift, Qt::ShiftModifier, held);
    m.latches.shift = false;
    // Each latch lasts for one key only: it is dropped after a single key, and its key is
    // repainted.
    RepaintKeyOfOpenKeyboard(kKeyShift);
  }
  if (latched.ctrl) {
    held &= ~Qt::ControlModifier;
    PostModifier(target, QEvent::KeyRelease, kVkControl, Qt::ControlModifier, held);
    m.latches.ctrl = false;
    RepaintKeyOfOpenKeyboard(kKeyCtrl);
  }
  if (latched.alt) {
    held &= ~Qt::AltModifier;
    PostModifier(target, QEvent::KeyRelease, kVkMenu, Qt::AltModifier, held);
    m.latches.alt = false;
    RepaintKeyOfOpenKeyboard(kKeyAlt);
  }
}

}  // namespace keyboard_detail
}  // namespace kestrand
