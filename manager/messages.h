// Kestrand's private window messages: custom QEvent types with the message
// numbers as their type, posted with QCoreApplication::postEvent (safe from
// any thread).
#pragma once

#include <QEvent>
#include <cstdint>
#include <string>

constexpr int WM_TRAY_NOTIFY = 0x464;
constexpr int WM_SHOW_NOTICE = 0x465;
constexpr int WM_DEVICES_CHANGED = 0x467;
constexpr int WM_BANK_SITES = 0x468;
constexpr int WM_CERT_REQUEST_SITE = 0x469;

// WM_SHOW_NOTICE wParam values.
constexpr uintptr_t NOTICE_INSERTED = 1;
constexpr uintptr_t NOTICE_REMOVED = 2;
constexpr uintptr_t NOTICE_CERTIFICATE = 3;
// Beyond the design: the token's user-PIN counter went down.
constexpr uintptr_t NOTICE_PIN_ATTEMPTS = 4;

// Tray icon identifiers and the mouse messages of WM_TRAY_NOTIFY.
constexpr int TRAY_ICON_DEVICE = 145;
constexpr int TRAY_ICON_SHELL = 128;
constexpr int MOUSE_LBUTTONDBLCLK = 0x203;
constexpr int MOUSE_RBUTTONUP = 0x205;

// Main-window timers.
constexpr int TIMER_CLOSE_PIN_PROMPT = 1225;
constexpr int TIMER_BROWSER_WATCH = 1226;

// The message travels with its own copy of the reader name, so the name stays
// valid until it is handled whatever the sender does with its buffer.
class PrivateMessageEvent : public QEvent {
 public:
  PrivateMessageEvent(int message, uintptr_t wParam, intptr_t lParam, std::string name = {})
      : QEvent(static_cast<QEvent::Type>(message)),
        wParam_(wParam),
        lParam_(lParam),
        name_(std::move(name)) {}
  int message() const { return static_cast<int>(type()); }
  uintptr_t wParam() const { return wParam_; }
  intptr_t lParam() const { return lParam_; }
  const std::string& name() const { return name_; }

 private:
  uintptr_t wParam_;
  intptr_t lParam_;
  std::string name_;
};
