/*
 * Tests token insertion and removal handling against the fake middleware, with RecordingSink in
 * place of the frame to record posted messages, the tray icon and PIN-page activations. The
 * fixture installs fake startup values, clock, message boxes and sink, and clears the global
 * device table and current device, because all of them outlive a single test. The tests cover
 * reader setup and late readers, notice modes, bank sites, PIN-tag reminders shown one at a time,
 * token display names and PIN-attempt notices.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <memory>

#include "current_device.h"
#include "device_changes.h"
#include "device_table.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "messages.h"
#include "pin_check_record.h"
#include "platform/clock.h"
#include "startup_values.h"

namespace {

// One message posted to the sink, with the reader name it carried.
struct Posted {
  int message;
  uintptr_t wParam;
  std::string name;
};

class RecordingSink : public IDeviceSink {
 public:
  void Post(int message, uintptr_t wParam, const std::string& name) override {
    posted.push_back({message, wParam, name});
  }
  // The comma expression sets the icon and counts the add in one statement; iconAdds keeps growing
  // even after a removal.
  void AddDeviceIcon() override { icon = true, ++iconAdds; }
  void RemoveDeviceIcon() override { icon = false; }
  void ActivateForPinPage(const std::string& reader) override {
    ++activations;
    pinPages.push_back(reader);
  }
  size_t Count(int message, uintptr_t wParam) const {
    size_t n = 0;
    // A true comparison adds 1, so n counts the posts that match both message and wParam.
    for (const auto& p : posted) n += p.message == message && p.wParam == wParam;
    return n;
  }
  std::vector<Posted> posted;
  bool icon = false;
  int iconAdds = 0;
  int activations = 0;
  std::vector<std::string> pinPages;
};

class DeviceChanges : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeMiddleware();
    // The first value is what later appears as the caption of error boxes.
    SetStartupValuesForTesting("Kestrand", "USB Key", "Notice");
    plat::SetClockForTesting(&clock);
    SetMessageBoxes(&boxes);
    SetDeviceSink(&sink);
    // The device table is global, so entries from the previous test would otherwise still count as
    // present.
    Devices().Clear();
    SetCurrentDeviceName("");
  }
  void TearDown() override {
    // Releases the buffers SetUpDevices allocates, such as the certificate-information buffer.
    ReleaseDeviceBuffers();
    SetDeviceSink(nullptr);
    SetMessageBoxes(nullptr);
    plat::SetClockForTesting(nullptr);
  }
  uint32_t Insert(const std::string& name) {
    // The callbacks take a non-const char*, the shape the reader library registers them with.
    return OnTokenInserted(const_cast<char*>(name.c_str()));
  }
  uint32_t Remove(const std::string& name) {
    return OnTokenRemoved(const_cast<char*>(name.c_str()));
  }
  // A token the device handling accepted, without the insertion's messages.
  static void Present(const std::string& name) { Devices().Record(name.c_str(), 1); }
  // What the frame does with each WM_DEVICES_CHANGED posted so far.
  void DeliverDeviceChanges() {
    // Names are copied and posted is cleared before any check runs, so the loop never walks a
    // vector the checks may add to.
    std::vector<std::string> names;
    for (const Posted& p : sink.posted)
      if (p.message == WM_DEVICES_CHANGED) names.push_back(p.name);
    sink.posted.clear();
    for (const std::string& n : names) CheckPinTag(n.c_str());
  }

  FakeRoot root;
  plat::ManualClock clock;
  RecordingMessageBoxes boxes;
  RecordingSink sink;
};

TEST_F(DeviceChanges, SetUpHandlesPresentTokensAsInsertionsAndRegistersEveryReader) {
  SetFakeReaders({{"Reader 0", false}, {"Reader 1", true}});
  // Only Reader 1 holds a token, with two containers.
  Fake().containers["Reader 1"] = 2;
  EXPECT_EQ(SetUpDevices(), 0u);
  ASSERT_EQ(Fake().registered.size(), 2u);
  EXPECT_EQ(Fake().registered[0].first, "Reader 0");
  // The context handed to the library is the reader name itself.
  EXPECT_STREQ(static_cast<const char*>(Fake().registered[1].second), "Reader 1");
  EXPECT_TRUE(sink.icon);
  EXPECT_EQ(Devices().PresentFlag("Reader 1"), 1u);
  // The reader that holds a token becomes current, and is the one reported inserted.
  EXPECT_EQ(CurrentDeviceName(), "Reader 1");
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_INSERTED), 1u);
  EXPECT_EQ(sink.Count(WM_DEVICES_CHANGED, 0), 1u);
  EXPECT_EQ(Fake().Count("CSPUnAllIECert"), 1u);
  EXPECT_EQ(Fake().Count("CSPLoadCertToIE"), 1u);
  EXPECT_GT(CertInfoBufferSize(), 0u);
  // A token already present has settled: only the wait before the device
  // change is made, from the clock.
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{200}));
}

TEST_F(DeviceChanges, ATokenPutInAfterSetUpWaitsToSettleFirst) {
  SetFakeReaders({{"Reader 0", false}});
  EXPECT_EQ(SetUpDevices(), 0u);
  EXPECT_TRUE(clock.Sleeps().empty());
  SetFakeReaders({{"Reader 0", true}});
  EXPECT_EQ(OnTokenInserted(const_cast<char*>("Reader 0")), 0u);
  EXPECT_EQ(Devices().PresentFlag("Reader 0"), 1u);
  // The settle wait, then the wait before the device change.
  EXPECT_EQ(clock.Sleeps(), (std::vector<int64_t>{200, 200}));
}

TEST_F(DeviceChanges, AReaderThatAppearsLaterIsRegisteredAndItsTokenInserted) {
  SetFakeReaders({{"Reader 0", false}});
  EXPECT_EQ(SetUpDevices(), 0u);
  // SetUpDevices leaves a readers-added callback with the fake, which the test calls to stand in
  // for the library.
  ASSERT_NE(Fake().readersAdded, nullptr);
  ASSERT_EQ(Fake().registered.size(), 1u);

  SetFakeReaders({{"Reader 0", false}, {"Plugged In", true}});
  Fake().containers["Plugged In"] = 1;
  EXPECT_EQ(Fake().readersAdded(nullptr), 0u);
  ASSERT_EQ(Fake().registered.size(), 2u);
  EXPECT_STREQ(static_cast<const char*>(Fake().registered[1].second), "Plugged In");
  EXPECT_EQ(Devices().PresentFlag("Plugged In"), 1u);
  EXPECT_TRUE(sink.icon);
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_INSERTED), 1u);
  // The browser watch and the middleware's clean-up see the newcomer.
  const std::string list = ReaderListCopy();
  // The list holds NUL-terminated names, so searching for the name plus '\0' matches only the
  // whole name.
  EXPECT_NE(list.find(std::string("Plugged In") + '\0'), std::string::npos);

  // Its removal goes through the registered callback as any other reader's.
  Fake().states["Plugged In"] = 0x10;
  EXPECT_EQ(OnTokenRemoved(Fake().registered[1].second), 0u);
  EXPECT_EQ(Devices().PresentFlag("Plugged In"), 0u);
  EXPECT_FALSE(sink.icon);
  // A second notification registers nothing twice.
  EXPECT_EQ(Fake().readersAdded(nullptr), 0u);
  EXPECT_EQ(Fake().registered.size(), 2u);
}

// With no state for Reader 1 the query fails: setup returns nonzero after registering only Reader
// 0, and the certificate buffer is released again.
TEST_F(DeviceChanges, AFailedStateQueryStopsSetUpAndDropsTheCertificateBuffer) {
  SetFakeReaders({{"Reader 0", false}, {"Reader 1", false}});
  Fake().states.erase("Reader 1");
  EXPECT_NE(SetUpDevices(), 0u);
  EXPECT_EQ(Fake().registered.size(), 1u);
  EXPECT_EQ(CertInfoBufferSize(), 0u);
}

TEST_F(DeviceChanges, AProductCodeRejectedTokenProducesNothingNorDoesItsRemoval) {
  // The product-code check is active, and only "Good" matches it.
  Fake().pcodeActive = 1;
  Fake().pcodeMatches = {"Good"};
  Insert("Other");
  EXPECT_FALSE(sink.icon);
  EXPECT_TRUE(sink.posted.empty());
  EXPECT_EQ(Devices().PresentFlag("Other"), 0u);
  Remove("Other");
  EXPECT_TRUE(sink.posted.empty());
  EXPECT_EQ(Fake().Count("CSPRefreshIECert"), 0u);
  Insert("Good");
  EXPECT_TRUE(sink.icon);
}

TEST_F(DeviceChanges, TheIconStaysUntilTheLastTokenGoes) {
  Insert("Reader A");
  Insert("Reader B");
  Remove("Reader A");
  EXPECT_TRUE(sink.icon);
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_REMOVED), 1u);
  Remove("Reader B");
  EXPECT_FALSE(sink.icon);
  // Each removal refreshes the certificates and clears the cached PIN and CSP, so two removals
  // give two calls each.
  EXPECT_EQ(Fake().Count("CSPRefreshIECert"), 2u);
  EXPECT_EQ(Fake().Count("MVRefreshCachedPin"), 2u);
  EXPECT_EQ(Fake().Count("MVClearCachedCSP"), 2u);
  // A second removal of a name no longer present does nothing.
  const size_t before = sink.posted.size();
  Remove("Reader B");
  EXPECT_EQ(sink.posted.size(), before);
}

TEST_F(DeviceChanges, LongReaderNamesAreFoundOnRemoval) {
  // The 41-character name checks that removal looks up the full name as stored on insertion.
  const std::string name = "Kestrand Virtual Token Reader Number 00001";
  Insert(name);
  Remove(name);
  EXPECT_FALSE(sink.icon);
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_REMOVED), 1u);
}

TEST_F(DeviceChanges, NamesLongerThan255AreIgnoredByTheProcessing) {
  const std::string name(256, 'r');
  // 256 characters are rejected with -1 and 255 are still processed, so 255 is the longest
  // accepted name.
  EXPECT_EQ(ProcessInsertion(name.c_str()), -1);
  EXPECT_EQ(ProcessRemoval(name.c_str()), -1);
  EXPECT_EQ(ProcessInsertion(name.substr(0, 255).c_str()), 0);
}

struct NoticeCase {
  uint32_t msnType;
  size_t inserted, certificate, removed;
};

class NoticeModes : public DeviceChanges, public ::testing::WithParamInterface<NoticeCase> {};

TEST_P(NoticeModes, TheNoticeModeChoosesTheNotices) {
  Fake().msnType = GetParam().msnType;
  Insert("R");
  Remove("R");
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_INSERTED), GetParam().inserted);
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_CERTIFICATE), GetParam().certificate);
  EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_REMOVED), GetParam().removed);
}

// Mode 0 and mode 3 post no notices, mode 1 posts all three, and mode 2 posts all but the
// insertion notice.
INSTANTIATE_TEST_SUITE_P(Table, NoticeModes,
                         ::testing::Values(NoticeCase{0, 0, 0, 0}, NoticeCase{1, 1, 1, 1},
                                           NoticeCase{2, 0, 1, 1}, NoticeCase{3, 0, 0, 0}));

TEST_F(DeviceChanges, BankSitesAndCertificateRequestFollowURLSetAndTheContainers) {
  // SetEvent=1 turns on bank sites and REQUEST=1 turns on the certificate request site.
  root.Write("home/config/URLSet.ini", "[Setting]\nSetEvent=1\n[REQUEST_CERT]\nREQUEST=1\n");
  Fake().containers["Keys"] = 2;
  Fake().containers["Empty"] = 0;
  Insert("Keys");
  // A token with containers opens the bank sites (wParam 1); an empty one opens the request site
  // instead.
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 1), 1u);
  EXPECT_EQ(sink.Count(WM_CERT_REQUEST_SITE, 1), 0u);
  Insert("Empty");
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 1), 1u);
  EXPECT_EQ(sink.Count(WM_CERT_REQUEST_SITE, 1), 1u);
  Insert("Unknown");  // a failed container query counts as not empty
  // "Unknown" has no container entry, so its query fails and it is treated as having containers.
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 1), 2u);
  Remove("Keys");
  Remove("Unknown");
  // Keys and Unknown both opened the sites; they close (wParam 2) once, when the second of them
  // goes.
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 2), 1u);
}

struct PinTagCase {
  const char* what;
  bool fileExists;
  uint8_t firstByte;
  size_t tips;
  bool systemModal;
  size_t creates;
};

class PinTag : public DeviceChanges, public ::testing::WithParamInterface<PinTagCase> {};

TEST_P(PinTag, RemindsTheHolderOfANeverChangedPin) {
  const PinTagCase c = GetParam();
  // App flags of exactly 1 enable the PIN-tag check; texts map "section/key" to the reminder's
  // text and caption.
  Fake().hwApp["R"] = 1;
  Fake().texts["MainFrm/IDS_CHANGEPIN_TIPS"] = "Change your PIN";
  Fake().texts["MainFrm/IDS_MSGBOX_TITLE"] = "Security Tip";
  if (c.fileExists) Fake().pinTag["R"] = {c.firstByte, 0, 0};
  Present("R");
  CheckPinTag("R");
  EXPECT_EQ(Fake().Count("HC_CreateFile"), c.creates) << c.what;
  ASSERT_EQ(boxes.shown.size(), c.tips) << c.what;
  EXPECT_EQ(static_cast<size_t>(sink.activations), c.tips) << c.what;
  if (c.tips) {
    EXPECT_EQ(boxes.shown[0].text, "Change your PIN");
    EXPECT_EQ(boxes.shown[0].caption, "Security Tip");
    EXPECT_EQ(boxes.shown[0].icon, MbIcon::Information);
    EXPECT_EQ(boxes.shown[0].systemModal, c.systemModal) << c.what;
  }
  if (!c.fileExists) {
    EXPECT_TRUE(Fake().pinTag.count("R"));
  }
}

// 0x01 or '1' means changed and gives no tip; 0x00 or '0' gives an ordinary tip; 0x02 gives a
// system-modal one. A missing file is created once and the tip is system-modal.
INSTANTIATE_TEST_SUITE_P(Table, PinTag,
                         ::testing::Values(PinTagCase{"0x01 changed", true, 0x01, 0, false, 0},
                                           PinTagCase{"'1' changed", true, '1', 0, false, 0},
                                           PinTagCase{"0x00 ordinary tip", true, 0x00, 1, false, 0},
                                           PinTagCase{"'0' ordinary tip", true, '0', 1, false, 0},
                                           PinTagCase{"0x02 system-modal", true, 0x02, 1, true, 0},
                                           PinTagCase{"missing file created", false, 0, 1, true,
                                                      1}));

// A device change handled inside a reminder's own event loop must not put a
// second box over the first: one reminder at a time, the next after it.
TEST_F(DeviceChanges, PinRemindersComeOneAtATime) {
  // depth counts Show calls nested inside one another; maxDepth 1 proves no reminder appeared over
  // another.
  class NestingBoxes : public IMessageBoxes {
   public:
    MbAnswer Show(const MessageBoxRequest& r) override {
      ++depth;
      maxDepth = std::max(maxDepth, depth);
      shown.push_back(r.text);
      // While the first box is up, two more tokens report in (one twice).
      if (shown.size() == 1) {
        CheckPinTag("R2");
        CheckPinTag("R3");
        CheckPinTag("R2");
      }
      --depth;
      return MbAnswer::Ok;
    }
    int depth = 0, maxDepth = 0;
    std::vector<std::string> shown;
  } nesting;
  SetMessageBoxes(&nesting);
  for (const char* r : {"R1", "R2", "R3"}) {
    Fake().hwApp[r] = 1;
    Fake().pinTag[r] = {0x00};
    Fake().serials[r] = std::string("S-") + r;
    Insert(r);
  }
  // R3's tag is changed after its insertion, just before the checks run.
  Fake().pinTag["R3"] = {0x02};  // its reminder is system-modal: it too waits its turn
  CheckPinTag("R1");
  SetMessageBoxes(&boxes);
  EXPECT_EQ(nesting.maxDepth, 1);
  // R2 was checked twice while the first box was up, yet three boxes in all show, so a repeated
  // check for a waiting reader adds nothing.
  EXPECT_EQ(nesting.shown.size(), 3u);
  EXPECT_EQ(sink.activations, 3);
  // Once they are answered, a new insertion's check shows its reminder at once.
  Remove("R1");
  // With every reminder answered, the queue is empty and this check shows its box at once.
  Insert("R1");
  CheckPinTag("R1");
  EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_F(DeviceChanges, PinTagFileThatCannotBeCreatedGivesAnErrorBox) {
  Fake().hwApp["R"] = 1;
  // R has no tag file, so creation is attempted and fails; the error box carries the first startup
  // value as caption, and no PIN page opens.
  Fake().createFileRc = VR_CARD_ERROR;
  Fake().texts["MainFrm/IDS_PINTAG_EFFILE"] = "No tag file";
  Present("R");
  CheckPinTag("R");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "No tag file");
  EXPECT_EQ(boxes.shown[0].caption, "Kestrand");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Error);
  EXPECT_EQ(sink.activations, 0);
}

TEST_F(DeviceChanges, PinTagReadFailureOtherThanMissingFileShowsTheTipSystemModal) {
  Fake().hwApp["R"] = 1;
  Fake().readFileRc["R"] = VR_CARD_ERROR;
  Present("R");
  CheckPinTag("R");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_TRUE(boxes.shown[0].systemModal);
}

class AppFlags : public DeviceChanges, public ::testing::WithParamInterface<int64_t> {};

TEST_P(AppFlags, FlagsOtherThanExactlyOneSkipTheCheck) {
  const int64_t flags = GetParam();
  // -1 leaves R with no app-flags entry; every listed value, including 0 and the top-bit
  // 0x80000000, skips the tag read.
  if (flags >= 0) Fake().hwApp["R"] = static_cast<uint32_t>(flags);
  Present("R");
  CheckPinTag("R");
  EXPECT_EQ(Fake().Count("HC_ReadFile"), 0u);
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_EQ(CurrentAppFlags(), flags >= 0 ? static_cast<uint32_t>(flags) : 0x40000000u);
}

INSTANTIATE_TEST_SUITE_P(Table, AppFlags, ::testing::Values(0, 4, 5, 0x80000000LL, -1));

// Each reminder belongs to one token, by its key serial.
class PinReminders : public DeviceChanges {
 protected:
  void SetUp() override {
    DeviceChanges::SetUp();
    for (const char* r : {"Reader A", "Reader B"}) {
      Fake().hwApp[r] = 1;
      Fake().pinTag[r] = {0x00};
      // r[7] is the letter after "Reader ", giving the serials "KS-A" and "KS-B".
      Fake().serials[r] = std::string("KS-") + r[7];
    }
    Fake().pinTag.erase("Reader A");  // a token never seen: its tag file is made
  }
};

TEST_F(PinReminders, TwoTokensPutInTogetherAreEachRemindedOnce) {
  Insert("Reader A");
  Insert("Reader B");  // now the selected one
  DeliverDeviceChanges();
  EXPECT_TRUE(Fake().pinTag.count("Reader A")) << "its tag file was never made";
  // Reader B is current, yet each token gets one reminder and one PIN page, in insertion order.
  EXPECT_EQ(sink.pinPages, (std::vector<std::string>{"Reader A", "Reader B"}));
  EXPECT_EQ(boxes.shown.size(), 2u);

  // Taking one out reminds no one again, nor does any later change.
  Remove("Reader A");
  DeliverDeviceChanges();
  CheckPinTag("Reader B");
  CheckPinTag("Reader A");
  EXPECT_EQ(boxes.shown.size(), 2u);
  // Put in again, it is reminded again.
  Insert("Reader A");
  DeliverDeviceChanges();
  EXPECT_EQ(boxes.shown.size(), 3u);
  EXPECT_EQ(sink.pinPages.back(), "Reader A");
}

TEST_F(PinReminders, AReminderGoesWithItsTokenAndOpensNoOtherTokensPage) {
  // While the box is up its token is taken out, or replaced in its reader by
  // another token; the box is told it is no longer wanted, and no page opens.
  struct Case {
    const char* what;
    bool replaced;
  };
  // Each case puts Reader B in, lets the box take it out (and, when replaced, insert a token with
  // another serial) and takes it out afterwards, so the next case starts alike.
  for (const Case c : {Case{"taken out", false}, Case{"replaced", true}}) {
    SCOPED_TRACE(c.what);
    // A local class cannot use the enclosing function's locals, so replaced is a member set from
    // the case.
    class RemovingBoxes : public IMessageBoxes {
     public:
      MbAnswer Show(const MessageBoxRequest& r) override {
        // stillWanted is true while its token is in; it turns false once the token goes or a token
        // with another serial takes its reader.
        wantedBefore = r.stillWanted && r.stillWanted();
        OnTokenRemoved(const_cast<char*>("Reader B"));
        if (replaced) {
          Fake().serials["Reader B"] = "KS-OTHER";
          OnTokenInserted(const_cast<char*>("Reader B"));
        }
        wantedAfter = r.stillWanted && r.stillWanted();
        return MbAnswer::Ok;
      }
      bool replaced = false, wantedBefore = false, wantedAfter = true;
    } removing;
    removing.replaced = c.replaced;
    Fake().serials["Reader B"] = "KS-B";
    Insert("Reader B");
    sink.posted.clear();
    SetMessageBoxes(&removing);
    CheckPinTag("Reader B");
    SetMessageBoxes(&boxes);
    EXPECT_TRUE(removing.wantedBefore);
    EXPECT_FALSE(removing.wantedAfter);
    EXPECT_TRUE(sink.pinPages.empty());
    Remove("Reader B");
    sink.posted.clear();
  }
  // A reminder that waited while its token went is dropped.
  Insert("Reader A");
  Insert("Reader B");
  class NestedRemoval : public IMessageBoxes {
   public:
    MbAnswer Show(const MessageBoxRequest& r) override {
      shown.push_back(r.text);
      if (shown.size() == 1) {
        // Reader B's check queues behind the reminder on screen; its token then goes, so the
        // queued reminder is dropped without showing.
        CheckPinTag("Reader B");                        // waits its turn...
        OnTokenRemoved(const_cast<char*>("Reader B"));  // ...and its token goes meanwhile
      }
      return MbAnswer::Ok;
    }
    std::vector<std::string> shown;
  } nested;
  SetMessageBoxes(&nested);
  CheckPinTag("Reader A");
  SetMessageBoxes(&boxes);
  EXPECT_EQ(nested.shown.size(), 1u);
  EXPECT_EQ(sink.pinPages, (std::vector<std::string>{"Reader A"}));
}

TEST_F(PinReminders, ATokenThatRefusedTheDefaultPinIsNotToldItStillHasIt) {
  // The refusal is kept by serial, so Reader B, with serial "KS-B", gets no reminder and no PIN
  // page.
  pin_check::MarkDefaultRefused("KS-B");
  Insert("Reader B");
  DeliverDeviceChanges();
  EXPECT_TRUE(boxes.shown.empty());
  EXPECT_TRUE(sink.pinPages.empty());
}

TEST_F(PinReminders, OtherBoxesWaitForTheReminderOnScreen) {
  std::vector<std::string> order;
  // A local class cannot capture order, so it reaches it through a pointer set below.
  class OrderedBoxes : public IMessageBoxes {
   public:
    MbAnswer Show(const MessageBoxRequest& r) override {
      order->push_back(r.text);
      if (order->size() == 1) {
        // Requested while the reminder is on screen, the hint is held until that box has been
        // answered.
        ShowBetweenReminders([] {
          MessageBoxRequest hint;
          hint.text = "hint";
          MessageBoxes().Show(hint);
        });
      }
      return MbAnswer::Ok;
    }
    std::vector<std::string>* order = nullptr;
  } ordered;
  ordered.order = &order;
  Fake().texts["MainFrm/IDS_CHANGEPIN_TIPS"] = "reminder";
  SetMessageBoxes(&ordered);
  Insert("Reader B");
  DeliverDeviceChanges();
  // Nothing on screen: the box shows at once.
  ShowBetweenReminders([] {
    MessageBoxRequest hint;
    hint.text = "alone";
    MessageBoxes().Show(hint);
  });
  SetMessageBoxes(&boxes);
  EXPECT_EQ(order, (std::vector<std::string>{"reminder", "hint", "alone"}));
}

TEST_F(DeviceChanges, NoticesNameTheTokenEvenAfterItWent) {
  Fake().labels["Reader 1"] = "Alice's key";
  Fake().labels["Reader 2"] = "Kestrand";
  Fake().labels["Reader 3"] = "Kestrand";
  Fake().texts["MainFrm/IDS_TOKEN_NAMED"] = "USB key: ";
  Insert("Reader 1");
  // The label is the display name while it is unique among the tokens present.
  EXPECT_EQ(TokenDisplayName("Reader 1"), "Alice's key");
  Remove("Reader 1");
  // The notice line still uses the label after removal, prefixed by IDS_TOKEN_NAMED's text.
  EXPECT_EQ(TokenNoticeLine("Reader 1"), "USB key: Alice's key");
  // Tokens labelled alike are told apart by their readers while both are in.
  Insert("Reader 2");
  EXPECT_EQ(TokenDisplayName("Reader 2"), "Kestrand");
  Insert("Reader 3");
  // While two tokens present share a label, each gets its reader in parentheses; once one goes,
  // the plain label returns.
  EXPECT_EQ(TokenDisplayName("Reader 2"), "Kestrand (Reader 2)");
  EXPECT_EQ(TokenDisplayName("Reader 3"), "Kestrand (Reader 3)");
  Remove("Reader 3");
  EXPECT_EQ(TokenDisplayName("Reader 2"), "Kestrand");
  Fake().labels["Reader 1"] = "";
  Insert("Reader 1");
  // An empty label falls back to the reader name, as does a name never inserted.
  EXPECT_EQ(TokenDisplayName("Reader 1"), "Reader 1");
  EXPECT_EQ(TokenDisplayName("Never seen"), "Never seen");
}

// The reader library tells of a token written anew; a user-PIN counter that
// went down (a wrong PIN in any program) brings a notice, nothing else does.
TEST_F(DeviceChanges, AWrongPinAnywhereBringsANoticeWithTheAttemptsLeft) {
  SetFakeReaders({{"Reader A", true}, {"Reader B", false}});
  ASSERT_EQ(SetUpDevices(), 0u);
  ASSERT_TRUE(Fake().contentWatch.count("Reader A"));
  ASSERT_TRUE(Fake().contentWatch.count("Reader B"));
  // The callback and its context are copied out of the map; the context is the reader name itself.
  const auto [changed, context] = Fake().contentWatch["Reader A"];
  EXPECT_STREQ(static_cast<const char*>(context), "Reader A");
  EXPECT_EQ(TokenInReader("Reader A").userPinRetries, 6);
  sink.posted.clear();
  const struct {
    uint32_t counter;
    bool notice;
  } steps[] = {{6, false}, {5, true}, {5, false}, {6, false}, {1, true}, {0, true}};
  for (const auto& step : steps) {
    Fake().userPinRetries["Reader A"] = step.counter;
    changed(context);
    EXPECT_EQ(sink.Count(WM_SHOW_NOTICE, NOTICE_PIN_ATTEMPTS), step.notice ? 1u : 0u)
        << step.counter;
    EXPECT_EQ(TokenInReader("Reader A").userPinRetries, static_cast<int32_t>(step.counter));
    sink.posted.clear();
  }
  // A token that has gone tells nothing.
  Remove("Reader A");
  sink.posted.clear();
  Fake().userPinRetries["Reader A"] = 0;
  // The token has gone, so the same callback posts nothing even though the counter fell.
  changed(context);
  EXPECT_TRUE(sink.posted.empty());
}

// The sites are every token's: they close with the last token that opened
// them.
TEST_F(DeviceChanges, BankSitesStayWhileATokenThatOpenedThemIsIn) {
  root.Write("home/config/URLSet.ini", "[Setting]\nSetEvent=1\n");
  Fake().containers["Reader A"] = 1;
  Fake().containers["Reader B"] = 1;
  Fake().containers["Empty"] = 0;
  Insert("Reader A");
  Insert("Reader B");
  Insert("Empty");
  Remove("Reader A");
  // Reader B, which also opened the sites, is still in, so they stay open.
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 2), 0u);
  Remove("Reader B");
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 2), 1u);
  // With no token left that opened them, a removal closes them as the
  // design's removal does.
  Remove("Empty");
  // Empty never opened them, yet with no opener left its removal posts a close again.
  EXPECT_EQ(sink.Count(WM_BANK_SITES, 2), 2u);
}

}  // namespace
