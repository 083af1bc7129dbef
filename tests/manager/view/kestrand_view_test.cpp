// The device view and its sheet, driven through the selector, the refresh
// button and the device-change refresh against scripted tokens.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>
#include <QStringList>

#include "bxcsp_sheet.h"
#include "change_pin_page.h"
#include "current_device.h"
#include "device_changes.h"
#include "fake_root.h"
#include "kestrand_view.h"
#include "token_fake.h"
#include "view_fixture.h"

namespace {

// Stands in for the certificate and web settings pages.
class TestPage : public CPropertyPage {
 public:
  explicit TestPage(int pageIndex) : CPropertyPage(240, 200), index_(pageIndex) {}
  bool OnSetActive() override {
    ++activations;
    if (index_ >= 0) {
      std::lock_guard<std::recursive_mutex> lock(DeviceLock());
      CurrentDevice().lastActivePage = index_;
    }
    return true;
  }
  int activations = 0;

 private:
  int index_;
};

class ViewTest : public ViewFixture {
 protected:
  // Tokens by reader name with their application flags; all present.
  void Tokens_(const std::vector<std::pair<std::string, uint32_t>>& tokens) {
    std::vector<std::pair<std::string, bool>> readers;
    for (const auto& [name, apps] : tokens) {
      FakeToken t;
      t.apps = apps;
      t.serial = "SN-" + name;
      Tokens().tokens[name] = t;
      readers.emplace_back(name, true);
    }
    SetUpReaders(readers);
  }
  void Open() {
    view = std::make_unique<CKestrandView>(nullptr, std::make_unique<TestPage>(2),
                                           std::make_unique<TestPage>(-1));
    ASSERT_TRUE(view->Create());
    view->OnInitialUpdate();
  }
  void Choose(const QString& name) {
    const int i = view->IndexOfReader(name);
    ASSERT_GE(i, 0) << name.toStdString();
    view->DeviceList()->setCurrentIndex(i);
    view->OnSelectDevice();
  }
  QStringList Tabs() {
    QStringList t;
    for (int i = 0; i < view->Sheet()->count(); ++i) t << view->Sheet()->tabText(i);
    return t;
  }
  QStringList Entries() {
    QStringList t;
    for (int i = 0; i < view->DeviceList()->count(); ++i) t << view->ReaderAt(i);
    return t;
  }
};

const QStringList kAll = {"IDS_TABTITLE_DEVINFO", "IDS_TABTITLE_PIN", "IDS_TABTITLE_CERTMGR",
                          "IDS_TABTITLE_WEBSET"};
const QStringList kPin = {"IDS_TABTITLE_DEVINFO", "IDS_TABTITLE_PIN"};
const QStringList kInfo = {"IDS_TABTITLE_DEVINFO"};

TEST_F(ViewTest, TextsAndSortedSelector) {
  Tokens_({{"b reader", 1}, {"C reader", 1}, {"A reader", 1}});
  Open();
  EXPECT_EQ(view->GroupBox()->title(), "IDS_SEL_ONE USB Key IDS_SAFE_DEV");
  EXPECT_EQ(view->RefreshButton()->text(), "IDS_BUTTON_DEV_REFRESH");
  EXPECT_FALSE(view->RefreshButton()->isFlat());
  EXPECT_EQ(Entries(), (QStringList{"A reader", "b reader", "C reader"}));
  // The first entry is selected and its token read.
  EXPECT_EQ(CurrentDeviceName(), "A reader");
  EXPECT_STREQ(CurrentDevice().serial, "SN-A reader");
  EXPECT_EQ(CurrentDevice().deviceCount, 3u);
  EXPECT_EQ(view->Sheet()->windowTitle(), "BXCSPSheet");
  EXPECT_EQ(view->Sheet()->pos(), QPoint(0, 60));
  // The form holds the whole sheet.
  EXPECT_GE(view->width(), view->Sheet()->geometry().right() + 1);
  EXPECT_GE(view->height(), view->Sheet()->geometry().bottom() + 1);
}

TEST_F(ViewTest, NoTokenLeavesOnlyTheInformationPage) {
  Tokens_({});
  Open();
  EXPECT_EQ(view->DeviceList()->count(), 0);
  EXPECT_EQ(Tabs(), kInfo);
  EXPECT_EQ(view->Sheet()->GetActiveIndex(), 0);
  EXPECT_EQ(view->Sheet()->PresenceMask(), 0x01u);
}

TEST_F(ViewTest, PageSetsFollowTheSelectedToken) {
  Tokens_({{"cert", 1}, {"other", 4}, {"none", 0}});
  Open();  // "cert" sorts first
  EXPECT_EQ(Tabs(), kAll);
  EXPECT_EQ(view->Sheet()->PresenceMask(), 0x33u);
  Choose("other");
  EXPECT_EQ(Tabs(), kPin);
  EXPECT_EQ(view->Sheet()->PresenceMask(), 0x11u);
  Choose("cert");
  EXPECT_EQ(Tabs(), kAll);
  Choose("none");
  EXPECT_EQ(Tabs(), kInfo);
  EXPECT_EQ(view->Sheet()->PresenceMask(), 0x01u);
  Choose("cert");
  EXPECT_EQ(Tabs(), kAll);
  // A failing application query counts as no application.
  Tokens().tokens["other"].appsFail = true;
  Choose("other");
  EXPECT_EQ(Tabs(), kInfo);
  EXPECT_EQ(CurrentAppFlags(), 0x40000000u);
}

TEST_F(ViewTest, LastActivePageIsRestoredAndRefreshed) {
  Tokens_({{"a", 1}, {"b", 1}});
  Open();
  view->Sheet()->SetActivePage(2);
  auto* cert = static_cast<TestPage*>(view->CertPage());
  EXPECT_EQ(CurrentDevice().lastActivePage, 2);
  const int before = cert->activations;
  Choose("b");
  EXPECT_EQ(view->Sheet()->GetActiveIndex(), 2);
  EXPECT_GT(cert->activations, before);
}

TEST_F(ViewTest, EleventhTokenFailsTheFill) {
  std::vector<std::pair<std::string, uint32_t>> tokens;
  for (int i = 0; i < 10; ++i) tokens.emplace_back(std::string("r").append(std::to_string(i)), 1);
  Tokens_(tokens);
  Open();
  EXPECT_EQ(CurrentDevice().deviceCount, 10u);
  EXPECT_TRUE(boxes.shown.empty());

  tokens.emplace_back("r10", 1);
  Tokens_(tokens);
  EXPECT_EQ(view->FillDeviceList(), VR_BUFFER_TOO_SMALL);
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "IDS_RETRY_DEV");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Question);
  EXPECT_EQ(boxes.shown[0].caption, "Kestrand");
  EXPECT_EQ(CurrentDevice().deviceCount, 10u);
}

TEST_F(ViewTest, FreeLargerThanTotalShowsNoTotal) {
  Tokens_({{"a", 1}});
  Tokens().tokens["a"].freeSize = 70000;
  Open();
  EXPECT_EQ(CurrentDevice().freeSize, 70000u);
  EXPECT_EQ(CurrentDevice().totalSize, 0u);
}

TEST_F(ViewTest, RemovedSelectedTokenKeepsItsNameAndFails) {
  Tokens_({{"a", 1}, {"b", 1}, {"c", 1}});
  Open();
  Choose("b");
  Fake().states["b"] = 0;
  view->RefreshDevices();
  EXPECT_EQ(Entries(), (QStringList{"a", "c"}));
  EXPECT_EQ(view->DeviceList()->currentIndex(), -1);
  EXPECT_EQ(CurrentDeviceName(), "b");
  EXPECT_EQ(CurrentAppFlags(), 0x40000000u);
  EXPECT_EQ(Tabs(), kInfo);
  // One token left: it is selected whatever the current name.
  Fake().states["c"] = 0;
  view->RefreshDevices();
  EXPECT_EQ(view->DeviceList()->currentIndex(), 0);
  EXPECT_EQ(CurrentDeviceName(), "a");
  EXPECT_EQ(Tabs(), kAll);
}

TEST_F(ViewTest, AllTokensGoneReturnsToTheInformationPage) {
  Tokens_({{"a", 1}});
  Open();
  view->Sheet()->SetActivePage(1);
  Fake().states["a"] = 0;
  view->RefreshDevices();
  EXPECT_EQ(CurrentDevice().deviceCount, 0u);
  EXPECT_EQ(Tabs(), kInfo);
  EXPECT_EQ(view->Sheet()->GetActiveIndex(), 0);
}

TEST_F(ViewTest, RefreshButtonPublishesEveryEntryAgain) {
  Tokens_({{"a", 1}, {"b", 1}});
  Open();
  Fake().calls.clear();
  view->RefreshButton()->click();
  ASSERT_GE(Fake().calls.size(), 3u);
  EXPECT_EQ(Fake().calls[0], "CSPUnAllIECert");
  EXPECT_EQ(Fake().Count("CSPLoadCertToIE"), 2u);
}

// Tokens in look-alike readers are told apart by their labels; the entry
// still stands for its reader. The refresh button looks like one.
TEST_F(ViewTest, TheSelectorShowsEachTokensLabelBesideItsReader) {
  Tokens_({{"Reader B", 1}, {"Reader A", 1}});
  Tokens().tokens["Reader A"].label = "Alice";
  Tokens().tokens["Reader B"].label = "";
  SetUpReaders({{"Reader B", true}, {"Reader A", true}});
  Open();
  ASSERT_EQ(view->DeviceList()->count(), 2);
  EXPECT_EQ(view->DeviceList()->itemText(0), QString::fromUtf8("Reader A \u2014 Alice"));
  EXPECT_EQ(view->DeviceList()->itemText(1), "Reader B");
  EXPECT_EQ(Entries(), (QStringList{"Reader A", "Reader B"}));
  EXPECT_EQ(CurrentDeviceName(), "Reader A");
  EXPECT_FALSE(view->RefreshButton()->isFlat());
}

TEST_F(ViewTest, ShowPinPageSelectsTheRemindedTokenOrDoesNothing) {
  Tokens_({{"a", 1}, {"b", 1}});
  Open();
  ASSERT_EQ(CurrentDeviceName(), "a");
  // A reminder for a token no longer listed opens no page at all.
  view->ShowPinPage("gone");
  EXPECT_EQ(view->Sheet()->GetActivePage(), view->DeviceInfoPage());
  EXPECT_EQ(CurrentDeviceName(), "a");
  // Its own token's page, even when another token is selected.
  view->ShowPinPage("b");
  EXPECT_EQ(view->Sheet()->GetActivePage(), view->PinPage());
  EXPECT_EQ(CurrentDeviceName(), "b");
  EXPECT_EQ(view->ReaderAt(view->DeviceList()->currentIndex()), "b");
}

// With a PIN mode set, selecting a token may check the default PIN by
// itself; a token whose PIN is no longer the default must never lose an
// attempt to it, a counter the holder has drawn on is never touched, and the
// check and its message happen once per token.
TEST_F(ViewTest, AutomaticDefaultPinCheckNeverCostsAChangedPinAnAttempt) {
  Tokens().pinMode = 1;
  const struct {
    const char* what;
    std::vector<uint8_t> tag;  // empty: no tag file
    std::string tokenPin;
    uint32_t retries;
    int verifies;
    bool message;
    uint32_t retriesAfter;
  } cases[] = {
      {"tag says changed", {0x01}, "Changed1", 6, 0, true, 6},
      {"tag says changed (text)", {'1'}, "Changed1", 6, 0, true, 6},
      {"tag unchanged, default PIN", {0x00}, "123456", 6, 1, false, 6},
      {"tag unchanged, PIN differs", {'0'}, "Changed1", 6, 1, true, 5},
      {"counter already used", {0x00}, "Changed1", 5, 0, false, 5},
      {"last attempt", {0x00}, "Changed1", 1, 0, false, 1},
      {"no tag", {}, "Changed1", 6, 0, false, 6},
      {"tag unknown", {0x02}, "Changed1", 6, 0, false, 6},
  };
  int n = 0;
  for (const auto& c : cases) {
    Tokens_({{"a", 1}});
    Tokens().tokens["a"].serial = "SN" + std::to_string(++n);  // a token of its own
    Tokens().tokens["a"].pin = c.tokenPin;
    Tokens().tokens["a"].retries = c.retries;
    Fake().pinTag.clear();
    if (!c.tag.empty()) Fake().pinTag["a"] = c.tag;
    Tokens().verifyCalls = 0;
    boxes.shown.clear();
    // Five starts of Kestrand, each selecting the token again and again.
    for (int start = 0; start < 5; ++start) {
      Open();
      for (int i = 0; i < 3; ++i) Choose("a");
      view.reset();
    }
    EXPECT_EQ(Tokens().verifyCalls, c.verifies) << c.what;
    EXPECT_EQ(Tokens().tokens["a"].retries, c.retriesAfter) << c.what;
    size_t messages = 0;
    for (const auto& b : boxes.shown) messages += b.text.rfind("KESTRAND_VERIFYPIN_ERR", 0) == 0;
    EXPECT_EQ(messages, c.message ? 1u : 0u) << c.what;
  }
}

// A check that spent an attempt says so, with the attempts left, and the PIN
// reminder never then claims the token still has its initial PIN.
TEST_F(ViewTest, ARefusedDefaultPinIsToldOnceWithTheAttemptsLeftAndNeverContradicted) {
  Tokens().pinMode = 1;
  Tokens_({{"a", 1}});
  Tokens().tokens["a"].pin = "Changed1";
  Fake().pinTag["a"] = {0x00};
  for (int start = 0; start < 3; ++start) {
    Open();
    CheckPinTag("a");
    view.reset();
  }
  std::vector<std::string> texts;
  for (const auto& b : boxes.shown) texts.push_back(b.text);
  EXPECT_EQ(texts, std::vector<std::string>{"KESTRAND_VERIFYPIN_ERR\nIDS_ATTEMPT_SPENT5"});
  EXPECT_EQ(Tokens().tokens["a"].retries, 5u);
}

// A token of a larger counter is checked only once the counter is back at the
// highest count Kestrand has seen on it.
TEST_F(ViewTest, AutomaticDefaultPinCheckWaitsForTheHighestCountSeen) {
  Tokens().pinMode = 1;
  Tokens_({{"a", 1}});
  Tokens().tokens["a"].pin = "Changed1";
  Tokens().tokens["a"].retries = 10;
  Fake().pinTag["a"] = {0x02};  // a start that does not check sees the full counter
  Open();
  view.reset();
  Fake().pinTag["a"] = {0x00};
  Tokens().tokens["a"].retries = 8;
  Open();
  view.reset();
  EXPECT_EQ(Tokens().verifyCalls, 0);
  Tokens().tokens["a"].retries = 10;
  Open();
  EXPECT_EQ(Tokens().verifyCalls, 1);
  EXPECT_EQ(Tokens().tokens["a"].retries, 9u);
}

TEST_F(ViewTest, NoPinModeNoCheck) {
  Tokens_({{"a", 1}});
  Fake().pinTag["a"] = {0x00};
  Open();
  EXPECT_EQ(Tokens().verifyCalls, 0);
  EXPECT_TRUE(boxes.shown.empty());
}

TEST(SheetTest, SlotsAndPresenceMask) {
  CBXCSPSheet sheet(QStringLiteral("BXCSPSheet"));
  TestPage a(0), b(-1), c(-1);
  EXPECT_EQ(sheet.AddPageOnce(&a, -1), 0);
  EXPECT_EQ(sheet.AddPageOnce(&a, 6), 0);
  EXPECT_EQ(sheet.PresenceMask(), 0u);
  EXPECT_NE(sheet.AddPageOnce(&a, 0), 0);
  EXPECT_NE(sheet.AddPageOnce(&b, 4), 0);
  EXPECT_NE(sheet.AddPageOnce(&b, 4), 0);  // present already: not added twice
  EXPECT_NE(sheet.AddPageOnce(&c, 5), 0);
  EXPECT_EQ(sheet.GetPageCount(), 3);
  EXPECT_EQ(sheet.PresenceMask(), 0x31u);
  sheet.RemovePageOnce(&b, 7);
  sheet.RemovePageOnce(&b, 3);  // absent slot: nothing
  EXPECT_EQ(sheet.GetPageCount(), 3);
  sheet.RemovePageOnce(&b, 4);
  EXPECT_EQ(sheet.PresenceMask(), 0x21u);
  EXPECT_EQ(sheet.GetPage(1), &c);
  sheet.RemovePageAt(1);
  EXPECT_EQ(sheet.PresenceMask(), 0x01u);
  EXPECT_EQ(sheet.GetPageCount(), 1);
  sheet.RemovePageAt(5);  // no such index: nothing
  EXPECT_EQ(sheet.GetPageCount(), 1);
}

}  // namespace
