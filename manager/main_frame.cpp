#include "main_frame.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "about_dlg.h"
#include "current_device.h"
#include "messages.h"
#include "middleware_table.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "platform/thread_state.h"
#include "ports.h"
#include "qt_ports.h"
#include "soft_keyboard.h"
#include "startup_values.h"

namespace {

// The browser watch's period, and the longest wait when its ticks are skipped.
constexpr int kBrowserWatchMs = 10;
constexpr int64_t kBrowserWatchMaxQuietMs = 60000;

QString u8(const std::string& s) { return QString::fromUtf8(s.c_str()); }
QString u8(const char* s) { return QString::fromUtf8(s); }

// Texts the frame keeps for the life of the process once fetched.
const std::string& keptText(const char* key) {
  static std::string refresh = LngText("MainFrm", "ID_REFRESH_MENU");
  static std::string exitText = LngText("MainFrm", "ID_EXIT_MENU");
  static std::string menu0 = LngText("MainFrm", "IDS_MAINFRM_MENU_0");
  static std::string menuSub0 = LngText("MainFrm", "IDS_MAINFRM_MENU_SUB_0");
  if (!std::strcmp(key, "ID_REFRESH_MENU")) return refresh;
  if (!std::strcmp(key, "ID_EXIT_MENU")) return exitText;
  if (!std::strcmp(key, "IDS_MAINFRM_MENU_0")) return menu0;
  return menuSub0;
}

std::string copyInto(const std::string& text, size_t bufferSize) {
  return text.substr(0, bufferSize - 1);
}

}  // namespace

CMainFrame::CMainFrame(ITimerHost* popupTimers, INoticeService* notices)
    // A tool window never gets a taskbar button: the tray icon is the way in.
    : QMainWindow(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                               Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
      popupTimers_(popupTimers),
      notices_(notices) {
  setAttribute(Qt::WA_QuitOnClose, false);
}

CMainFrame::~CMainFrame() {
  WaitForDeviceSetUp();
  // Callbacks of the reader library must no longer reach this window.
  SetDeviceSink(nullptr);
  Destroy();
  if (deviceIcon_) deviceIcon_->hide();
  ReleaseDeviceBuffers();
}

bool CMainFrame::Create() {
  // 1. Frame creation with its view (set by the composition root); without
  //    one a blank form of the view's size (211 x 230 dialog units) stands in.
  if (!centralWidget()) {
    auto* blank = new QWidget(this);
    blank->setFixedSize(DialogUnitsToPixels(211, 230));
    setCentralWidget(blank);
  }
  // 2. The middleware's caches.
  if (Mw().MVCreateCachedPin() != VR_OK) return false;
  if (Mw().MVCreateCachedCSP() != VR_OK) return false;
  // 3.
  created_ = true;
  if (trayless_) {
    // No tray to come back from: a normal window with a taskbar entry.
    setWindowFlag(Qt::Tool, false);
    // Notices still reach the desktop, through its notification service
    // where there is one.
    if (!notices_ && (desktopNotices_ = MakeDesktopNoticeService()))
      notices_ = desktopNotices_.get();
  }
  setWindowTitle(u8(AppTitle()));
  setWindowIcon(KsIcon(128));
  localiseMenuBar();
  if (!recordedSize_.isValid()) SetRecordedSize(sizeHint());

  deviceIcon_ = new QSystemTrayIcon(KsIcon(145), this);
  shellIcon_ = new QSystemTrayIcon(KsIcon(128), this);
  trayMenu_ = new QMenu(this);
  connect(trayMenu_, &QMenu::aboutToShow, this, [this] { FillTrayMenu(trayMenu_); });
  for (QSystemTrayIcon* icon : {deviceIcon_, shellIcon_}) {
    icon->setToolTip(u8(AppTitle()));
    icon->setContextMenu(trayMenu_);
    const int id = icon == deviceIcon_ ? TRAY_ICON_DEVICE : TRAY_ICON_SHELL;
    connect(icon, &QSystemTrayIcon::activated, this,
            [this, id](QSystemTrayIcon::ActivationReason r) {
              if (r == QSystemTrayIcon::DoubleClick) {
                QCoreApplication::postEvent(
                    this, new PrivateMessageEvent(WM_TRAY_NOTIFY, id, MOUSE_LBUTTONDBLCLK));
              }
            });
  }

  // 4. Device set-up: popup first, then readers and callbacks. Everything
  //    it tells the frame is posted, so it may run on a thread of its own;
  //    the end is posted too, behind what it posted.
  if (!popup_) popup_ = std::make_unique<CMsnWnd>(popupTimers_, notices_);
  SetDeviceSink(this);
  const auto announceSetUp = [this] {
    QMetaObject::invokeMethod(
        this, [this] { emit DevicesSetUp(); }, Qt::QueuedConnection);
  };
  if (setUpOnThread_) {
    deviceSetUp_ = std::thread([announceSetUp] {
      SetUpDevices();
      // The insertion steps decoded certificates through OpenSSL here.
      plat::ReleaseThreadCryptoState();
      announceSetUp();
    });
  } else {
    // Before the set-up's own messages, as a view's first fill always came
    // first; the loop delivers it only after the set-up anyway.
    announceSetUp();
    SetUpDevices();
  }

  // 5. Timers.
  uint32_t period = 0;
  Mw().HRGetVerifyPINTime(&period);
  pinPromptTimer_ = new QTimer(this);
  connect(pinPromptTimer_, &QTimer::timeout, this, [this] { OnTimer(TIMER_CLOSE_PIN_PROMPT); });
  // A zero period would spin; Windows raises it to its 10 ms minimum too.
  pinPromptTimer_->start(static_cast<int>(std::max<uint32_t>(period, 10)));
  browserWatchTimer_ = new QTimer(this);
  connect(browserWatchTimer_, &QTimer::timeout, this, [this] { OnTimer(TIMER_BROWSER_WATCH); });
  browserWatchTimer_->start(kBrowserWatchMs);
  return true;
}

void CMainFrame::localiseMenuBar() {
  menuBar()->clear();
  if (trayless_) {
    // The tray menu's exit item, where the holder looks for it: a first menu
    // of its own, not under "About".
    QMenu* program = menuBar()->addMenu(u8(LngText("MainFrm", "IDS_MAINFRM_MENU_FILE")));
    QAction* exitItem = program->addAction(u8(keptText("ID_EXIT_MENU")));
    exitItem->setData(ID_EXIT);
    connect(exitItem, &QAction::triggered, this, &CMainFrame::OnExit, Qt::QueuedConnection);
  }
  QMenu* about = menuBar()->addMenu(u8(keptText("IDS_MAINFRM_MENU_0")));
  QAction* item = about->addAction(u8(keptText("IDS_MAINFRM_MENU_SUB_0")));
  item->setData(ID_APP_ABOUT);
  connect(item, &QAction::triggered, this, &CMainFrame::OnAbout);
}

void CMainFrame::ShowTrayless() {
  if (!trayless_) return;
  ShowAndActivate();
  // After the window has appeared, so the word is read with it in view.
  QTimer::singleShot(0, this, [this] { tellHowToGetATrayOnce(); });
}

void CMainFrame::tellHowToGetATrayOnce() {
  // Remembered in the user's configuration: told once, not at every login.
  const std::string file = (plat::UserConfigDir() / "kestrand-desktop.ini").string();
  if (plat::GetProfileInt("Desktop", "NoTrayHintShown", 0, file) != 0) return;
  std::error_code ec;
  std::filesystem::create_directories(plat::UserConfigDir(), ec);
  plat::WriteProfileString("Desktop", "NoTrayHintShown", "1", file);
  // Owned by the window, so it never falls behind it, and never beside a
  // PIN reminder.
  ShowBetweenReminders([this] {
    MessageBoxRequest r;
    r.text = LngText("MainFrm", "IDS_NO_TRAY_HINT");
    r.caption = AppTitle();
    r.icon = MbIcon::Information;
    r.owner = this;
    MessageBoxes().Show(r);
  });
}

void CMainFrame::SetView(QWidget* widget) {
  setCentralWidget(widget);
  SetRecordedSize(sizeHint());
}

void CMainFrame::SetRecordedSize(QSize size) {
  recordedSize_ = size;
  // Whatever edge is dragged, the frame keeps this size.
  setFixedSize(size);
}

void CMainFrame::WaitForDeviceSetUp() {
  if (deviceSetUp_.joinable()) deviceSetUp_.join();
}

void CMainFrame::Destroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // The caches below are the set-up's too.
  WaitForDeviceSetUp();
  if (pinPromptTimer_) pinPromptTimer_->stop();
  if (browserWatchTimer_) browserWatchTimer_->stop();
  if (created_) {
    Mw().MVClearAllCachedPin();
    Mw().CSPUnAllIECert();
    Mw().MVClearCachedCSP();
  }
  if (shellIcon_) shellIcon_->hide();
}

QSystemTrayIcon* CMainFrame::TrayIcon(int id) const {
  return id == TRAY_ICON_DEVICE ? deviceIcon_ : (id == TRAY_ICON_SHELL ? shellIcon_ : nullptr);
}

void CMainFrame::ShowAndActivate() {
  showNormal();
  raise();
  activateWindow();
}

void CMainFrame::hideFrame() {
  hide();
  kestrand::CloseSoftKeyboard();
}

bool CMainFrame::event(QEvent* e) {
  const int type = static_cast<int>(e->type());
  if (type >= WM_TRAY_NOTIFY && type <= WM_CERT_REQUEST_SITE) {
    auto* m = static_cast<PrivateMessageEvent*>(e);
    switch (type) {
      case WM_TRAY_NOTIFY:
        OnTrayNotify(static_cast<int>(m->wParam()), static_cast<int>(m->lParam()));
        return true;
      case WM_SHOW_NOTICE:
        OnShowNotice(m->wParam(), m->name());
        return true;
      case WM_DEVICES_CHANGED:
        OnDevicesChanged(m->name());
        return true;
      case WM_BANK_SITES:
        OnBankSites(m->wParam());
        return true;
      case WM_CERT_REQUEST_SITE:
        OnCertRequestSite(m->wParam());
        return true;
      default:
        break;
    }
  }
  return QMainWindow::event(e);
}

void CMainFrame::closeEvent(QCloseEvent* e) {
  if (exiting_) {
    e->accept();
    return;
  }
  // Closing only hides; Kestrand ends through the tray menu.
  e->ignore();
  hideFrame();
}

void CMainFrame::changeEvent(QEvent* e) {
  // Without a tray, minimising is the desktop's own: the taskbar brings the
  // window back.
  if (!trayless_ && e->type() == QEvent::WindowStateChange &&
      (windowState() & Qt::WindowMinimized)) {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    QTimer::singleShot(0, this, [this] { hideFrame(); });
  }
  QMainWindow::changeEvent(e);
}

int CMainFrame::OnTrayNotify(int, int mouseMessage) {
  if (mouseMessage == MOUSE_LBUTTONDBLCLK) {
    ShowAndActivate();
  } else if (mouseMessage == MOUSE_RBUTTONUP) {
    raise();
    QMenu menu(this);
    FillTrayMenu(&menu);
    // Bottom-aligned at the cursor.
    const QPoint at = QCursor::pos();
    menu.exec(QPoint(at.x(), at.y() - menu.sizeHint().height()));
  }
  return 0;
}

void CMainFrame::FillTrayMenu(QMenu* menu) {
  menu->clear();
  const std::string product = ReadHrText(Mw().HRGetHWName, 512);
  const std::string open = copyInto(LngText("MainFrm", "IDS_OPEN"), 200);
  const std::string tool = copyInto(LngText("MainFrm", "IDS_MANAGE_TOOL"), 200);
  char first[512] = {};
  std::snprintf(first, sizeof first, "%s %s %s(&O)", open.c_str(), product.c_str(), tool.c_str());

  QAction* openItem = menu->addAction(u8(first));
  openItem->setData(ID_OPEN);
  menu->setDefaultAction(openItem);
  connect(openItem, &QAction::triggered, this, &CMainFrame::OnOpen);
  QAction* refresh = menu->addAction(u8(keptText("ID_REFRESH_MENU")));
  refresh->setData(ID_REFRESH);
  connect(refresh, &QAction::triggered, this, &CMainFrame::OnRefresh);
  menu->addSeparator();
  QAction* exitItem = menu->addAction(u8(keptText("ID_EXIT_MENU")));
  exitItem->setData(ID_EXIT);
  connect(exitItem, &QAction::triggered, this, &CMainFrame::OnExit, Qt::QueuedConnection);
}

void CMainFrame::OnOpen() { ShowAndActivate(); }

void CMainFrame::OnRefresh() {
  // Command 1013 goes to the view's refresh button (list again, publish
  // every token again, run the insertion steps), after the menu has closed.
  QTimer::singleShot(0, this, [this] { emit RefreshButtonWanted(); });
}

void CMainFrame::OnExit() {
  char text[256] = {};
  std::snprintf(text, sizeof text, "%s %s", LngText("MainFrm", "IDS_CONFIRM_EXIT").c_str(),
                ProductName());
  MessageBoxRequest q;
  q.text = text;
  q.caption = AppTitle();
  q.icon = MbIcon::Question;
  q.buttons = MbButtons::YesNo;
  if (MessageBoxes().Show(q) != MbAnswer::Yes) return;
  ExitWithoutAsking();
}

void CMainFrame::ExitWithoutAsking() {
  exiting_ = true;
  Destroy();
  close();
  // exit() rather than quit(): quit() asks every window to close first, and
  // a popup or message box could refuse.
  QCoreApplication::exit(0);
}

void CMainFrame::OnAbout() {
  CAboutDlg dlg(this);
  dlg.exec();
}

int CMainFrame::OnShowNotice(uintptr_t wParam, const std::string& name) {
  if (!popup_) return -1;
  char text[256] = {};
  switch (wParam) {
    case NOTICE_INSERTED:
      std::snprintf(text, sizeof text, "%s %s %s %s", name.c_str(),
                    LngText("MainFrm", "IDS_WITHIN").c_str(), ProductName(),
                    LngText("MainFrm", "IDS_INSERTED").c_str());
      break;
    case NOTICE_REMOVED:
      std::snprintf(text, sizeof text, "%s %s", ProductName(),
                    LngText("MainFrm", "IDS_REMOVED").c_str());
      break;
    case NOTICE_PIN_ATTEMPTS: {
      // How many attempts a wrong PIN (of whichever program) left, and a
      // warning before the last one.
      const int32_t left = TokenInReader(name).userPinRetries;
      std::string notice;
      if (left <= 0) {
        notice = LngText("MainFrm", "IDS_PIN_LOCKED_NOTICE");
      } else {
        notice = LngText("MainFrm", "IDS_PIN_ATTEMPT_USED") + std::to_string(left);
        if (left == 1) {
          notice += '\n';
          notice += LngText("MainFrm", "IDS_PIN_LAST_ATTEMPT");
        }
      }
      popup_->ShowNotice(notice + '\n' + TokenNoticeLine(name));
      popup_->ShowWindow();
      return 0;
    }
    case NOTICE_CERTIFICATE:
      // The certificate expiry notice is composed by its own handler, which
      // answers through ShowNoticeText; with none (or nothing due) there is
      // nothing to show.
      emit CertificateNoticeDue(name);
      return 0;
    default:
      return -1;
  }
  // Beyond the design's text: which token it is, so two alike can be told
  // apart (a removed token is named as it was when it came).
  popup_->ShowNotice(std::string(text) + "\n" + TokenNoticeLine(name));
  popup_->ShowWindow();
  return 0;
}

void CMainFrame::ShowNoticeText(const std::string& text) {
  if (!popup_ || text.empty()) return;
  popup_->ShowNotice(text);
  popup_->ShowWindow();
}

void CMainFrame::BringToFrontIfShown() {
  if (!isVisible()) return;
  raise();
  activateWindow();
}

void CMainFrame::OnDevicesChanged(const std::string& reader) {
  emit DevicesChanged();
  // The token this message is about, not the selected one: two tokens put
  // in together each get their own check.
  CheckPinTag(reader.c_str());
}

int CMainFrame::OnBankSites(uintptr_t wParam) {
  if (wParam != 1 && wParam != 2) return -1;
  emit BankSitesWanted(static_cast<int>(wParam));
  return 0;
}

int CMainFrame::OnCertRequestSite(uintptr_t wParam) {
  if (wParam != 1 && wParam != 2) return -1;
  if (wParam == 1) emit CertRequestSiteWanted();
  return 0;
}

void CMainFrame::OnTimer(int id) {
  if (id == TIMER_CLOSE_PIN_PROMPT) {
    // The middleware's PIN prompt stays open for at most one period.
    const QString title = u8(LngText("MainFrm", "IDSTR_UIPIN_TITLE"));
    if (title.isEmpty()) return;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (w != this && w->isWindow() && w->windowTitle() == title) {
        w->close();
        break;
      }
    }
  } else if (id == TIMER_BROWSER_WATCH) {
    if (!browserWatch_) return;
    const int64_t quiet = browserWatch_->Tick();
    if (!browserWatchTimer_ || destroyed_) return;
    // Each skipped tick is a wake-up saved; the tick at the end of the quiet
    // time does what the skipped ones would have done.
    if (quiet < 0) {
      browserWatchTimer_->stop();
      return;
    }
    const int next =
        static_cast<int>(std::clamp<int64_t>(quiet, kBrowserWatchMs, kBrowserWatchMaxQuietMs));
    if (!browserWatchTimer_->isActive() || browserWatchTimer_->interval() != next) {
      browserWatchTimer_->start(next);
    }
  }
}

void CMainFrame::WakeBrowserWatch() {
  if (!browserWatchTimer_ || destroyed_) return;
  if (!browserWatchTimer_->isActive() || browserWatchTimer_->interval() != kBrowserWatchMs) {
    browserWatchTimer_->start(kBrowserWatchMs);
  }
}

void CMainFrame::Post(int message, uintptr_t wParam, const std::string& name) {
  QCoreApplication::postEvent(this, new PrivateMessageEvent(message, wParam, 0, name));
}

void CMainFrame::AddDeviceIcon() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (deviceIcon_) deviceIcon_->show();
      },
      Qt::AutoConnection);
}

void CMainFrame::RemoveDeviceIcon() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (deviceIcon_) deviceIcon_->hide();
      },
      Qt::AutoConnection);
}

void CMainFrame::ActivateForPinPage(const std::string& reader) {
  // Only a main frame answers: the popup may carry the same title.
  const QString title = u8(AppTitle());
  for (QWidget* w : QApplication::topLevelWidgets()) {
    auto* frame = qobject_cast<CMainFrame*>(w);
    if (frame && frame->windowTitle() == title) {
      frame->ShowAndActivate();
      emit frame->PinPageWanted(reader);
      return;
    }
  }
}
