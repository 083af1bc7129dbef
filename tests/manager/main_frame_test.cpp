#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "about_dlg.h"
#include "current_device.h"
#include "device_table.h"
#include "device_view.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "fake_timers.h"
#include "kestrand_app.h"
#include "main_frame.h"
#include "messages.h"
#include "platform/clock.h"
#include "program_path.h"
#include "qt_ports.h"
#include "single_instance.h"
#include "startup_values.h"

namespace {

void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

class CountingView : public IDeviceView {
 public:
  void RefreshDevices() override { ++refreshes; }
  void OnRefreshButton() override { ++refreshButtons; }
  void ShowPinPage(const std::string& reader) override {
    ++pinPages;
    pinPageReaders.push_back(reader);
  }
  int refreshes = 0;
  int refreshButtons = 0;
  int pinPages = 0;
  std::vector<std::string> pinPageReaders;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeMiddleware();
    SetFakeReaders({});
    Fake().texts["MainFrm/IDS_OPEN"] = "Open";
    Fake().texts["MainFrm/IDS_MANAGE_TOOL"] = "Manager";
    Fake().texts["MainFrm/IDS_CONFIRM_EXIT"] = "Exit the manager? It will stop looking after your";
    Fake().texts["MainFrm/IDS_WITHIN"] = "reports that your";
    Fake().texts["MainFrm/IDS_INSERTED"] = "has been inserted.";
    Fake().texts["MainFrm/IDS_REMOVED"] = "has been removed.";
    Fake().texts["MainFrm/IDS_TOKEN_NAMED"] = "USB key: ";
    Fake().texts["MainFrm/IDSTR_UIPIN_TITLE"] = "Verify User PIN";
    // The frame keeps its menu texts from the first fetch for the life of
    // the process, so whichever test builds a menu first must see them.
    Fake().texts["MainFrm/ID_EXIT_MENU"] = "E&xit";
    Fake().product = "USB Key";
    SetStartupValuesForTesting("Kestrand", "USB Key", "Kestrand notice");
    plat::SetClockForTesting(&clock);
    SetMessageBoxes(&boxes);
    Devices().Clear();
    frame = std::make_unique<CMainFrame>(&timers, nullptr);
    timers.onTimer = [this](int id) { frame->Popup()->OnTimer(id); };
  }
  void TearDown() override {
    frame.reset();
    SetMessageBoxes(nullptr);
    plat::SetClockForTesting(nullptr);
  }
  FakeRoot root;
  plat::ManualClock clock;
  RecordingMessageBoxes boxes;
  FakeTimerHost timers;
  std::unique_ptr<CMainFrame> frame;
};

TEST_F(Frame, CreationFailsWhenTheMiddlewareRefusesItsPinCache) {
  Fake().createCachedPinRc = VR_NOT_INITIALISED;
  EXPECT_FALSE(frame->Create());
}

TEST_F(Frame, TheTrayMenuHasExactlyFourRowsBuiltAfreshEachTime) {
  ASSERT_TRUE(frame->Create());
  QMenu menu;
  frame->FillTrayMenu(&menu);
  Fake().product = "Token";  // the product name is fetched anew each time
  frame->FillTrayMenu(&menu);
  const auto actions = menu.actions();
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0]->text(), "Open Token Manager(&O)");
  EXPECT_EQ(actions[0]->data().toInt(), CMainFrame::ID_OPEN);
  EXPECT_EQ(menu.defaultAction(), actions[0]);
  EXPECT_EQ(actions[1]->text(), "ID_REFRESH_MENU");  // the fake answers unknown keys with the key
  EXPECT_EQ(actions[1]->data().toInt(), CMainFrame::ID_REFRESH);
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3]->data().toInt(), CMainFrame::ID_EXIT);
  for (QAction* a : actions) EXPECT_NE(a->data().toInt(), CMainFrame::ID_LOGIN_BANK);
}

TEST_F(Frame, TrayIconsCarryTheTitleAndTheDeviceIconFollowsTheTokens) {
  ASSERT_TRUE(frame->Create());
  QSystemTrayIcon* device = frame->TrayIcon(TRAY_ICON_DEVICE);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->toolTip(), "Kestrand");
  EXPECT_EQ(frame->TrayIcon(TRAY_ICON_SHELL)->toolTip(), "Kestrand");
  EXPECT_FALSE(device->isVisible());
  // Posted from the reader library's thread.
  std::thread([&] { frame->AddDeviceIcon(); }).join();
  pump();
  EXPECT_TRUE(device->isVisible());
  frame->RemoveDeviceIcon();
  EXPECT_FALSE(device->isVisible());
}

TEST_F(Frame, CloseAndMinimiseOnlyHideAndTheSizeIsFixed) {
  ASSERT_TRUE(frame->Create());
  frame->OnTrayNotify(TRAY_ICON_DEVICE, MOUSE_LBUTTONDBLCLK);
  EXPECT_TRUE(frame->isVisible());
  frame->close();
  EXPECT_FALSE(frame->isVisible());
  EXPECT_FALSE(frame->Exiting());
  frame->OnOpen();
  EXPECT_TRUE(frame->isVisible());
  frame->setWindowState(Qt::WindowMinimized);
  pump();
  EXPECT_FALSE(frame->isVisible());
  const QSize size = frame->size();
  frame->resize(size + QSize(50, 50));
  EXPECT_EQ(frame->size(), size);
  EXPECT_EQ(frame->minimumSize(), frame->maximumSize());
}

TEST_F(Frame, ExitAsksFirstAndNoLeavesEverythingRunning) {
  ASSERT_TRUE(frame->Create());
  boxes.answer = MbAnswer::No;
  frame->OnExit();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Exit the manager? It will stop looking after your USB Key");
  EXPECT_EQ(boxes.shown[0].caption, "Kestrand");
  EXPECT_EQ(boxes.shown[0].buttons, MbButtons::YesNo);
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Question);
  EXPECT_FALSE(frame->Exiting());
  EXPECT_EQ(Fake().Count("MVClearAllCachedPin"), 0u);

  Fake().calls.clear();
  boxes.answer = MbAnswer::Yes;
  frame->OnExit();
  EXPECT_TRUE(frame->Exiting());
  EXPECT_EQ(Fake().calls, (std::vector<std::string>{"MVClearAllCachedPin", "CSPUnAllIECert",
                                                    "MVClearCachedCSP"}));
}

TEST_F(Frame, NoticeMessagesComposeTheirTextsAndShowThePopup) {
  ASSERT_TRUE(frame->Create());
  // Posted from another thread, with the name travelling in the message.
  std::thread([&] { frame->Post(WM_SHOW_NOTICE, NOTICE_INSERTED, "Reader 0"); }).join();
  pump();
  EXPECT_STREQ(frame->Popup()->Body(),
               "Reader 0 reports that your USB Key has been inserted.\nUSB key: Reader 0");
  timers.Advance(20);
  EXPECT_TRUE(frame->Popup()->Window()->isVisible());
  EXPECT_EQ(frame->OnShowNotice(NOTICE_REMOVED, "Reader 0"), 0);
  EXPECT_STREQ(frame->Popup()->Body(), "USB Key has been removed.\nUSB key: Reader 0");
  EXPECT_EQ(frame->OnShowNotice(9, "Reader 0"), -1);
  EXPECT_EQ(frame->OnBankSites(3), -1);
  EXPECT_EQ(frame->OnCertRequestSite(0), -1);
}

// A wrong PIN in any program: how many attempts are left, a warning before
// the last, and which token.
TEST_F(Frame, APinAttemptNoticeSaysWhatIsLeft) {
  Fake().texts["MainFrm/IDS_PIN_ATTEMPT_USED"] = "Attempts left: ";
  Fake().texts["MainFrm/IDS_PIN_LAST_ATTEMPT"] = "Last attempt!";
  Fake().texts["MainFrm/IDS_PIN_LOCKED_NOTICE"] = "Locked.";
  Fake().labels["Reader 0"] = "Alice";
  SetFakeReaders({{"Reader 0", true}});
  ASSERT_TRUE(frame->Create());
  pump();
  const struct {
    uint32_t left;
    const char* body;
  } cases[] = {{4, "Attempts left: 4\nUSB key: Alice"},
               {1, "Attempts left: 1\nLast attempt!\nUSB key: Alice"},
               {0, "Locked.\nUSB key: Alice"}};
  for (const auto& c : cases) {
    Fake().userPinRetries["Reader 0"] = c.left;
    Fake().contentWatch["Reader 0"].first(Fake().contentWatch["Reader 0"].second);
    pump();
    EXPECT_STREQ(frame->Popup()->Body(), c.body) << c.left;
  }
}

TEST_F(Frame, DevicesChangedRefreshesTheViewAndChecksThePinTag) {
  ASSERT_TRUE(frame->Create());
  CountingView view;
  ConnectDeviceView(*frame, view);
  Fake().hwApp["Reader 0"] = 1;
  Fake().pinTag["Reader 0"] = {0x00};
  Devices().Record("Reader 0", 1);
  // The selected token is another one: the message's own token is checked.
  SetCurrentDeviceName("Reader 1");
  frame->Post(WM_DEVICES_CHANGED, 0, "Reader 0");
  pump();
  EXPECT_EQ(view.refreshes, 1);
  ASSERT_EQ(boxes.shown.size(), 1u);
  // After the tip the window is shown on that token's PIN page.
  EXPECT_TRUE(frame->isVisible());
  EXPECT_EQ(view.pinPageReaders, std::vector<std::string>{"Reader 0"});
}

TEST_F(Frame, TheTrayRefreshIsTheRefreshButton) {
  ASSERT_TRUE(frame->Create());
  CountingView view;
  ConnectDeviceView(*frame, view);
  frame->OnRefresh();
  pump();
  // Button 1013 republishes and runs the insertion steps, not just a re-list.
  EXPECT_EQ(view.refreshButtons, 1);
  EXPECT_EQ(view.refreshes, 0);
}

TEST_F(Frame, TheMiddlewarePinPromptIsClosedByItsTitle) {
  ASSERT_TRUE(frame->Create());
  QWidget prompt;
  prompt.setWindowTitle("Verify User PIN");
  prompt.show();
  QWidget other;
  other.setWindowTitle("Something else");
  other.show();
  frame->OnTimer(TIMER_CLOSE_PIN_PROMPT);
  EXPECT_FALSE(prompt.isVisible());
  EXPECT_TRUE(other.isVisible());
}

// Ticks of the browser watch that provably change nothing are skipped: the
// timer waits out the quiet time (10 ms at least) and stops once the watch
// is done; a started browser brings the 10 ms ticks back.
TEST_F(Frame, TheBrowserWatchSkipsItsQuietTicks) {
  ASSERT_TRUE(frame->Create());
  const QTimer* timer = frame->BrowserWatchTimer();
  ASSERT_NE(timer, nullptr);
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 10);
  struct Watch : IBrowserWatch {
    int64_t Tick() override {
      ++ticks;
      return quiet;
    }
    int64_t quiet = 0;
    int ticks = 0;
  } watch;
  frame->SetBrowserWatch(&watch);
  int64_t& quiet = watch.quiet;
  const int& ticks = watch.ticks;
  struct Case {
    int64_t quiet;
    bool active;
    int interval;
  };
  const Case cases[] = {
      {190, true, 190}, {3, true, 10}, {0, true, 10}, {190, true, 190}, {-1, false, 0}};
  for (const Case& c : cases) {
    quiet = c.quiet;
    frame->OnTimer(TIMER_BROWSER_WATCH);
    EXPECT_EQ(timer->isActive(), c.active) << c.quiet;
    if (c.active) {
      EXPECT_EQ(timer->interval(), c.interval) << c.quiet;
    }
  }
  EXPECT_EQ(ticks, 5);
  frame->WakeBrowserWatch();
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 10);
}

TEST_F(Frame, ATokenPresentAtCreationIsHandledAsAnInsertion) {
  SetFakeReaders({{"Reader 0", true}});
  ASSERT_TRUE(frame->Create());
  pump();
  EXPECT_TRUE(frame->TrayIcon(TRAY_ICON_DEVICE)->isVisible());
  ASSERT_NE(frame->Popup()->Window(), nullptr);
  EXPECT_STREQ(frame->Popup()->Body(),
               "Reader 0 reports that your USB Key has been inserted.\nUSB key: Reader 0");
}

// A reader whose state queries wait until the test opens it: a start-up
// pass held there has visibly not ended. The wait is bounded so that a
// pass run on the caller's thread fails the test instead of hanging it.
class SlowReader {
 public:
  // The next test's InstallFakeMiddleware() puts the plain reader back.
  SlowReader() {
    reached_ = open_ = timedOut_ = false;
    real_ = Mw().BXGetDevState;
    Mw().BXGetDevState = [](const char* reader, uint32_t* state) -> VRESULT {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [] { return open_; }))
          timedOut_ = true;
      }
      return real_(reader, state);
    };
  }
  ~SlowReader() { Open(); }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitUntilReached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [] { return reached_; });
  }
  bool TimedOut() {
    std::lock_guard<std::mutex> lock(mutex_);
    return timedOut_;
  }

 private:
  static inline decltype(MiddlewareTable::BXGetDevState) real_ = nullptr;
  static inline std::mutex mutex_;
  static inline std::condition_variable changed_;
  static inline bool reached_ = false, open_ = false, timedOut_ = false;
};

// Kestrand runs its start-up pass over the tokens already present on a
// thread of its own: the frame, its tray icons and its event loop are there
// while the pass still waits for the reader, and the pass then handles the
// token as an insertion (a token already present needs no settle wait).
TEST_F(Frame, TheTrayDoesNotWaitForTheStartUpPassOverPresentTokens) {
  SetFakeReaders({{"Reader 0", true}});
  SlowReader reader;
  bool setUp = false;
  QObject::connect(frame.get(), &CMainFrame::DevicesSetUp, [&] { setUp = true; });
  frame->SetDeviceSetUpOnThread(true);
  ASSERT_TRUE(frame->Create());
  ASSERT_TRUE(reader.WaitUntilReached());
  EXPECT_FALSE(reader.TimedOut()) << "Create() waited for the reader";
  ASSERT_NE(frame->TrayIcon(TRAY_ICON_DEVICE), nullptr);
  ASSERT_NE(frame->TrayIcon(TRAY_ICON_SHELL), nullptr);
  pump();
  EXPECT_FALSE(setUp);
  EXPECT_FALSE(frame->TrayIcon(TRAY_ICON_DEVICE)->isVisible());
  QMenu menu;  // the holder can already use the tray
  frame->FillTrayMenu(&menu);
  EXPECT_EQ(menu.actions().size(), 4);

  reader.Open();
  frame->WaitForDeviceSetUp();
  pump();
  ASSERT_TRUE(setUp);
  EXPECT_FALSE(reader.TimedOut());
  EXPECT_TRUE(frame->TrayIcon(TRAY_ICON_DEVICE)->isVisible());
  EXPECT_EQ(Devices().PresentFlag("Reader 0"), 1u);
  ASSERT_NE(frame->Popup()->Window(), nullptr);
  EXPECT_STREQ(frame->Popup()->Body(),
               "Reader 0 reports that your USB Key has been inserted.\nUSB key: Reader 0");
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{200}));
}

TEST_F(Frame, WithoutATrayTheWindowIsTheWayInAndTellsHowToGetATrayOnce) {
  Fake().texts["MainFrm/IDS_NO_TRAY_HINT"] = "Install the AppIndicator extension.";
  frame->SetTrayless(true);
  ASSERT_TRUE(frame->Create());
  EXPECT_FALSE(frame->windowFlags().testFlag(Qt::Tool)) << "a taskbar entry is the way back";

  frame->ShowTrayless();
  pump();
  EXPECT_TRUE(frame->isVisible());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "Install the AppIndicator extension.");
  EXPECT_EQ(boxes.shown[0].caption, "Kestrand");
  // Owned by the window, so it cannot fall behind it.
  EXPECT_EQ(boxes.shown[0].owner, frame.get());

  // The exit item sits in the window's first menu, not under "About", and
  // still asks first.
  QAction* exitItem = nullptr;
  const QList<QAction*> menus = frame->menuBar()->actions();
  ASSERT_EQ(menus.size(), 2);
  for (QAction* a : menus[0]->menu()->actions())
    if (a->data().toInt() == CMainFrame::ID_EXIT) exitItem = a;
  for (QAction* a : menus[1]->menu()->actions()) {
    EXPECT_NE(a->data().toInt(), CMainFrame::ID_EXIT);
    EXPECT_EQ(a->data().toInt(), CMainFrame::ID_APP_ABOUT);
  }
  ASSERT_NE(exitItem, nullptr);
  EXPECT_EQ(exitItem->text(), "E&xit");
  exitItem->trigger();
  pump();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].buttons, MbButtons::YesNo);
  EXPECT_FALSE(frame->Exiting());

  // Minimising is the desktop's own; nothing hides the window away.
  frame->setWindowState(Qt::WindowMinimized);
  pump();
  EXPECT_TRUE(frame->isVisible());

  // Told once per user: a later start says nothing.
  frame.reset();
  boxes.shown.clear();
  frame = std::make_unique<CMainFrame>(&timers, nullptr);
  frame->SetTrayless(true);
  ASSERT_TRUE(frame->Create());
  frame->ShowTrayless();
  pump();
  EXPECT_TRUE(frame->isVisible());
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(Frame, WithATrayNothingOfTheTraylessWindowShows) {
  ASSERT_TRUE(frame->Create());
  frame->ShowTrayless();
  pump();
  EXPECT_FALSE(frame->isVisible());
  EXPECT_TRUE(frame->windowFlags().testFlag(Qt::Tool));
  EXPECT_TRUE(boxes.shown.empty());
  for (QAction* menu : frame->menuBar()->actions())
    for (QAction* a : menu->menu()->actions()) EXPECT_NE(a->data().toInt(), CMainFrame::ID_EXIT);
}

TEST(InterfaceLanguage, QtStandardButtonsSpeakTheMiddlewareLanguage) {
  struct Case {
    const char* item;
    const char* ok;
    const char* cancel;
  } cases[] = {
      {"0804", "确定", "取消"}, {"0409", "OK", "Cancel"},  // English drops the Chinese texts again
  };
  for (const Case& c : cases) {
    InstallFakeMiddleware();
    Fake().langItem = c.item;
    InstallQtTextsOfInterfaceLanguage();
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(box.button(QDialogButtonBox::Ok)->text(), QString::fromUtf8(c.ok)) << c.item;
    EXPECT_EQ(box.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8(c.cancel)) << c.item;
  }
}

std::vector<std::string> g_logLines;

TEST_F(Frame, TokenEventsAreLoggedOnlyWhenTheRulesAskForThem) {
  const QtMessageHandler previous = qInstallMessageHandler(
      [](QtMsgType, const QMessageLogContext& context, const QString& message) {
        // Ours only: Qt's offscreen platform has warnings of its own.
        const std::string category = context.category ? context.category : "";
        if (category.rfind("kestrand.", 0) == 0)
          g_logLines.push_back(category + ": " + message.toStdString());
      });
  SetFakeReaders({{"Reader 0", true}});
  ASSERT_TRUE(frame->Create());
  pump();
  const std::vector<std::string> quiet = g_logLines;

  QLoggingCategory::setFilterRules(QStringLiteral("kestrand.device.info=true"));
  g_logLines.clear();
  frame.reset();
  Devices().Clear();
  frame = std::make_unique<CMainFrame>(&timers, nullptr);
  ASSERT_TRUE(frame->Create());
  pump();
  const std::vector<std::string> verbose = g_logLines;
  QLoggingCategory::setFilterRules(QString());
  qInstallMessageHandler(previous);

  EXPECT_TRUE(quiet.empty()) << quiet.front();
  ASSERT_EQ(verbose.size(), 1u);
  EXPECT_EQ(verbose[0], "kestrand.device: token inserted in reader \"Reader 0\"");
}

TEST(AboutBox, EveryTextComesFromItsSection) {
  InstallFakeMiddleware();
  Fake().texts["AboutDlg/ABOUT_DLG_TITLE"] = "About Kestrand";
  Fake().texts["AboutDlg/IDC_STATIC_PRTANAME"] = std::string(300, 'n');
  CAboutDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), "About Kestrand");
  EXPECT_EQ(dlg.Label(1081)->text(), "IDC_STATIC_ADDR");
  EXPECT_EQ(dlg.Label(1113)->text(), QString(255, 'n'));  // 256-byte copy buffer
  EXPECT_EQ(dlg.OkButton()->text(), "IDOK");
}

TEST(AboutBox, ShowsTheVersionTheHolderRuns) {
  InstallFakeMiddleware();
  Fake().texts["AboutDlg/IDS_VERSION"] = "Version ";
  const QString before = QCoreApplication::applicationVersion();
  QCoreApplication::setApplicationVersion(QStringLiteral("4.5.6"));
  CAboutDlg dlg;
  QCoreApplication::setApplicationVersion(before);
  ASSERT_NE(dlg.Label(CAboutDlg::IDC_VERSION), nullptr);
  EXPECT_EQ(dlg.Label(CAboutDlg::IDC_VERSION)->text(), "Version 4.5.6");
}

// A start refused for a missing library speaks the holder's language: from
// the middleware when it loaded, from the language files when the middleware
// itself is missing, and English only when neither can be had.
TEST(StartRefusal, SpeaksTheSystemsLanguageEvenWithoutTheMiddleware) {
  InstallFakeMiddleware();
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* var : {"LANG", "LC_ALL", "LC_MESSAGES"}) {
    const char* v = std::getenv(var);
    saved.emplace_back(var, v ? v : "");
    ::unsetenv(var);
  }
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  const QStringList folders = {QStringLiteral(KSLANG_SOURCE_DIR)};
  const BindingProblem noReader{"BXCommand.so", ""};
  const BindingProblem noEntry{"QuenGeneralCSP.so", "HC_GetSerial"};

  // The middleware loaded (the reader did not): its texts, in Chinese.
  Fake().texts["MainFrm/IDS_LIBRARY_NOT_LOADED"] = "无法加载：";
  EXPECT_EQ(StartRefusalText(noReader, folders), "无法加载：\nBXCommand.so");
  EXPECT_EQ(Fake().langItem, "0804");

  // The middleware itself missing: the shipped language file.
  Mw().LngLoadString = nullptr;
  EXPECT_EQ(
      StartRefusalText(noEntry, folders),
      "Kestrand 无法启动：以下库缺少 Kestrand 所需的入口点：\nQuenGeneralCSP.so\nHC_GetSerial");
  ::setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(StartRefusalText(noReader, folders),
            "Kestrand cannot start: this library could not be loaded:\nBXCommand.so");
  // No language file either: English.
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  EXPECT_EQ(StartRefusalText(noReader, {QStringLiteral("/nonexistent")}),
            "Kestrand cannot start: this library could not be loaded:\nBXCommand.so");
  for (const auto& [var, value] : saved) {
    if (value.empty()) {
      ::unsetenv(var);
    } else {
      ::setenv(var, value.c_str(), 1);
    }
  }
  InstallFakeMiddleware();
}

// The Chinese line beside the icon wraps to two taller lines: the label
// grows into the room below it instead of cutting the second line.
TEST(AboutBox, AWrappedLineKeepsItsLastLine) {
  InstallFakeMiddleware();
  Fake().texts["AboutDlg/IDC_STATIC_ADDR"] =
      "Kestrand 让您的网银 USB Key 随时可用，安全办理网上银行业务。";
  CAboutDlg dlg;
  QLabel* line = dlg.Label(1081);
  EXPECT_GE(line->height(), line->heightForWidth(line->width()));
  EXPECT_LE(line->geometry().bottom(), dlg.Label(1113)->geometry().top());
}

TEST(SingleInstanceTest, ASecondStartAsksTheFirstToShowItsWindow) {
  FakeRoot root;
  SingleInstance first("{49FA9064-FC64-47CC-B9D4-CCEA5911031F}");
  ASSERT_TRUE(first.Acquire());
  QString asked;
  first.onShowRequest = [&](const QString& title) { asked = title; };

  SingleInstance second("{49FA9064-FC64-47CC-B9D4-CCEA5911031F}");
  EXPECT_FALSE(second.Acquire());
  EXPECT_TRUE(second.AskFirstToShow("Kestrand"));
  for (int i = 0; i < 200 && asked.isEmpty(); ++i)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(asked, "Kestrand");

  // Another identifier is another application.
  SingleInstance other("{00000000-0000-0000-0000-000000000000}");
  EXPECT_TRUE(other.Acquire());
}

// A box raised while a window stays on top (the on-screen keyboard) must
// open above it, not under it.
TEST(QtBoxes, ABoxOpensAboveAWindowThatStaysOnTop) {
  // The flags are read as the box is shown, and the box is then answered.
  class Answer : public QObject {
   public:
    bool eventFilter(QObject* o, QEvent* e) override {
      auto* box = qobject_cast<QMessageBox*>(o);
      if (box && e->type() == QEvent::Show) {
        flags = box->windowFlags();
        QMetaObject::invokeMethod(
            box, [box] { box->done(QMessageBox::Ok); }, Qt::QueuedConnection);
      }
      return false;
    }
    Qt::WindowFlags flags;
  };
  auto flagsOfShownBox = [](const MessageBoxRequest& r) {
    Answer answer;
    qApp->installEventFilter(&answer);
    QtMessageBoxes boxes;
    boxes.Show(r);
    qApp->removeEventFilter(&answer);
    return answer.flags;
  };
  MessageBoxRequest r;
  r.text = "Please enter the PIN with the on-screen keypad.";
  EXPECT_FALSE(flagsOfShownBox(r) & Qt::WindowStaysOnTopHint);
  QWidget keyboard(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
  keyboard.show();
  EXPECT_TRUE(flagsOfShownBox(r) & Qt::WindowStaysOnTopHint);
  keyboard.hide();
  r.systemModal = true;
  EXPECT_TRUE(flagsOfShownBox(r) & Qt::WindowStaysOnTopHint);
}

TEST(SingleInstanceTest, TheIdentifierCannotLeaveTheInstanceFolder) {
  EXPECT_EQ(SafeInstanceName("../../etc/passwd"), "etcpasswd");
  EXPECT_EQ(SafeInstanceName("{49FA-9064}"), "{49FA-9064}");
  EXPECT_EQ(SafeInstanceName("/"), "kestrand");
}

}  // namespace

namespace {

TEST(StartUp, ALibraryThatDoesNotLoadStopsKestrandWithItsName) {
  FakeRoot root;
  SetProgramPathForTesting(root.path() / "bin" / "kestrand");
  root.Write("bin/kestrand.ini", "[Module]\nBXC=NoSuchReader.so\nRel=NoSuchMiddleware.so\n");
  RecordingMessageBoxes boxes;
  SetMessageBoxes(&boxes);
  {
    CKestrandApp app;
    EXPECT_EQ(app.InitInstance(), 0);
    EXPECT_EQ(app.Frame(), nullptr);
    EXPECT_EQ(app.StartFailureStatus(), 1);  // the process must not end "successfully"
  }
  SetMessageBoxes(nullptr);
  SetProgramPathForTesting({});
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_NE(boxes.shown[0].text.find("\nNoSuchReader.so"), std::string::npos);
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Error);
}

}  // namespace
