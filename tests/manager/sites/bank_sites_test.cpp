// The bank-site messages and the browser watch against a scripted browser
// and a scripted process count.
#include <gtest/gtest.h>

#include <fstream>

#include "bank_sites.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "startup_values.h"

namespace {

// Records each Open address and each Close id in call order, and hands back whatever windows and
// running flag the test has set, so a test can script the browser and then inspect what was asked
// of it.
class FakeBrowser : public IBrowser {
 public:
  void Open(const std::string& address) override { opened.push_back(address); }
  std::vector<BrowserWindow> Windows() override { return windows; }
  void Close(const BrowserWindow& w) override { closed.push_back(w.id); }
  bool Running() const override { return running; }
  std::vector<std::string> opened, closed;
  bool running = false;
  std::vector<BrowserWindow> windows;
};

// Both values are plain fields the test writes; Tick sets count right before each watch tick,
// while quiet is set directly where a test needs it.
class FakeCounter : public IProcessCounter {
 public:
  int Count() override { return count; }
  int64_t QuietMs() const override { return quiet; }
  int count = 0;
  int64_t quiet = 0;
};

class BankSites : public ::testing::Test {
 protected:
  // The fake middleware is installed, the app title read and message boxes redirected before
  // CBankSites is built. The raw browser and counter pointers are taken before ownership moves
  // into CBankSites, so they stay valid only while sites lives.
  void SetUp() override {
    InstallFakeMiddleware();
    ReadAppTitle();
    SetMessageBoxes(&boxes);
    auto b = std::make_unique<FakeBrowser>();
    auto c = std::make_unique<FakeCounter>();
    browser = b.get();
    counter = c.get();
    sites = std::make_unique<CBankSites>(std::move(b), std::move(c), file.string());
    // fronts counts FrontWanted signals.
    QObject::connect(sites.get(), &CBankSites::FrontWanted, [this] { ++fronts; });
  }
  // Unhooks the recorder so no message box request reaches the fixture member after it is
  // destroyed.
  void TearDown() override { SetMessageBoxes(nullptr); }
  // Binary mode keeps the \r\n line ends exactly as written. Tests rewrite the file after
  // construction, and the behaviour follows the new text.
  void Ini(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // One watch tick with the process count the scripted counter will report, as a timer tick would
  // run it.
  void Tick(int count) {
    counter->count = count;
    sites->OnBrowserWatchTick();
  }

  FakeRoot root;
  // Initialised after root because members are built in declaration order and this uses
  // root.path().
  std::filesystem::path file = root.path() / "URLSet.ini";
  RecordingMessageBoxes boxes;
  FakeBrowser* browser = nullptr;
  FakeCounter* counter = nullptr;
  std::unique_ptr<CBankSites> sites;
  int fronts = 0;
};

// Argument 1 opens only entries that pass the address check: the empty, option-like and file
// entries are skipped, and an upper-case scheme still counts. Arguments 0 and 3 return -1 and open
// nothing.
TEST_F(BankSites, OpensEachWebAddressInKeyOrder) {
  Ini("[Setting]\r\nSetEvent=1\r\nTotalNum=5\r\nURL0=https://b.example/\r\nURL1=\r\n"
      "URL2=--no-sandbox\r\nURL3=file:///etc/passwd\r\nURL4=HTTP://A.example/\r\n");
  EXPECT_EQ(sites->OnBankSites(1), 0);
  EXPECT_EQ(browser->opened, (std::vector<std::string>{"https://b.example/", "HTTP://A.example/"}));
  EXPECT_EQ(sites->OnBankSites(0), -1);
  EXPECT_EQ(sites->OnBankSites(3), -1);
  EXPECT_EQ(browser->opened.size(), 2u);
}

// A site with a window open already (a second token, or a restart beside the
// browser the last Kestrand left running) is not opened again on top of it.
TEST_F(BankSites, ASiteAlreadyOpenIsNotOpenedAgain) {
  Ini("[Setting]\r\nSetEvent=1\r\nTotalNum=2\r\nURL0=https://bank.example/\r\n"
      "URL1=https://pay.example/\r\n");
  // w1's address contains the bank entry despite its query, so only the pay site is opened.
  browser->windows = {{"w1", "https://bank.example/login?x=1"}, {"w2", "https://news.example/"}};
  EXPECT_EQ(sites->OnBankSites(1), 0);
  EXPECT_EQ(browser->opened, std::vector<std::string>{"https://pay.example/"});
  browser->windows.push_back({"w3", "https://pay.example/"});
  EXPECT_EQ(sites->OnBankSites(1), 0);  // the next token's insertion
  EXPECT_EQ(browser->opened.size(), 1u);
}

// With no file, both messages still return 0.
TEST_F(BankSites, MissingFileOpensNothing) {
  EXPECT_EQ(sites->OnBankSites(1), 0);
  EXPECT_EQ(sites->OnCertRequestSite(1), 0);
  EXPECT_TRUE(browser->opened.empty());
}

TEST_F(BankSites, ClosesEveryWindowThatContainsAnEntry) {
  // Entries without a scheme match as case-insensitive parts of a window's address. The empty URL1
  // matches nothing, otherwise w2 and w4 would be closed too. Closing follows window order.
  Ini("[Setting]\r\nTotalNum=3\r\nURL0=bank.example\r\nURL1=\r\nURL2=PAY.test\r\n");
  browser->windows = {{"w1", "https://www.Bank.Example/home"},
                      {"w2", "https://news.example/"},
                      {"w3", "https://pay.test/checkout"},
                      {"w4", "about:blank"}};
  EXPECT_EQ(sites->OnBankSites(2), 0);
  EXPECT_EQ(browser->closed, (std::vector<std::string>{"w1", "w3"}));
}

// Argument 2 returns 0 but opens nothing, and 7 returns -1. In the second file the option-like
// address is refused even though 0 is still returned.
TEST_F(BankSites, CertificateRequestSite) {
  Ini("[REQUEST_CERT]\r\nREQUEST=1\r\nREQUEST_ADDR=https://ca.example/apply\r\n");
  EXPECT_EQ(sites->OnCertRequestSite(2), 0);
  EXPECT_TRUE(browser->opened.empty());
  EXPECT_EQ(sites->OnCertRequestSite(7), -1);
  EXPECT_EQ(sites->OnCertRequestSite(1), 0);
  EXPECT_EQ(browser->opened, std::vector<std::string>{"https://ca.example/apply"});

  Ini("[REQUEST_CERT]\r\nREQUEST_ADDR=-remote-debugging-port=9222\r\n");
  EXPECT_EQ(sites->OnCertRequestSite(1), 0);
  EXPECT_EQ(browser->opened.size(), 1u);
}

TEST_F(BankSites, NoticeOnceWhenABrowserProcessEndsWithATokenIn) {
  Ini("[IECLOSED_PROMPT]\r\nPrompt=1\r\n");
  // Only Reader 1 holds a token, which is enough for the notice.
  SetFakeReaders({{"Reader 0", false}, {"Reader 1", true}});
  // 2 then 2 is no drop; the drop to 1 brings the notice, and fronts shows FrontWanted emitted
  // twice for it.
  Tick(2);
  Tick(2);
  EXPECT_TRUE(boxes.shown.empty());
  Tick(1);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "MV_CLOSEIEWINDOW");
  EXPECT_EQ(boxes.shown[0].caption, std::string(AppTitle()));
  EXPECT_EQ(boxes.shown[0].caption, "Kestrand");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Question);
  EXPECT_EQ(boxes.shown[0].buttons, MbButtons::Ok);
  EXPECT_TRUE(boxes.shown[0].systemModal);
  EXPECT_EQ(fronts, 2);
  // Later ends in the same run show nothing.
  Tick(3);
  Tick(0);
  EXPECT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(sites->HighestCount(), 0);
}

TEST_F(BankSites, PromptOffAtTheFirstEventSilencesTheRun) {
  // An end with Prompt=0 while a token is in finishes the notice for the run, so the later
  // Prompt=1 changes nothing.
  Ini("[IECLOSED_PROMPT]\r\nPrompt=0\r\n");
  SetFakeReaders({{"Reader 0", true}});
  Tick(2);
  Tick(1);
  EXPECT_TRUE(sites->NoticeDone());
  Ini("[IECLOSED_PROMPT]\r\nPrompt=1\r\n");
  Tick(2);
  Tick(1);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(fronts, 0);
}

TEST_F(BankSites, NoTokenNoNoticeYet) {
  Ini("[IECLOSED_PROMPT]\r\nPrompt=1\r\n");
  SetFakeReaders({{"Reader 0", false}});
  Tick(2);
  Tick(1);
  EXPECT_FALSE(sites->NoticeDone());
  // HighestCount follows the count down to 1 even though no notice was shown.
  EXPECT_EQ(sites->HighestCount(), 1);
  // The first end while a token is in brings the notice.
  SetFakeReaders({{"Reader 0", true}});
  Tick(0);
  EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_F(BankSites, FailingReaderQueryEndsTheTick) {
  Ini("[IECLOSED_PROMPT]\r\nPrompt=1\r\n");
  SetFakeReaders({{"Reader 0", true}});
  // With the state query failing, the tick stops before the notice logic and NoticeDone stays
  // false.
  Fake().states.erase("Reader 0");  // BXGetDevState fails for it
  Tick(1);
  Tick(0);
  EXPECT_FALSE(sites->NoticeDone());
  EXPECT_TRUE(boxes.shown.empty());
}

// The watch is quiet as long as its count is; after the notice it is done,
// unless a browser of ours is still to be collected.
TEST_F(BankSites, QuietFollowsTheCountUntilTheNoticeEndsTheWatch) {
  // QuietMs repeats the counter's value until the notice. After it, QuietMs is 0 while the browser
  // runs and kWatchDone once it has stopped.
  Ini("[IECLOSED_PROMPT]\r\nPrompt=0\r\n");
  SetFakeReaders({{"Reader 0", true}});
  counter->quiet = 70;
  Tick(0);
  EXPECT_EQ(sites->QuietMs(), 70);
  counter->quiet = 0;
  Tick(2);
  EXPECT_EQ(sites->QuietMs(), 0);
  browser->running = true;
  Tick(1);
  ASSERT_TRUE(sites->NoticeDone());
  EXPECT_EQ(sites->QuietMs(), 0);
  browser->running = false;
  EXPECT_EQ(sites->QuietMs(), CBankSites::kWatchDone);
}

}  // namespace
