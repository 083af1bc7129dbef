// A screen reader speaks a name for the token selector, its refresh button
// and every input and button of each page of the sheet, in both languages.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QComboBox>
#include <QGroupBox>
#include <QPushButton>

#include "accessible_names.h"
#include "bxcsp_sheet.h"
#include "current_device.h"
#include "device_changes.h"
#include "fake_root.h"
#include "kestrand_view.h"
#include "language_texts.h"
#include "token_fake.h"
#include "view_fixture.h"

namespace {

std::string nameOf(QWidget* w) {
  return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name).toStdString();
}

// What a screen reader reads as the label of `w`: the name of the first
// widget that labels it.
std::string labelOf(QWidget* w) {
  const auto labels = QAccessible::queryAccessibleInterface(w)->relations(QAccessible::Label);
  return labels.isEmpty() ? std::string()
                          : labels.first().first->text(QAccessible::Name).toStdString();
}

class ViewNames : public ViewFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    ASSERT_TRUE(UseLanguage(GetParam()));
  }
  void Open(const std::vector<std::string>& readers) {
    std::vector<std::pair<std::string, bool>> present;
    for (const std::string& r : readers) {
      Tokens().tokens[r] = FakeToken{};
      present.emplace_back(r, true);
    }
    SetUpReaders(present);
    view = std::make_unique<CKestrandView>();
    ASSERT_TRUE(view->Create());
    view->OnInitialUpdate();
  }
  // The group title names the selector: it says what the list is for.
  std::string SelectorName() const {
    return LanguageText("KestrandView", "IDS_SEL_ONE") + " USB Key " +
           LanguageText("KestrandView", "IDS_SAFE_DEV");
  }
};

TEST_P(ViewNames, SelectorAndEveryPageOfTheSheet) {
  Open({"Reader A", "Reader B"});
  ASSERT_EQ(view->DeviceList()->count(), 2);
  // The selector's name is the token it shows (its reader and label); its
  // label says what it is for.
  EXPECT_EQ(nameOf(view->DeviceList()), "Reader A \u2014 Token");
  EXPECT_EQ(labelOf(view->DeviceList()), SelectorName());
  EXPECT_EQ(nameOf(view->RefreshButton()), LanguageText("KestrandView", "IDS_BUTTON_DEV_REFRESH"));
  // Only the page on top is reachable, so each is checked on top.
  ASSERT_GE(view->Sheet()->count(), 2);
  for (int i = 0; i < view->Sheet()->count(); ++i) {
    view->Sheet()->SetActivePage(i);
    EXPECT_EQ(kstest::UnnamedControls(view.get()), std::vector<std::string>{})
        << view->Sheet()->tabText(i).toStdString();
  }
}

// Without a token the selector shows no text; the group title names it.
TEST_P(ViewNames, EmptySelectorIsNamedByItsGroup) {
  Open({});
  ASSERT_EQ(view->DeviceList()->count(), 0);
  EXPECT_EQ(nameOf(view->DeviceList()), SelectorName());
  EXPECT_EQ(labelOf(view->DeviceList()), SelectorName());
  EXPECT_EQ(kstest::UnnamedControls(view.get()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, ViewNames, ::testing::Values("0409", "0804"));

}  // namespace
