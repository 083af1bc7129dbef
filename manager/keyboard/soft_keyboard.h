#pragma once
// The on-screen keyboard: one keyboard at a time, shown when a PIN field gets
// the focus and the middleware's policy asks for it. Keys reach the field as
// key events posted inside this program; nothing is injected system-wide.
// Everything here runs on the user-interface thread.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <cstdint>

#include "keyboard_services.h"

class QWidget;

namespace kestrand {

class CSoftKeyboardDlg;

// Installs what the keyboard asks of the middleware (call once at start-up).
void SetKeyboardServices(KeyboardServices services);

// Opens the numeric pad (mode 1) or the full keyboard (mode 2) unless one is
// already shown; any other mode opens nothing. `modalOwner`: the modal
// dialog whose field it types into (a modal dialog blocks every window but
// its own), else none. The keyboard opens clear of the window of the field.
void ShowSoftKeyboard(QWidget* modalOwner = nullptr);

// Where the keyboard goes: `wanted` (the design's place) unless it covers
// `avoid` (the window of the field); then below that window, above it,
// right of it or left of it, whichever fits on the desktop first.
QPoint KeyboardPositionClearOf(const QRect& desktop, const QSize& keyboard, const QPoint& wanted,
                               const QRect& avoid);
// Destroys the keyboard if there is one and clears the shown flag.
void CloseSoftKeyboard();

// The window (or field) that gets the keys: set by a PIN field on focus.
void SetReturnFocusWindow(QWidget* window);
QWidget* ReturnFocusWindow();

// Set whenever the keyboard delivers a key other than Esc and the modifier
// latches; read and cleared by the PIN page's keyboard policy.
bool KeyboardTypedFlag();
void ClearKeyboardTypedFlag();

CSoftKeyboardDlg* SoftKeyboardWindow();
bool SoftKeyboardShown();

struct KeyboardLatches {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
};
// The latches survive a close and reopen.
KeyboardLatches SoftKeyboardLatches();
// Caps Lock as toggled by the keyboard's Caps key (our stand-in for the
// system toggle, which we do not touch).
bool SoftKeyboardCapsLock();

// Where a keyboard of the given size opens on a desktop rectangle: centred
// vertically, and right of centre by 2 widths (numeric pad) or 0.85 widths
// (full keyboard).
QPoint KeyboardPosition(const QRect& desktop, const QSize& keyboard, bool numericPad);

// Back to the start-up state: no keyboard, flags and latches clear, digit
// codes in their first order (tests).
void ResetSoftKeyboardState();

// Used by the keyboard window itself.
namespace keyboard_detail {
uint32_t SoftKeyboardMode();
QString Text(const char* section, const char* key, const char* fallback);
void RegisterWindow(CSoftKeyboardDlg* window);
void ForgetWindow(CSoftKeyboardDlg* window);
bool IsLatchedKey(uint32_t control);
void ToggleLatch(uint32_t control);
void BringReturnFocusToFront();
void DeliverKey(uint8_t code);
}  // namespace keyboard_detail

}  // namespace kestrand
