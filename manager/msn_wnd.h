// The slide-in notice in the bottom-right corner of the work area. One object
// for the whole process; each notice replaces the previous window.
#pragma once

#include <QCursor>
#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QWidget>
#include <memory>
#include <string>

#include "ports.h"

class CMsnWnd;

// The popup window itself: paints and forwards the mouse to CMsnWnd.
class CMsnPopup : public QWidget {
 public:
  explicit CMsnPopup(CMsnWnd* owner);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  CMsnWnd* owner_;
};

// Sends notices to the desktop notification service where windows cannot be
// placed (Wayland). Returns the id the service gave, 0 on failure.
class INoticeService {
 public:
  virtual ~INoticeService() = default;
  virtual uint32_t Notify(uint32_t replacesId, const std::string& summary,
                          const std::string& body) = 0;
};

// The desktop's notification service (org.freedesktop.Notifications on the
// session bus); null when no service is there to answer.
std::unique_ptr<INoticeService> MakeDesktopNoticeService();

class CMsnWnd : public QObject {
 public:
  static constexpr int kWidth = 181;
  static constexpr int kHeight = 116;
  static constexpr int kStep = 2;
  static constexpr int kTickMs = 10;
  static constexpr int kHoldMs = 5000;
  static constexpr int kLeaveHoldMs = 3000;
  static constexpr int TIMER_SLIDE_IN = 10;
  static constexpr int TIMER_SLIDE_OUT = 11;
  static constexpr int TIMER_HOLD = 12;

  // `timers` null: Qt timers. `notices` non-null: notices go to that service
  // instead of a window (chosen automatically under Wayland).
  explicit CMsnWnd(ITimerHost* timers = nullptr, INoticeService* notices = nullptr);
  ~CMsnWnd() override;

  void ShowNotice(const std::string& text);
  // "Show the window and update it" of the notice handler.
  void ShowWindow();

  void OnTimer(int id);
  void OnMouseMove();
  void OnMouseLeave();
  void OnLButtonDown();

  // State, for the notice handler and tests.
  QWidget* Window() const { return window_; }
  int Offset() const { return offset_; }
  bool Hover() const { return hover_; }
  int CurrentTimer() const { return currentTimer_; }
  const std::string& Header() const { return header_; }
  const char* Body() const { return body_; }
  QRect PlacedGeometry() const { return placed_; }
  const QPixmap& Background() const { return background_; }

  // The work area's size; tests fix it, otherwise the primary screen's.
  void SetWorkAreaForTesting(QSize size) { workArea_ = size; }

 private:
  void startTimer(int id, int ms);
  void stopCurrentTimer();
  void destroyWindow();
  void place(int height);
  QSize workArea() const;

  std::unique_ptr<ITimerHost> ownTimers_;
  ITimerHost* timers_;
  std::unique_ptr<INoticeService> ownNotices_;
  INoticeService* notices_;
  uint32_t lastNoticeId_ = 0;
  QPixmap background_;
  std::string header_;
  char body_[1024] = {};
  int offset_ = 0;
  bool hover_ = false;
  int currentTimer_ = 0;
  bool wantShown_ = false;
  QPointer<CMsnPopup> window_;
  QRect placed_;
  QSize workArea_;
};

// Artwork compiled into the program (icon 128, tray icon 145, bitmap 146,
// cursor 147).
QPixmap KsPixmap(int id);
// Icons 128 and 145 with every size drawn for them.
QIcon KsIcon(int id);
QCursor KsHandCursor();
