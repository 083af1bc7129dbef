// Kestrand's main window: a hidden fixed-size frame that owns the tray icons,
// the tray menu and the popup, receives the private messages and clears the
// middleware's caches when Kestrand exits. It knows nothing of the device
// view, the certificates or the bank sites: it says what happened through its
// signals and drives the browser watch through IBrowserWatch, and the
// composition root (kestrand_app) connects both ends.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <thread>

#include "browser_watch.h"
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
  // Where Create() runs the device set-up (readers listed, tokens already
  // present handled as insertions, callbacks registered): on the calling
  // thread (the default), or on a thread of its own, so that the window,
  // the tray icons and the event loop do not wait for the tokens. Set
  // before Create().
  void SetDeviceSetUpOnThread(bool onThread) { setUpOnThread_ = onThread; }
  // Returns once the device set-up has ended.
  void WaitForDeviceSetUp();

  // The device view's widget becomes the frame's only content; set before
  // Create(), which otherwise puts a blank form of the view's size there.
  void SetView(QWidget* widget);
  // The frame keeps the size it has now, whatever edge is dragged (again
  // once the view has its pages).
  void SetRecordedSize(QSize size);

  // Handlers of the private messages; return values as the messages have them.
  int OnTrayNotify(int iconId, int mouseMessage);
  int OnShowNotice(uintptr_t wParam, const std::string& name);
  // `reader`: the token the change is about (empty: none).
  void OnDevicesChanged(const std::string& reader = {});
  int OnBankSites(uintptr_t wParam);
  int OnCertRequestSite(uintptr_t wParam);
  void OnTimer(int id);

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

  // What timer 1226 ticks (every 10 ms, less while the watch is quiet);
  // none: the ticks do nothing.
  void SetBrowserWatch(IBrowserWatch* watch) { browserWatch_ = watch; }
  // Back to ticking every 10 ms (a browser was started).
  void WakeBrowserWatch();
  const QTimer* BrowserWatchTimer() const { return browserWatchTimer_; }
  // Shows a composed notice in the popup; an empty one shows nothing.
  void ShowNoticeText(const std::string& text);
  // Brings a shown frame to the front; a hidden one stays hidden.
  void BringToFrontIfShown();

  // IDeviceSink (any thread)
  void Post(int message, uintptr_t wParam, const std::string& name) override;
  void AddDeviceIcon() override;
  void RemoveDeviceIcon() override;
  void ActivateForPinPage(const std::string& reader) override;

  // Shows the window in its normal state and brings it to the front.
  void ShowAndActivate();

 signals:
  // The device set-up has ended (delivered through the event loop): the
  // view's first fill follows it.
  void DevicesSetUp();
  // WM_DEVICES_CHANGED: the tokens changed, the device view lists again
  // (before the PIN tag is checked).
  void DevicesChanged();
  // Tray command "refresh": the view's refresh button (list again, publish
  // every token again, run the insertion steps).
  void RefreshButtonWanted();
  // A PIN-tag tip was answered and the frame shown: turn to the PIN page of
  // the token in `reader`.
  void PinPageWanted(const std::string& reader);
  // WM_SHOW_NOTICE 3: whoever composes the certificate notice answers with
  // ShowNoticeText (synchronously: connect it directly).
  void CertificateNoticeDue(const std::string& reader);
  // WM_BANK_SITES: 1 opens the sites, 2 closes their windows.
  void BankSitesWanted(int action);
  // WM_CERT_REQUEST_SITE 1: open the certificate request address.
  void CertRequestSiteWanted();

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void hideFrame();
  void localiseMenuBar();
  void tellHowToGetATrayOnce();

  QSize recordedSize_;
  IBrowserWatch* browserWatch_ = nullptr;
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
  // Create() got the middleware's caches, so Destroy() clears them.
  bool created_ = false;
  bool setUpOnThread_ = false;
  std::thread deviceSetUp_;
};
