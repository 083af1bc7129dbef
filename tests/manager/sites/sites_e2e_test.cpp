// End-to-end with a real headless Chromium: the software token goes in and
// out through tokenctl, the pages come from a small server on 127.0.0.1, and
// the browser's windows are read back through its DevTools pipe.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "INI/ini.h"
#include "bank_sites.h"
#include "browser.h"
#include "fake_root.h"
#include "kestrand_app.h"
#include "main_frame.h"
#include "middleware_table.h"
#include "real_modules.h"
#include "real_token_test.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kChromium = "/usr/bin/chromium";

// Answers every request with a small page.
class PageServer : public QTcpServer {
 public:
  PageServer() {
    connect(this, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* s = nextPendingConnection()) {
        connect(s, &QTcpSocket::readyRead, s, [s] {
          if (!s->readAll().contains("\r\n\r\n")) return;
          const QByteArray body = "<html><head><title>bank</title></head><body>ok</body></html>";
          s->write(
              "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: "
              "close\r\nContent-Length: " +
              QByteArray::number(body.size()) + "\r\n\r\n" + body);
          s->disconnectFromHost();
        });
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
      }
    });
    listen(QHostAddress::LocalHost, 0);
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(serverPort()) + path;
  }
};

class SitesEndToEnd : public RealTokenTest {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium))
      GTEST_SKIP() << kChromium << " is absent: install Debian's chromium package";
    RealTokenTest::SetUp();
    ASSERT_TRUE(server.isListening());
  }
  void TearDown() override {
    if (sites) {
      if (auto* b = dynamic_cast<ChromiumBrowser*>(&sites->Browser())) b->Terminate();
    }
    sites.reset();
    RealTokenTest::TearDown();
  }

  void UrlSet(int prompt) {
    const fs::path file = UrlSetIniPath();
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary)
        << "[Setting]\r\nSetEvent=1\r\nTotalNum=2\r\nURL0=" << server.Url("/bank/a")
        << "\r\nURL1=" << server.Url("/pay/b") << "\r\n[IECLOSED_PROMPT]\r\nPrompt=" << prompt
        << "\r\n";
  }
  fs::path MakeToken() { return RealTokenTest::MakeToken("demo", {{"pinTag", "01"}}); }
  void Insert(const fs::path& image) { RealTokenTest::Insert(image, kReader); }
  void Remove() { RealTokenTest::Remove(kReader); }

  void Start() {
    AddReader(kReader);
    if (HasFatalFailure()) return;
    BindRealModules(root);
    if (HasFatalFailure()) return;
    frame = std::make_unique<CMainFrame>(&timers, nullptr);
    ASSERT_TRUE(frame->Create());
    BrowserConfig config;
    config.executable = kChromium;
    config.profileDir = (root.path() / "browser-profile").string();
    config.extraOptions = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync"};
    sites = MakeBankSites(&config);
    ConnectBankSites(*frame, *sites);
    ConnectCertificateNotice(*frame);
  }

  // Runs the event loop (the watch ticks at most every 10 ms) until `done` holds.
  template <typename F>
  bool WaitFor(F done, int limitMs = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      if (t.elapsed() > limitMs) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      clock.Advance(20);
    }
    return true;
  }
  // Keeps the loop running for a while so the watch sees every change.
  void Settle(int ms = 1500) {
    WaitFor([] { return false; }, ms);
  }

  std::vector<std::string> Urls() {
    std::vector<std::string> out;
    for (const BrowserWindow& w : sites->Browser().Windows()) out.push_back(w.url);
    std::sort(out.begin(), out.end());
    return out;
  }
  bool HasUrls(const std::vector<std::string>& expected) {
    std::vector<std::string> e = expected;
    std::sort(e.begin(), e.end());
    return Urls() == e;
  }
  size_t Notices() const {
    return static_cast<size_t>(
        std::count_if(boxes.shown.begin(), boxes.shown.end(), [](const MessageBoxRequest& r) {
          return r.text == LngText("MainFrm", "MV_CLOSEIEWINDOW");
        }));
  }

  static constexpr const char* kReader = "Reader 0";
  PageServer server;
  std::shared_ptr<CBankSites> sites;
};

// The holder's browser is not Kestrand's: it runs in a session of its own,
// keeps running when Kestrand lets go of it (as at exit), and the next
// Kestrand takes its pipe back from the keeper to list and close windows.
TEST(BrowserKeeper, TheBrowserOutlivesKestrandAndTheNextOneTakesItBack) {
  if (!fs::exists(kChromium))
    GTEST_SKIP() << kChromium << " is absent: install Debian's chromium package";
  FakeRoot root;
  PageServer server;
  ASSERT_TRUE(server.isListening());
  BrowserConfig config;
  config.executable = kChromium;
  config.profileDir = (root.path() / "browser-profile").string();
  config.extraOptions = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                         "--disable-component-update", "--disable-sync"};
  const std::string url = server.Url("/bank/a");
  auto listed = [&](ChromiumBrowser& b) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 30000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      for (const BrowserWindow& w : b.Windows())
        if (w.url == url) return w;
    }
    return BrowserWindow{};
  };

  auto first = std::make_unique<ChromiumBrowser>(config);
  first->Open(url);
  ASSERT_FALSE(listed(*first).id.empty());
  const pid_t pid = first->Pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getsid(pid), pid);  // a session of its own
  EXPECT_NE(getsid(pid), getsid(0));
  // The keeper's socket lies in the user's private folder.
  struct stat folder {};
  ASSERT_EQ(stat(fs::path(first->KeeperSocket()).parent_path().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 077, 0u);
  first->Detach();  // what Kestrand's exit does
  first.reset();

  ChromiumBrowser second(config);
  const BrowserWindow window = listed(second);
  ASSERT_FALSE(window.id.empty()) << "the browser did not survive, or could not be reached again";
  EXPECT_EQ(second.Pid(), pid);
  second.Close(window);
  QElapsedTimer t;
  t.start();
  while (!second.Windows().empty() && t.elapsed() < 30000) QCoreApplication::processEvents();
  EXPECT_TRUE(second.Windows().empty());
  second.Terminate();
  EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(SitesEndToEnd, InsertionOpensTheSitesAndRemovalClosesOnlyMatchingWindows) {
  UrlSet(1);
  Start();
  const fs::path token = MakeToken();

  // Browser processes that end while no token is in bring no notice.
  sites->Browser().Open(server.Url("/news"));
  sites->Browser().Open(server.Url("/weather"));
  ASSERT_TRUE(WaitFor([&] { return Urls().size() == 2; }));
  Settle();
  const int peak = sites->HighestCount();
  for (const BrowserWindow& w : sites->Browser().Windows()) {
    if (w.url == server.Url("/weather")) sites->Browser().Close(w);
  }
  ASSERT_TRUE(WaitFor([&] { return sites->HighestCount() < peak; })) << "no browser process ended";
  Settle();
  EXPECT_EQ(Notices(), 0u);
  EXPECT_FALSE(sites->NoticeDone());

  Insert(token);
  ASSERT_TRUE(WaitFor([&] {
    return HasUrls({server.Url("/bank/a"), server.Url("/pay/b"), server.Url("/news")});
  })) << "windows: "
      << Urls().size();
  // A window the holder opened that matches an entry in other letters.
  sites->Browser().Open(server.Url("/BANK/A?step=2"));
  ASSERT_TRUE(WaitFor([&] { return Urls().size() == 4; }));

  // The browser may end a helper process of its own while the token is in,
  // which rightly brings the notice; the removal itself must add none.
  const size_t beforeRemoval = Notices();
  Remove();
  ASSERT_TRUE(WaitFor([&] { return HasUrls({server.Url("/news")}); })) << "left: " << Urls().size();
  Settle();
  EXPECT_EQ(Notices(), beforeRemoval);

  // With a token in, the end of a browser process brings the notice once.
  Insert(token);
  ASSERT_TRUE(WaitFor([&] { return Urls().size() == 3; }));
  Settle();
  std::vector<BrowserWindow> windows = sites->Browser().Windows();
  ASSERT_EQ(windows.size(), 3u);
  sites->Browser().Close(windows[0]);
  ASSERT_TRUE(WaitFor([&] { return Notices() >= 1; }));
  sites->Browser().Close(windows[1]);
  ASSERT_TRUE(WaitFor([&] { return Urls().size() == 1; }));
  Settle();
  EXPECT_EQ(Notices(), 1u);
}

TEST_F(SitesEndToEnd, PromptOffAtTheFirstEventMeansNoNoticeThisRun) {
  UrlSet(0);
  Start();
  Insert(MakeToken());
  ASSERT_TRUE(WaitFor([&] { return Urls().size() == 2; }));
  Settle();
  std::vector<BrowserWindow> windows = sites->Browser().Windows();
  ASSERT_EQ(windows.size(), 2u);
  sites->Browser().Close(windows[0]);
  ASSERT_TRUE(WaitFor([&] { return sites->NoticeDone(); }));
  UrlSet(1);
  sites->Browser().Close(windows[1]);
  Settle();
  EXPECT_EQ(Notices(), 0u);
}

}  // namespace
