// The token selection dialog on Qt's offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>

#include "accessible_names.h"
#include "page_origin.h"
#include "showkey_dlg.h"

namespace {

// Each row is label, reader name, key serial, in the order of the three columns checked below.
std::vector<opalgate::TokenChoiceRow> rows() {
  return {{"Alpha", "Reader A", "KSA0001"}, {"Beta", "Reader B", "KSB0002"}};
}

// Also checks the column widths of 80, 130 and 121, that clicks select whole rows, and that every
// control has an accessible name.
TEST(ShowkeyDlgTest, TextsAndRows) {
  CShowkeyDlg dialog(rows());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("请选择KEY"));
  EXPECT_EQ(dialog.OkButton()->text(), QStringLiteral("确定"));
  EXPECT_EQ(dialog.CancelButton()->text(), QStringLiteral("取消"));
  QTreeWidget* list = dialog.List();
  ASSERT_EQ(list->columnCount(), 3);
  EXPECT_EQ(list->headerItem()->text(0), QStringLiteral("Label"));
  EXPECT_EQ(list->headerItem()->text(1), QStringLiteral("名称"));
  EXPECT_EQ(list->headerItem()->text(2), QStringLiteral("序列号"));
  EXPECT_EQ(list->header()->sectionSize(0), 80);
  EXPECT_EQ(list->header()->sectionSize(1), 130);
  EXPECT_EQ(list->header()->sectionSize(2), 121);
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("Beta"));
  EXPECT_EQ(list->topLevelItem(1)->text(1), QStringLiteral("Reader B"));
  EXPECT_EQ(list->topLevelItem(1)->text(2), QStringLiteral("KSB0002"));
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(kstest::UnnamedControls(&dialog), std::vector<std::string>{});
}

// Opened for a page's call, the dialog names the page.
TEST(ShowkeyDlgTest, TitleNamesTheRequestingPage) {
  {
    // The origin applies only while page lives. After the block, the title has no suffix again.
    opalgate::RequestingOriginScope page("https://bank.example");
    CShowkeyDlg dialog(rows());
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("请选择KEY - https://bank.example"));
  }
  CShowkeyDlg dialog(rows());
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("请选择KEY"));
}

TEST(ShowkeyDlgTest, OkWithoutSelectionAsksAndStaysOpen) {
  std::vector<std::pair<QString, QString>> notices;
  // The third argument takes the place of the message box, collecting each notice as a (text,
  // caption) pair.
  CShowkeyDlg dialog(rows(), nullptr, [&](const QString& text, const QString& caption) {
    notices.emplace_back(text, caption);
  });
  dialog.show();
  // OK with no current item raises one notice and keeps the dialog open with no reader chosen.
  // After a row is made current, the second click accepts.
  dialog.OkButton()->click();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, QStringLiteral("请选择KEY"));
  EXPECT_EQ(notices[0].second, QStringLiteral("提示"));
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.ChosenReader().empty());

  dialog.List()->setCurrentItem(dialog.List()->topLevelItem(1));
  dialog.OkButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.ChosenReader(), "Reader B");
}

TEST(ShowkeyDlgTest, CancelChoosesNothing) {
  CShowkeyDlg dialog(rows());
  dialog.show();
  // A current row does not count: Cancel rejects, and ChosenReader stays empty.
  dialog.List()->setCurrentItem(dialog.List()->topLevelItem(0));
  dialog.CancelButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_TRUE(dialog.ChosenReader().empty());
}

}  // namespace

int main(int argc, char** argv) {
  // Set before QApplication is built, since the platform plugin is picked at construction. This
  // lets the dialogs run without a display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
