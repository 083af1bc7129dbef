// The web settings page: what it loads from [Setting] and how a save
// rewrites that section.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <fstream>
#include <iterator>

#include "accessible_names.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "language_texts.h"
#include "web_set_page.h"

namespace {

// Each test gets a fresh FakeRoot folder with URLSet.ini inside it, the fake middleware installed,
// and every message box captured in `boxes`, so a test can check the text and icon of each box a
// page action raises.
class WebSetPage : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallFakeMiddleware();
    // The recorder is set before any page exists so that boxes raised by OnAdd, OnDelete and
    // OnSave land in it; TearDown clears the pointer so a later test never writes into this
    // fixture's recorder after it is destroyed.
    SetMessageBoxes(&boxes);
  }
  void TearDown() override { SetMessageBoxes(nullptr); }

  // Binary mode keeps the "\r\n" endings exactly as written, and the temporary stream is flushed
  // and closed at the end of the statement, before the page opens the file.
  void Ini(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  // Reads the file back byte for byte, so the save checks also compare line endings and key order.
  std::string IniText() const {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  // Calls OnSetActive as the sheet would when showing the page; every test reads the list and the
  // checkbox only after this call.
  std::unique_ptr<CWebSetPage> Open(const std::filesystem::path& path) {
    auto page = std::make_unique<CWebSetPage>(path.string());
    page->OnSetActive();
    return page;
  }
  // Gives the entries in display order, so the comparisons also check the sorting.
  static std::vector<std::string> Rows(const CWebSetPage& page) {
    std::vector<std::string> out;
    for (int i = 0; i < page.List()->count(); ++i)
      out.push_back(page.List()->item(i)->text().toStdString());
    return out;
  }
  // Types the address into the edit field and then presses Add, as a user would.
  void Add(CWebSetPage& page, const char* address) {
    page.AddressEdit()->setText(QString::fromUtf8(address));
    page.OnAdd();
  }

  FakeRoot root;
  std::filesystem::path file = root.path() / "URLSet.ini";
  RecordingMessageBoxes boxes;
};

// TotalNum=3 limits loading to URL0 through URL2: the empty URL1 is skipped and URL3 is ignored
// even though it is present, which leaves two rows. SetEvent=1 checks the box and turns the page
// state on.
TEST_F(WebSetPage, LoadsTheCountedNonEmptyEntriesSorted) {
  Ini("[Setting]\r\nSetEvent=1\r\nTotalNum=3\r\nURL0=https://zeta.example/\r\nURL1=\r\n"
      "URL2=https://Alpha.example/\r\nURL3=https://beyond.example/\r\n");
  auto page = Open(file);
  EXPECT_EQ(Rows(*page),
            (std::vector<std::string>{"https://Alpha.example/", "https://zeta.example/"}));
  EXPECT_TRUE(page->OpenOnInsert()->isChecked());
  EXPECT_TRUE(page->PageState());
}

TEST_F(WebSetPage, MissingFileIsAnEmptyListSwitchedOff) {
  auto page = Open(file);
  EXPECT_TRUE(Rows(*page).empty());
  EXPECT_FALSE(page->OpenOnInsert()->isChecked());
}

// After the save, [Other] is unchanged. In [Setting], SetEvent follows the checkbox (0 becomes 1),
// TotalNum is 3, URL0 to URL2 are renumbered in list order, and both the stale URL5 and Extra are
// gone.
TEST_F(WebSetPage, SaveRewritesTheSectionFromScratch) {
  Ini("[Other]\r\nkeep=1\r\n[Setting]\r\nSetEvent=0\r\nTotalNum=1\r\nURL0=https://b.example/\r\n"
      "URL5=https://stale.example/\r\nExtra=x\r\n");
  auto page = Open(file);
  Add(*page, "https://c.example/");
  Add(*page, "https://a.example/");
  EXPECT_EQ(Rows(*page), (std::vector<std::string>{"https://a.example/", "https://b.example/",
                                                   "https://c.example/"}));
  page->OpenOnInsert()->click();  // toggles the page state on
  page->OnSave();
  EXPECT_EQ(
      IniText(),
      "[Other]\r\nkeep=1\r\n[Setting]\r\nSetEvent=1\r\nTotalNum=3\r\nURL0=https://a.example/\r\n"
      "URL1=https://b.example/\r\nURL2=https://c.example/\r\n");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "SET_SUCCESS");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::None);
}

// With no entries, the section keeps SetEvent and gets neither a TotalNum nor any URL key.
TEST_F(WebSetPage, SavingAnEmptyListLeavesOnlySetEvent) {
  Ini("[Setting]\r\nSetEvent=1\r\nTotalNum=1\r\nURL0=https://b.example/\r\n");
  auto page = Open(file);
  // Delete acts on the selected row, so row 0 is selected first.
  page->List()->setCurrentRow(0);
  page->OnDelete();
  EXPECT_TRUE(Rows(*page).empty());
  page->OnSave();
  EXPECT_EQ(IniText(), "[Setting]\r\nSetEvent=1\r\n");
  EXPECT_EQ(boxes.shown.back().text, "SET_SUCCESS");
}

TEST_F(WebSetPage, EmptyAddressIsRefusedAndDeleteNeedsASelection) {
  Ini("[Setting]\r\nTotalNum=1\r\nURL0=https://b.example/\r\n");
  auto page = Open(file);
  Add(*page, "");
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "WEBSET_URL_NULL");
  // Both the selection and the current item are cleared, so Delete has no row to act on and the
  // single entry stays.
  page->List()->clearSelection();
  page->List()->setCurrentItem(nullptr);
  page->OnDelete();
  EXPECT_EQ(Rows(*page), std::vector<std::string>{"https://b.example/"});
  // Duplicates are the holder's choice.
  Add(*page, "https://b.example/");
  EXPECT_EQ(Rows(*page).size(), 2u);
}

// An address that can never open is refused when entered, with the reason.
TEST_F(WebSetPage, OnlyHttpsAddressesAreTaken) {
  auto page = Open(file);
  const struct {
    const char* address;
    bool taken;
  } cases[] = {
      {"https://bank.example/", true}, {"  HTTPS://Pay.Example/x  ", true}, {"bank.example", false},
      {"http://bank.example/", false}, {"https://bank example/", false},    {"https://", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so each one is judged by its own boxes.
    boxes.shown.clear();
    Add(*page, c.address);
    if (c.taken) {
      EXPECT_TRUE(boxes.shown.empty()) << c.address;
    } else {
      ASSERT_EQ(boxes.shown.size(), 1u) << c.address;
      EXPECT_EQ(boxes.shown[0].text, "WEBSET_URL_NOT_HTTPS");
      EXPECT_EQ(boxes.shown[0].icon, MbIcon::Warning);
    }
  }
  EXPECT_EQ(Rows(*page),
            (std::vector<std::string>{"https://bank.example/", "HTTPS://Pay.Example/x"}));
}

TEST_F(WebSetPage, FailedSaveIsReportedAndKeepsTheEdits) {
  // The folder does not exist, so the save cannot create the file: the failure box appears, the
  // edits stay in the list, and nothing is left on disk.
  const auto unwritable = root.path() / "no-such-folder" / "URLSet.ini";
  auto page = Open(unwritable);
  Add(*page, "https://a.example/");
  page->OnSave();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "SET_FAILED");
  EXPECT_EQ(Rows(*page), std::vector<std::string>{"https://a.example/"});
  EXPECT_FALSE(std::filesystem::exists(unwritable));
}

// A screen reader speaks a name for every input and button of the page, in
// both languages: the texts the controls show, and for the address field and
// the list, which show none, the page's texts for them.
TEST_F(WebSetPage, EveryInputAndButtonHasAName) {
  struct Named {
    int control;
    const char* key;
  };
  const Named kNames[] = {
      {CWebSetPage::IDC_URL_EDIT, "IDS_URL_EDIT"},
      {CWebSetPage::IDC_URL_LIST, "IDC_STATIC_GRP_SET"},
      {CWebSetPage::IDC_ADD_BTN, "IDC_ADD_BTN"},
      {CWebSetPage::IDC_DELURL_BTN, "IDC_DELURL_BTN"},
      {CWebSetPage::IDC_URL_CHECK, "IDC_URL_CHECK"},
      {CWebSetPage::IDC_SET_BTN, "IDC_SET_BTN"},
      {CWebSetPage::IDOK_HIDE, "IDS_HIDE"},
  };
  // The file is rewritten and the page rebuilt for each language, so each check sees controls
  // created with that language's texts.
  for (const char* language : {"0409", "0804"}) {
    SCOPED_TRACE(language);
    ASSERT_TRUE(UseLanguage(language));
    Ini("[Setting]\r\nTotalNum=1\r\nURL0=https://b.example/\r\n");
    auto page = Open(file);
    EXPECT_EQ(kstest::UnnamedControls(page.get()), std::vector<std::string>{});
    for (const Named& n : kNames) {
      const std::string text = LanguageText("WebSetPage", n.key);
      // A missing text would otherwise match a control that has no name, so an empty text fails
      // first.
      ASSERT_FALSE(text.empty()) << n.key;
      QWidget* w = page->GetDlgItem(n.control);
      ASSERT_NE(w, nullptr) << n.control;
      EXPECT_EQ(QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).toStdString(),
                text)
          << n.key;
    }
  }
}

}  // namespace
