// The PIN dialog and its secure edit, driven with key events as a user types.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

#include "accessible_names.h"
#include "verify_pin_dlg.h"

namespace {

// Sends the press and then the release synchronously; the edit reacts to the event's text, not
// only to its key code.
void key(QWidget* w, int k, const QString& text = {}, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  QKeyEvent press(QEvent::KeyPress, k, mods, text);
  QApplication::sendEvent(w, &press);
  QKeyEvent release(QEvent::KeyRelease, k, mods, text);
  QApplication::sendEvent(w, &release);
}

void typeText(QWidget* w, const QString& text) {
  // Digits map to Key_0 plus their value and everything else to Key_A; the character itself always
  // travels as the event text.
  for (QChar c : text) key(w, c.isDigit() ? Qt::Key_0 + c.digitValue() : Qt::Key_A, QString(c));
}

// The window shows exactly one star per stored character.
void expectStarsOnly(const CVerifyPinDlg& dialog) {
  const QString shown = dialog.Edit()->text();
  // The edit's text must be exactly Count stars; any clear character left in the window would fail
  // this.
  EXPECT_EQ(shown, QString(static_cast<qsizetype>(dialog.Edit()->Pin().Count()), QLatin1Char('*')));
  EXPECT_FALSE(dialog.Edit()->hasSelectedText());
}

std::string typed(const CVerifyPinDlg& dialog) {
  // Copied into a std::string only so it can be compared with plain literals.
  const plat::SecureString clear = dialog.Edit()->Pin().ClearTextForTesting();
  return std::string(clear.data(), clear.size());
}

TEST(VerifyPinDlgTest, Texts) {
  // 6 and 8 are the minimum and maximum PIN lengths; OK stays disabled while the field is empty.
  CVerifyPinDlg dialog(6, 8);
  EXPECT_EQ(dialog.windowTitle(), QStringLiteral("密码校验"));
  EXPECT_EQ(dialog.Prompt()->text(), QStringLiteral("请输入密码"));
  EXPECT_EQ(dialog.OkButton()->text(), QStringLiteral("确定"));
  EXPECT_EQ(dialog.CancelButton()->text(), QStringLiteral("取消"));
  EXPECT_TRUE(dialog.OkButton()->isDefault());
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
}

TEST(VerifyPinDlgTest, AScreenReaderNamesTheFieldByItsPrompt) {
  CVerifyPinDlg dialog(6, 8);
  // An empty list means every control has an accessible name; the edit takes the prompt's text as
  // its name.
  EXPECT_EQ(kstest::UnnamedControls(&dialog), std::vector<std::string>{});
  EXPECT_EQ(QAccessible::queryAccessibleInterface(dialog.Edit())->text(QAccessible::Name),
            QStringLiteral("请输入密码"));
}

TEST(VerifyPinDlgTest, OkOnlyWithinTheLengthRange) {
  CVerifyPinDlg dialog(6, 8);
  dialog.show();
  CSecureEditEx* edit = dialog.Edit();
  struct Step {
    const char* what;
    std::function<void()> act;
    size_t count;
    bool okEnabled;
  };
  // The steps run in order on one edit. The ninth digit is dropped at the cap of 8, and Shift+Home
  // and Shift+End empty the whole PIN instead of selecting, so the count falls to 0 and OK turns
  // off.
  const Step steps[] = {
      {"five typed", [&] { typeText(edit, "12345"); }, 5, false},
      {"sixth", [&] { typeText(edit, "6"); }, 6, true},
      {"eighth", [&] { typeText(edit, "78"); }, 8, true},
      {"ninth is dropped", [&] { typeText(edit, "9"); }, 8, true},
      {"backspace still works at the cap", [&] { key(edit, Qt::Key_Backspace, "\b"); }, 7, true},
      {"Shift+Home clears", [&] { key(edit, Qt::Key_Home, {}, Qt::ShiftModifier); }, 0, false},
      {"six again", [&] { typeText(edit, "abcdef"); }, 6, true},
      {"Shift+End clears", [&] { key(edit, Qt::Key_End, {}, Qt::ShiftModifier); }, 0, false},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.act();
    EXPECT_EQ(edit->Pin().Count(), s.count);
    EXPECT_EQ(dialog.OkButton()->isEnabled(), s.okEnabled);
    expectStarsOnly(dialog);
  }
}

TEST(VerifyPinDlgTest, EditingInsideTheFieldAndNoSelection) {
  CVerifyPinDlg dialog(4, 16);
  dialog.show();
  CSecureEditEx* edit = dialog.Edit();
  typeText(edit, "1234");
  // Two Lefts from the end of "1234" put the caret at 2, so 'x' is inserted there and the caret
  // moves to 3.
  key(edit, Qt::Key_Left);
  key(edit, Qt::Key_Left);
  typeText(edit, "x");
  EXPECT_EQ(typed(dialog), "12x34");
  EXPECT_EQ(edit->cursorPosition(), 3);
  key(edit, Qt::Key_Backspace, "\b");  // removes the x
  EXPECT_EQ(typed(dialog), "1234");
  key(edit, Qt::Key_Home);
  key(edit, Qt::Key_Delete, "\x7f");  // removes the 1
  EXPECT_EQ(typed(dialog), "234");
  expectStarsOnly(dialog);

  // Selecting never sticks.
  key(edit, Qt::Key_Right, {}, Qt::ShiftModifier);
  EXPECT_FALSE(edit->hasSelectedText());
  key(edit, Qt::Key_A, {}, Qt::ControlModifier);
  EXPECT_FALSE(edit->hasSelectedText());

  // A character the PIN cannot hold changes nothing.
  key(edit, Qt::Key_unknown, QStringLiteral("é"));
  EXPECT_EQ(typed(dialog), "234");
  expectStarsOnly(dialog);
}

TEST(VerifyPinDlgTest, OkHandsOverTheMaskedPin) {
  CVerifyPinDlg dialog(6, 16);
  dialog.show();
  typeText(dialog.Edit(), "246810");
  ASSERT_TRUE(dialog.OkButton()->isEnabled());
  dialog.OkButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  opalgate::SecurePinBlock block;
  dialog.BuildBlock(block);
  ASSERT_EQ(block.Count(), 6u);
  std::string clear;
  for (size_t i = 0; i < 6; ++i)
    clear.push_back(static_cast<char>(block.data()[4 + i] ^ block.data()[516 + i]));
  EXPECT_EQ(clear, "246810");
  // The masked bytes alone must not equal the PIN.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(block.data() + 4), 6), "246810");
}

TEST(VerifyPinDlgTest, EnterWithOkDisabledDoesNotClose) {
  CVerifyPinDlg dialog(6, 8);
  dialog.show();
  typeText(dialog.Edit(), "123");
  // Return with OK disabled must not accept the dialog; Cancel then closes it with Rejected.
  key(dialog.Edit(), Qt::Key_Return, "\r");
  EXPECT_TRUE(dialog.isVisible());
  dialog.CancelButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

}  // namespace
