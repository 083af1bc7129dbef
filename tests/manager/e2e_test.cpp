// End-to-end: the real middleware and reader modules, tokens made and moved
// with tokenctl, on a fake machine root.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "current_device.h"
#include "device_table.h"
#include "main_frame.h"
#include "messages.h"
#include "middleware_table.h"
#include "platform/paths.h"
#include "real_modules.h"
#include "real_token_test.h"
#include "startup_values.h"

namespace fs = std::filesystem;

namespace {

// Counts the private messages the frame receives.
class MessageLog : public QObject {
 public:
  // Records each event whose type lies in the private message range, with its wParam and name, and
  // returns false so the frame still handles the event.
  bool eventFilter(QObject*, QEvent* e) override {
    const int t = static_cast<int>(e->type());
    if (t >= WM_TRAY_NOTIFY && t <= WM_CERT_REQUEST_SITE) {
      auto* m = static_cast<PrivateMessageEvent*>(e);
      seen.push_back({t, m->wParam(), m->name()});
    }
    return false;
  }
  // Counts recorded messages matching both number and wParam; after two removal notices,
  // Count(WM_SHOW_NOTICE, NOTICE_REMOVED) gives 2.
  size_t Count(int message, uintptr_t wParam) const {
    size_t n = 0;
    for (const auto& s : seen) n += s.message == message && s.wParam == wParam;
    return n;
  }
  struct Seen {
    int message;
    uintptr_t wParam;
    std::string name;
  };
  std::vector<Seen> seen;
};

class EndToEnd : public RealTokenTest {
 protected:
  // Rewrites the settings file, always with MsnType=1 under [Middleware] followed by the test's
  // own lines; tests call it before Start.
  void Settings(const std::string& lines) {
    std::ofstream(mwIni) << "[Middleware]\nMsnType=1\n" << lines;
  }

  // The log filter goes on before Create so that nothing the frame receives while it is created,
  // or during the Pump that follows, goes uncounted.
  void Start() {
    BindRealModules(root);
    // A fatal assertion inside BindRealModules ends only that helper, so this check stops Start as
    // well.
    if (HasFatalFailure()) return;
    frame = std::make_unique<CMainFrame>(&timers, nullptr);
    frame->installEventFilter(&log);
    ASSERT_TRUE(frame->Create());
    Pump();
  }

  // Runs the event loop until `done` holds (the reader library reports on
  // its own thread) or a generous limit passes.
  template <typename F>
  bool WaitFor(F done) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
      // Gives up after 20000 ms; each pass handles events for at most 20 ms, then checks the
      // condition again.
      if (t.elapsed() > 20000) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Once the condition holds, pumping lets messages queued by the same change be handled before
    // the test looks at them.
    Pump();
    return true;
  }
  void Pump() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  bool DeviceIcon() const { return frame->TrayIcon(TRAY_ICON_DEVICE)->isVisible(); }
  // Counts the entries in the "MY" store folder; any error opening or walking it ends the loop and
  // returns what was counted so far, zero if the folder is missing.
  size_t PublishedCerts() const {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(plat::CertStoreDir("MY"), ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }

  MessageLog log;
};

TEST_F(EndToEnd, ATokenPresentAtStartIsHandledAsAnInsertion) {
  Insert(MakeToken("demo", {{"pinTag", "01"}}), "Reader 0");
  Start();
  EXPECT_TRUE(DeviceIcon());
  EXPECT_EQ(CurrentDeviceName(), "Reader 0");
  EXPECT_EQ(log.Count(WM_SHOW_NOTICE, NOTICE_INSERTED), 1u);
  ASSERT_NE(frame->Popup()->Window(), nullptr);
  EXPECT_NE(std::string(frame->Popup()->Body()).find("Reader 0"), std::string::npos);
  EXPECT_GT(PublishedCerts(), 0u);
  EXPECT_TRUE(boxes.shown.empty());  // the PIN was changed
}

TEST_F(EndToEnd, TwoTokensTheIconGoesWithTheLast) {
  Insert(MakeToken("a", {{"pinTag", "01"}}), "Reader A");
  AddReader("Reader B");
  Start();
  Insert(MakeToken("b", {{"pinTag", "01"}, {"keySerial", "KS2013000043"}}), "Reader B");
  // Waiting until B's entry is present makes sure the second insertion is handled before A goes,
  // so the icon must stay because B is still in.
  ASSERT_TRUE(WaitFor([&] { return Devices().PresentFlag("Reader B") == 1; }));
  Remove("Reader A");
  ASSERT_TRUE(WaitFor([&] { return log.Count(WM_SHOW_NOTICE, NOTICE_REMOVED) == 1; }));
  Pump();
  EXPECT_TRUE(DeviceIcon());
  Remove("Reader B");
  ASSERT_TRUE(WaitFor([&] { return !DeviceIcon(); }));
  EXPECT_EQ(log.Count(WM_SHOW_NOTICE, NOTICE_REMOVED), 2u);
  EXPECT_EQ(PublishedCerts(), 0u);  // withdrawn with the tokens
}

TEST_F(EndToEnd, ATokenInAReaderThatAppearedAfterStartShowsUp) {
  Start();
  EXPECT_FALSE(DeviceIcon());
  // A reader folder made, token and all, while Kestrand runs.
  Insert(MakeToken("late", {{"pinTag", "01"}}), "Late Reader");
  ASSERT_TRUE(WaitFor([&] { return Devices().PresentFlag("Late Reader") == 1; }));
  EXPECT_TRUE(DeviceIcon());
  EXPECT_EQ(CurrentDeviceName(), "Late Reader");
  Remove("Late Reader");
  ASSERT_TRUE(WaitFor([&] { return !DeviceIcon(); }));
  EXPECT_EQ(log.Count(WM_SHOW_NOTICE, NOTICE_REMOVED), 1u);
}

TEST_F(EndToEnd, AProductCodeRejectedTokenProducesNothing) {
  Settings("ProductCodeCheck=1\nProductCode=KS-STD\n");
  AddReader("Reader X");
  AddReader("Reader G");
  Start();
  Insert(MakeToken("foreign", {{"productCode", "XX-OTHER"}, {"pinTag", "01"}}), "Reader X");
  // Callbacks run one at a time in order: once the good token is in, the
  // foreign one has been handled.
  Insert(MakeToken("good", {{"pinTag", "01"}}), "Reader G");
  ASSERT_TRUE(WaitFor([&] { return log.Count(WM_SHOW_NOTICE, NOTICE_INSERTED) >= 1; }));
  EXPECT_EQ(log.Count(WM_SHOW_NOTICE, NOTICE_INSERTED), 1u);
  // front() is the first private message logged at all, so Reader G's notice came before anything
  // from the foreign token.
  EXPECT_EQ(log.seen.front().name, "Reader G");
  // The product code check turned "XX-OTHER" away, so Reader X was never recorded as present.
  EXPECT_EQ(Devices().PresentFlag("Reader X"), 0u);
  Remove("Reader X");
  Remove("Reader G");
  ASSERT_TRUE(WaitFor([&] { return !DeviceIcon(); }));
  // Only one removal notice, since the rejected token's removal produces none.
  EXPECT_EQ(log.Count(WM_SHOW_NOTICE, NOTICE_REMOVED), 1u);
}

struct PinTagCase {
  const char* what;
  const char* pinTag;  // null: no tag file on the token
  // apps is written to the token as its "apps" value; tips is how many message boxes are expected,
  // and systemModal applies to the first of them.
  int apps;
  size_t tips;
  bool systemModal;
};

class EndToEndPinTag : public EndToEnd, public ::testing::WithParamInterface<PinTagCase> {};

TEST_P(EndToEndPinTag, TheTipFollowsTheTagOnTheToken) {
  const PinTagCase c = GetParam();
  nlohmann::json changes = {{"apps", c.apps}};
  if (c.pinTag) changes["pinTag"] = c.pinTag;
  Insert(MakeToken("t", changes), "Reader 0");
  Start();
  // The frame's WM_DEVICES_CHANGED with wParam 0 marks the start-up handling as finished before
  // the boxes are checked.
  ASSERT_TRUE(WaitFor([&] { return log.Count(WM_DEVICES_CHANGED, 0) >= 1; }));
  ASSERT_EQ(boxes.shown.size(), c.tips) << c.what;
  if (c.tips) {
    EXPECT_EQ(boxes.shown[0].systemModal, c.systemModal) << c.what;
    EXPECT_EQ(boxes.shown[0].text, LngText("MainFrm", "IDS_CHANGEPIN_TIPS"));
    EXPECT_TRUE(frame->isVisible()) << c.what;
  }
  // Only a token with no tag file and apps 1 gets the file created; the "flags 4" case, also
  // without a tag, shows no tip and creates nothing checked here.
  if (!c.pinTag && c.apps == 1) {
    // The missing tag file was created, holding a zero byte.
    uint8_t tag[255] = {};
    uint32_t length = sizeof tag;
    uint8_t left = 0;
    ASSERT_EQ(
        Mw().HC_ReadFile(nullptr, "Reader 0", MWFILE_PIN_TAG, 0, nullptr, tag, &length, &left),
        VR_OK);
    EXPECT_EQ(tag[0], 0);
    // The token has had its reminder: another check while it stays in says
    // nothing more.
    boxes.shown.clear();
    CheckPinTag("Reader 0");
    EXPECT_TRUE(boxes.shown.empty());
  }
}

// Tags 01 and 31 show no tip, 00 shows an ordinary one, 02 and a missing tag show a system-modal
// one, and apps 5 or 4 show none whatever the tag; the cases are named Case0 to Case6 by index.
INSTANTIATE_TEST_SUITE_P(
    Table, EndToEndPinTag,
    ::testing::Values(PinTagCase{"0x01", "01", 1, 0, false}, PinTagCase{"'1'", "31", 1, 0, false},
                      PinTagCase{"0x00", "00", 1, 1, false}, PinTagCase{"0x02", "02", 1, 1, true},
                      PinTagCase{"missing", nullptr, 1, 1, true},
                      PinTagCase{"flags 5", "00", 5, 0, false},
                      PinTagCase{"flags 4", nullptr, 4, 0, false}),
    [](const ::testing::TestParamInfo<PinTagCase>& i) { return "Case" + std::to_string(i.index); });

}  // namespace
