// Kestrand's main window: a hidden fixed-size frame that owns the tray icons,
// the tray menu and the popup, receives the private messages and clears the
// middleware's caches when Kestrand exits.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

#include "current_device.h"
#include "device_changes.h"
#include "msn_wnd.h"

class QMenu;
class QTimer;

class CMainFrame : public QMainWindow, public IDeviceSink {
  Q_OBJECT

 public:
  static constexpr int ID_OPEN = 32775;
  static constexpr int ID_LOGIN_BANK = 32779;
  static constexpr int ID_REFRESH = 32776;
  static constexpr int ID_EXIT = 32777;
  static constexpr int ID_APP_ABOUT = 57664;

  // `popupTimers`/`notices` are handed to the popup (tests drive them).
  explicit CMainFrame(ITimerHost* popupTimers = nullptr, INoticeService* notices = nullptr);
  ~CMainFrame() override;

  // The creation sequence; false when the middleware refuses its caches.
  bool Create();
  // A desktop without a notification area (GNOME without its AppIndicator
  // extension): the window is the way in, so it gets a taskbar entry, an
  // exit item and real minimising, and notices go to the desktop's
  // notification service where there is one. Set before Create().
  void SetTrayless(bool trayless) { trayless_ = trayless; }
  bool Trayless() const { return trayless_; }
  // Shows the window of a trayless start, and once per user a word on how
  // to get a notification area.
  void ShowTrayless();
  // The clean-up of window destruction: caches cleared, certificates
  // withdrawn, icon 128 removed. Runs once.
  void Destroy();

  // The device view (a later part of the program) plugs in here.
  void SetView(IDeviceView* view, QWidget* widget);
  IDeviceView* View() const { return view_; }
  // The view records the frame's size once it has sized it.
  void SetRecordedSize(QSize size);
  QSize RecordedSize() const { return recordedSize_; }

  // Handlers of the private messages; return values as the messages have them.
  int OnTrayNotify(int iconId, int mouseMessage);
  int OnShowNotice(uintptr_t wParam, const std::string& name);
  void OnDevicesChanged();
  int OnBankSites(uintptr_t wParam);
  int OnCertRequestSite(uintptr_t wParam);
  void OnTimer(int id);
  void OnTaskbarCreated();

  // Commands.
  void OnOpen();
  void OnRefresh();
  void OnExit();
  // The end of a confirmed exit (also the demo's timed exit).
  void ExitWithoutAsking();
  void OnAbout();

  // The tray menu, built afresh on every call: rows as (command, text);
  // command 0 is the separator.
  void FillTrayMenu(QMenu* menu);
  QSystemTrayIcon* TrayIcon(int id) const;
  CMsnWnd* Popup() const { return popup_.get(); }
  bool Exiting() const { return exiting_; }

  // Hooks for the later bank-site and certificate-notice work.
  // One tick of the browser watch (timer 1226, every 10 ms). Returns how
  // long (ms) the following ticks can provably do nothing, so they are
  // skipped, or a negative value once the watch has nothing left to do.
  std::function<int64_t()> browserWatch;
  // Back to ticking every 10 ms (a browser was started).
  void WakeBrowserWatch();
  const QTimer* BrowserWatchTimer() const { return browserWatchTimer_; }
  std::function<std::string(const std::string& name)> certificateNotice;
  std::function<void(uintptr_t)> bankSites;
  std::function<void(uintptr_t)> certRequestSite;

  // IDeviceSink (any thread)
  void Post(int message, uintptr_t wParam, const std::string& name) override;
  void AddDeviceIcon() override;
  void RemoveDeviceIcon() override;
  void ActivateForPinPage() override;

  // Shows the window in its normal state and brings it to the front.
  void ShowAndActivate();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void hideFrame();
  void localiseMenuBar();
  void tellHowToGetATrayOnce();

  IDeviceView* view_ = nullptr;
  QSize recordedSize_;
  std::unique_ptr<CMsnWnd> popup_;
  ITimerHost* popupTimers_;
  INoticeService* notices_;
  std::unique_ptr<INoticeService> desktopNotices_;
  bool trayless_ = false;
  QSystemTrayIcon* deviceIcon_ = nullptr;  // 145
  QSystemTrayIcon* shellIcon_ = nullptr;   // 128
  QMenu* trayMenu_ = nullptr;
  QTimer* pinPromptTimer_ = nullptr;     // 1225
  QTimer* browserWatchTimer_ = nullptr;  // 1226
  bool exiting_ = false;
  bool destroyed_ = false;
};

// The main window, stored when it is created (target of every message).
CMainFrame* MainFrame();

// Creates the frame's device view as the first step of its creation; set
// once by the program before the frame exists. Without one a blank form of
// the view's size stands in.
using ViewFactory = bool (*)(CMainFrame* frame);
void SetViewFactory(ViewFactory factory);
