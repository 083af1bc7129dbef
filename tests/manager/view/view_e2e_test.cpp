// The view and its pages with the software token: the real middleware and
// reader modules, tokens made and inserted by tokenctl on a fake machine.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <fstream>

#include "bxcsp_sheet.h"
#include "change_label_dlg.h"
#include "change_pin_page.h"
#include "current_device.h"
#include "device_changes.h"
#include "device_info_page.h"
#include "device_table.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "kestrand_view.h"
#include "middleware_table.h"
#include "page_support.h"
#include "platform/clock.h"
#include "startup_values.h"

namespace {

// Runs tokenctl with an argument vector; true when it exits with 0.
bool Tokenctl(const std::vector<std::string>& args) {
  // Forks and runs tokenctl. A failed exec exits with 127, and a child killed by a signal fails
  // the WIFEXITED check, so both count as failure.
  std::vector<char*> argv;
  // A local copy, because execv needs writable `char*` pointers.
  std::string program = KS_TOKENCTL_PATH;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The modules stay bound for the whole run and are freed at its end, as
// Kestrand frees them at exit.
class UnloadAtEnd : public ::testing::Environment {
 public:
  void TearDown() override { UnloadMiddleware(); }
};
// Registered during static initialisation; gtest takes ownership and runs TearDown once, after the
// last test.
const auto* const g_unload = ::testing::AddGlobalTestEnvironment(new UnloadAtEnd);

// A folder of the whole run, removed at exit.
struct TempFolder {
  // `path` stays empty when mkdtemp fails. The destructor then removes nothing, and the error_code
  // overload keeps removal from throwing.
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ks-view-XXXXXX").string();
    if (mkdtemp(pattern.data())) path = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

class SoftTokenView : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock is installed before any code that reads the time runs.
    plat::SetClockForTesting(&clock);
    // Points the middleware at the settings file in this test's root; Settings writes that file on
    // the next line.
    setenv("KS_MIDDLEWARE_INI", (root.path() / "QuenGeneralCSP.ini").c_str(), 1);
    Settings("");
    // The static initialiser runs only in the first test's SetUp. Every later test reuses its
    // result and the bound modules, which stay loaded until UnloadAtEnd.
    static bool loaded = [this] {
      const auto ini =
          root.Write("kestrand.ini", std::string("[Module]\nRel=") + KS_MIDDLEWARE_PATH +
                                         "\nBXC=" + KS_READER_PATH + "\n");
      LoadMiddleware(ini.c_str());
      // `loaded` is true only when the binding check on the loaded modules succeeds.
      return CheckBinding(Mw()).ok();
    }();
    ASSERT_TRUE(loaded);
    ReadAppTitle();
    ReadStartupValues();
    pages::InstallKeyboardServices();
    SetMessageBoxes(&boxes);
    {
      std::lock_guard<std::recursive_mutex> lock(DeviceLock());
      // Resets the shared device record under its lock, so a selection or counter left by an
      // earlier test does not carry over.
      CurrentDevice() = CurrentDeviceRecord{};
    }
  }
  void TearDown() override {
    // The view is destroyed first; then each reader registered during the test has its change
    // callback removed.
    view.reset();
    // The reader module must not call back into a finished test.
    for (const auto& name : readers)
      Mw().BXSetDevChgFunc(name.c_str(), nullptr, nullptr, nullptr, 0);
    ReleaseDeviceBuffers();
    Devices().Clear();
    SetMessageBoxes(nullptr);
    // Puts back the runner that executes the real dialog, since RenameWithEachOutcome replaces it
    // with a scripted answer.
    CDeviceInfoPage::LabelDialogRunner() = [](CChangeLabelDlg& d) {
      return d.exec() == QDialog::Accepted;
    };
    unsetenv("KS_MIDDLEWARE_INI");
    plat::SetClockForTesting(nullptr);
  }
  void Settings(const std::string& extra) {
    // Every test runs with a PIN length of 6 to 16; `extra` adds more keys, such as pinmode.
    root.Write("QuenGeneralCSP.ini", "[Middleware]\npinminlen=6\npinmaxlen=16\n" + extra);
  }
  // A token made from a description, inserted into its own reader.
  void Insert(const std::string& reader, const std::string& description) {
    // Writes the JSON description, builds an image from it, creates the reader and inserts the
    // image. The reader is recorded so TearDown can remove its callback.
    const auto desc = root.Write(reader + ".json", description);
    const auto image = root.path() / (reader + ".img");
    ASSERT_TRUE(Tokenctl({"create", desc.string(), "--out", image.string()}));
    ASSERT_TRUE(Tokenctl({"add-reader", reader}));
    ASSERT_TRUE(Tokenctl({"insert", image.string(), "--reader", reader}));
    readers.push_back(reader);
  }
  // The demo token holds real key pairs: it is made once per run and copied.
  void InsertDemo(const std::string& reader) {
    // Built once per run in a static TempFolder that is removed at exit; the path stays empty if
    // tokenctl fails. Each test inserts a copy of it, so renames and spent attempts never reach
    // the next test.
    static const std::filesystem::path image = [] {
      static TempFolder folder;
      const auto p = folder.path / "demo.img";
      return Tokenctl({"create", KS_DEMO_TOKEN, "--out", p.string()}) ? p : std::filesystem::path();
    }();
    ASSERT_FALSE(image.empty());
    const auto copy = root.path() / (reader + ".img");
    std::filesystem::copy_file(image, copy);
    ASSERT_TRUE(Tokenctl({"add-reader", reader}));
    ASSERT_TRUE(Tokenctl({"insert", copy.string(), "--reader", reader}));
    readers.push_back(reader);
  }
  void Open() {
    ASSERT_EQ(SetUpDevices(), 0u);
    view = std::make_unique<CKestrandView>();
    ASSERT_TRUE(view->Create());
    view->OnInitialUpdate();
  }
  void Choose(const QString& name) {
    view->DeviceList()->setCurrentIndex(view->IndexOfReader(name));
    view->OnSelectDevice();
  }
  QString Info(int id) { return view->DeviceInfoPage()->Item<QLineEdit>(id)->text(); }
  QStringList Tabs() {
    QStringList t;
    for (int i = 0; i < view->Sheet()->count(); ++i) t << view->Sheet()->tabText(i);
    return t;
  }
  uint32_t Retries(const char* reader) {
    uint32_t n = 0;
    // Returns 0 if the query fails, since `n` starts at 0.
    Mw().HC_GetUserPinRetryNum(0, reader, &n);
    return n;
  }

  FakeRoot root;
  plat::ManualClock clock;
  RecordingMessageBoxes boxes;
  std::vector<std::string> readers;
  std::unique_ptr<CKestrandView> view;
};

// Per the test below, the label, the cid and devType 2 show as "Second", "KSCHIP-SECOND" and "2000
// series", and apps 4 gives only the info and PIN tabs.
const char* kSecond = R"({
  "hwSerial": "4b53201300000077", "cid": "KSCHIP-SECOND", "label": "Second",
  "apps": 4, "totalSize": 32768, "devType": 2,
  "userPin": {"value": "222222"}, "soPin": {"value": "SecondSOPin-01"}
})";

TEST_F(SoftTokenView, FactsAndChipIdentifierOfEachSelectedToken) {
  InsertDemo("Reader 1");
  Insert("Reader 2", kSecond);
  Open();
  ASSERT_EQ(view->DeviceList()->count(), 2);
  EXPECT_EQ(CurrentDeviceName(), "Reader 1");
  EXPECT_EQ(Tabs(), (QStringList{"Key Info", "Change PIN"}));
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_LABEL), "Demo token");
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_SERIAL), "KSCHIP-20130042");
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_TOTAL), "65536 bytes");
  EXPECT_FALSE(Info(CDeviceInfoPage::IDC_FREE).isEmpty());
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_TYPE), QString::fromUtf8(ProductName()) + " (1000 series)");

  Choose("Reader 2");
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_LABEL), "Second");
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_SERIAL), "KSCHIP-SECOND");
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_TYPE), QString::fromUtf8(ProductName()) + " (2000 series)");
  EXPECT_EQ(Tabs(), (QStringList{"Key Info", "Change PIN"}));
  EXPECT_TRUE(boxes.shown.empty());

  // Taken out while selected: the list shrinks to the other token.
  ASSERT_TRUE(Tokenctl({"remove", "--reader", "Reader 2"}));
  view->RefreshDevices();
  EXPECT_EQ(view->DeviceList()->count(), 1);
  EXPECT_EQ(CurrentDeviceName(), "Reader 1");
}

TEST_F(SoftTokenView, RenameWithEachOutcome) {
  InsertDemo("Reader 1");
  Open();
  CDeviceInfoPage* page = view->DeviceInfoPage();
  // Installs a runner that fills the dialog's PIN and label fields, presses OK, and reports
  // whether the dialog accepted.
  auto answer = [](std::string pin, std::string label) {
    CDeviceInfoPage::LabelDialogRunner() = [=](CChangeLabelDlg& dlg) {
      dlg.PinEdit()->setText(QString::fromStdString(pin));
      dlg.LabelEdit()->setText(QString::fromStdString(label));
      dlg.OnOK();
      return dlg.result() == QDialog::Accepted;
    };
  };
  // A wrong PIN leaves the label unchanged and spends an attempt (5 left). The correct PIN
  // afterwards renames the token and brings the counter back to 6.
  answer("654321", "Renamed");
  page->OnChangeLabel();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text,
            "The user PIN was not accepted.\nYou have 5 attempt(s) left before the PIN is locked.");
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_LABEL), "Demo token");

  answer("123456", "Renamed");
  page->OnChangeLabel();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].text, std::string("Renaming ") + ProductName() + " was successful.");
  EXPECT_EQ(boxes.shown[1].icon, MbIcon::None);
  EXPECT_EQ(Info(CDeviceInfoPage::IDC_LABEL), "Renamed");
  EXPECT_EQ(Retries("Reader 1"), 6u);
}

TEST_F(SoftTokenView, ChangePinWritesTheTag) {
  InsertDemo("Reader 1");
  Open();
  // As on WM_DEVICES_CHANGED: the missing tag file is made, the holder reminded.
  Devices().Record("Reader 1", 1);
  CheckPinTag("Reader 1");
  // Cleared so only the boxes from the two PIN changes are counted.
  boxes.shown.clear();
  view->ShowPinPage("Reader 1");
  CChangePINPage* page = view->PinPage();
  // A wrong current PIN spends an attempt (5 left) and empties the old-PIN field, so it is typed
  // again before the second try.
  page->OldPin()->setText("000000");
  page->NewPin()->setText("Kx93-pq7Z");
  page->ConfirmPin()->setText("Kx93-pq7Z");
  ASSERT_TRUE(page->ChangeButton()->isEnabled());
  page->OnChangePin();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text,
            "The current user PIN is wrong.\nYou have 5 attempt(s) left before the PIN is locked.");
  EXPECT_TRUE(page->OldPin()->text().isEmpty());
  EXPECT_EQ(CurrentDevice().userPinRetries, 5);

  page->OldPin()->setText("123456");
  page->OnChangePin();
  ASSERT_EQ(boxes.shown.size(), 2u);
  EXPECT_EQ(boxes.shown[1].text, "Your user PIN has been changed.");
  // `length` goes in as the buffer size and comes back holding the number of bytes read; byte 0 is
  // the tag, which a successful change sets to 0x01.
  uint8_t tag[255] = {};
  uint32_t length = sizeof tag;
  uint8_t left = 0;
  ASSERT_EQ(Mw().HC_ReadFile(0, "Reader 1", 0, 0, nullptr, tag, &length, &left), VR_OK);
  EXPECT_EQ(tag[0], 0x01);
  EXPECT_EQ(Mw().HC_VerifyUserPin(0, "Reader 1", "Kx93-pq7Z", &left), VR_OK);
  EXPECT_EQ(CurrentDevice().userPinRetries, 6);
}

TEST_F(SoftTokenView, PinModeNeverSpendsAnAttemptOnAChangedPin) {
  // The description's pinTag "01" marks the PIN as changed. Three refreshes show the message, yet
  // the counter stays at 6, so no attempt was spent.
  Settings("pinmode=1\ndefaultuserpin=123456\n");
  Insert("Reader 1", R"({
    "hwSerial": "4b53201300000088", "label": "Changed", "apps": 1, "pinTag": "01",
    "userPin": {"value": "Kx93-pq7Z"}, "soPin": {"value": "ChangedSOPin-01"}
  })");
  Open();
  for (int i = 0; i < 3; ++i) view->RefreshDevices();
  ASSERT_FALSE(boxes.shown.empty());
  EXPECT_EQ(boxes.shown[0].text, LngText("KestrandView", "KESTRAND_VERIFYPIN_ERR"));
  EXPECT_EQ(Retries("Reader 1"), 6u);
}

}  // namespace
