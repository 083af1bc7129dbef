// The PIN page through its handlers: keyboard policy, grading lines, length
// bounds, the change with each outcome, the PIN tag, Enter and focus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <cstring>

#include "change_pin_page.h"
#include "current_device.h"
#include "device_changes.h"
#include "fake_root.h"
#include "page_support.h"
#include "soft_keyboard.h"
#include "token_fake.h"

namespace {

class ChangePinPageTest : public ::testing::Test {
 protected:
  // One reader, "Reader A", holds a default fake token and is made the current device. The page is
  // shown so that focus and visibility behave as on screen, then activated as its tab would
  // activate it.
  void SetUp() override {
    InstallTokenFake();
    pages::InstallKeyboardServices();
    kestrand::ResetSoftKeyboardState();
    SetMessageBoxes(&boxes);
    Tokens().tokens["Reader A"] = FakeToken{};
    SetUpReaders({{"Reader A", true}});
    SetCurrentDeviceName("Reader A");
    page.show();
    page.OnSetActive();
  }
  // The keyboard state is process-wide, so it is also reset after each test. The message box hook
  // is cleared because boxes is destroyed with the fixture.
  void TearDown() override {
    kestrand::ResetSoftKeyboardState();
    ReleaseDeviceBuffers();
    SetMessageBoxes(nullptr);
  }
  // setText fires the page's change handlers, so the text passes through the keyboard policy and
  // the grading as typed text would.
  void Type(const char* cur, const char* fresh, const char* again) {
    page.OldPin()->setText(cur);
    page.NewPin()->setText(fresh);
    page.ConfirmPin()->setText(again);
  }
  // A Return press carrying "\r" as its text, sent straight to the widget with no window system
  // involved.
  void PressEnter(QWidget* on) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
    QApplication::sendEvent(on, &press);
  }
  // Joins the text of each shown box with a "|" after it. Boxes "a" and "b" give "a|b|", and no
  // boxes give an empty string.
  std::string Texts() {
    std::string all;
    for (const auto& b : boxes.shown) all += b.text + "|";
    return all;
  }

  FakeRoot root;
  RecordingMessageBoxes boxes;
  CChangePINPage page;
};

TEST_F(ChangePinPageTest, ActivationSetsTextsAndEmptiesTheFields) {
  Type("123456", "abcdef", "abcdef");
  // Activating again empties all three fields and disables the button, whatever was typed.
  page.OnSetActive();
  EXPECT_TRUE(page.OldPin()->text().isEmpty());
  EXPECT_TRUE(page.NewPin()->text().isEmpty());
  EXPECT_TRUE(page.ConfirmPin()->text().isEmpty());
  EXPECT_FALSE(page.ChangeButton()->isEnabled());
  EXPECT_EQ(page.ChangeButton()->text(), "IDS_CHANGE_USER_PIN");
  EXPECT_EQ(page.HideButton()->text(), "IDS_HIDE");
  EXPECT_EQ(page.Item<QLabel>(CChangePINPage::IDC_OLD_STATIC)->text(), "IDS_OLD_USER_PIN");
  EXPECT_FALSE(page.GetDlgItem(CChangePINPage::IDC_GROUP)->isVisible());
  EXPECT_FALSE(page.GetDlgItem(CChangePINPage::IDC_RADIO1)->isVisible());
  EXPECT_EQ(page.OldPin()->echoMode(), QLineEdit::Password);
  // The fields take up to 128 characters, more than the 16 the button allows.
  EXPECT_EQ(page.OldPin()->maxLength(), 128);
  // Activation records this page, index 1, as the device's last active page.
  EXPECT_EQ(CurrentDevice().lastActivePage, 1);
}

TEST_F(ChangePinPageTest, GradeRanges) {
  const struct {
    uint32_t grade;
    const char *oldLine, *newLine;
  } cases[] = {
      {1, "MV_OLDPIN_LOW_PWSGRADE", "MV_NEWPIN_LOW_PWSGRADE"},
      {3, "MV_OLDPIN_LOW_PWSGRADE", "MV_NEWPIN_LOW_PWSGRADE"},
      {4, "MV_OLDPIN_MID_PWSGRADE", "MV_NEWPIN_MID_PWSGRADE"},
      {5, "MV_OLDPIN_MID_PWSGRADE", "MV_NEWPIN_MID_PWSGRADE"},
      {6, "MV_OLDPIN_HIGH_PWSGRADE", "MV_NEWPIN_HIGH_PWSGRADE"},
      {0xFFFFFFFFu, "MV_OLDPIN_HIGH_PWSGRADE", "MV_NEWPIN_HIGH_PWSGRADE"},
  };
  // Grades 1 to 3 read low, 4 and 5 read mid, and 6 or more reads high, up to the largest 32-bit
  // value.
  int n = 0;
  for (const auto& c : cases) {
    Tokens().defaultGrade = c.grade;
    // A different text on each pass makes the field really change, so it is graded again with the
    // new default grade.
    page.OldPin()->setText(QStringLiteral("x%1").arg(++n));
    EXPECT_EQ(page.OldGradeLine()->text(), c.oldLine) << c.grade;
    EXPECT_EQ(page.NewGradeLine()->text(), c.newLine) << c.grade;
  }
  // None of these grades is refused, so no box appears.
  EXPECT_TRUE(boxes.shown.empty());
}

// The new-PIN line grades the field being typed: a strong new PIN reads
// "high" at once, not "low" until its repetition is typed.
TEST_F(ChangePinPageTest, TheStrengthLineGradesTheFieldBeingTyped) {
  // Grades are keyed by exact text, and the empty text grades 1.
  Tokens().grades["weakpin"] = 2;
  Tokens().grades["Str0ng!Pin"] = 7;
  Tokens().grades[""] = 1;
  const struct {
    QLineEdit* field;
    const char* text;
    const char* line;
  } steps[] = {
      {page.NewPin(), "weakpin", "MV_NEWPIN_LOW_PWSGRADE"},
      {page.NewPin(), "Str0ng!Pin", "MV_NEWPIN_HIGH_PWSGRADE"},
      {page.ConfirmPin(), "weakpin", "MV_NEWPIN_LOW_PWSGRADE"},
      {page.ConfirmPin(), "Str0ng!Pin", "MV_NEWPIN_HIGH_PWSGRADE"},
      // An emptied repetition leaves the new PIN's own grade.
      {page.ConfirmPin(), "", "MV_NEWPIN_HIGH_PWSGRADE"},
      {page.OldPin(), "weakpin", "MV_NEWPIN_HIGH_PWSGRADE"},
  };
  // Each field keeps its text while later steps edit other fields, so each step is graded against
  // the fields as the earlier steps left them.
  for (const auto& step : steps) {
    step.field->setText(step.text);
    EXPECT_EQ(page.NewGradeLine()->text(), step.line) << step.text;
  }
  // Only the current-PIN field feeds the old-PIN line. Its last text, "weakpin", grades 2, which
  // reads low.
  EXPECT_EQ(page.OldGradeLine()->text(), "MV_OLDPIN_LOW_PWSGRADE");
}

TEST_F(ChangePinPageTest, TheTipSpeaksOfWhatTheModeLetsTheHolderType) {
  for (const auto& [mode, tip] :
       {std::pair{0u, "IDS_TIPS_GRANGER"}, std::pair{1u, "IDS_TIPS_NUMERIC"},
        std::pair{2u, "IDS_TIPS_GRANGER"}}) {
    // Modes 0 and 2 give the same tip and mode 1 gives the numeric one. Activation reads the mode
    // again each time.
    Tokens().keyboardMode = mode;
    page.OnSetActive();
    EXPECT_EQ(page.TipLine()->text(), tip) << mode;
  }
}

TEST_F(ChangePinPageTest, AttemptsLeftAreShownAndTheLastOneIsGuarded) {
  // The default fake token reports 6 attempts left.
  EXPECT_EQ(page.AttemptsLine()->text(), "IDS_ATTEMPTS_LEFT6");
  // A wrong PIN elsewhere (another program) shows at the next activation.
  Tokens().tokens["Reader A"].retries = 1;
  page.OnSetActive();
  EXPECT_EQ(page.AttemptsLine()->text(), "IDS_PIN_LAST_ATTEMPT");

  // With one attempt left the change asks first; No sends nothing.
  Type("999999", "Abc12345", "Abc12345");
  // With one attempt left the page asks before sending. No leaves the token untouched and marks no
  // change as in progress.
  boxes.answer = MbAnswer::No;
  page.OnChangePin();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "IDS_LAST_ATTEMPT_CONFIRM");
  EXPECT_EQ(boxes.shown[0].buttons, MbButtons::YesNo);
  EXPECT_EQ(Tokens().changeCalls, 0);
  EXPECT_FALSE(CChangePINPage::ChangeInProgress());
  boxes.answer = MbAnswer::Yes;
  // Yes sends the wrong PIN, which uses up the last attempt, so the line then reads 0.
  page.OnChangePin();
  EXPECT_EQ(Tokens().changeCalls, 1);
  EXPECT_EQ(page.AttemptsLine()->text(), "IDS_ATTEMPTS_LEFT0");
}

TEST_F(ChangePinPageTest, AWrongPinLeavingOneAttemptWarnsOfTheLast) {
  // The call reports one attempt left, so the usual wrong-PIN message gains the last-attempt line.
  Tokens().retriesLeftOverride = 1;
  Type("999999", "Abc12345", "Abc12345");
  page.OnChangePin();
  // One box holds three pieces: the error, the retry count with its prompt, and the last-attempt
  // notice.
  EXPECT_EQ(Texts(), "IDS_USER_PIN_ERR\nIDS_RETRYNUM1IDS_RETRYNUMPROMPTING\nIDS_PIN_LAST_ATTEMPT|");
}

TEST_F(ChangePinPageTest, GradeZeroRefusesTheField) {
  // A grade of 0 marks a text the token refuses outright.
  Tokens().grades["bad\x01"] = 0;
  for (QLineEdit* edit : {page.OldPin(), page.NewPin(), page.ConfirmPin()}) {
    boxes.shown.clear();
    // Each field refuses it the same way: the field is emptied and one warning is shown.
    edit->setText("bad\x01");
    EXPECT_TRUE(edit->text().isEmpty());
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "MV_ERROR_PWSGRADE");
    EXPECT_EQ(boxes.shown[0].icon, MbIcon::Warning);
  }
}

TEST_F(ChangePinPageTest, LengthBoundsEnableTheButton) {
  const struct {
    // Each PIN must be 6 to 16 characters and the repetition must not be empty. The two new PINs
    // do not have to match for the button to enable.
    const char *cur, *fresh, *again;
    bool enabled;
  } cases[] = {
      {"123456", "abcdef", "abcdef", true},
      {"1234567890123456", "abcdefabcdefabcd", "abcdefabcdefabcd", true},
      {"12345", "abcdef", "abcdef", false},
      {"123456", "abcdefabcdefabcde", "abcdef", false},
      {"123456", "abcdef", "", false},
  };
  for (const auto& c : cases) {
    // Each case overwrites all three fields, so nothing carries over from the previous case.
    Type(c.cur, c.fresh, c.again);
    EXPECT_EQ(page.ChangeButton()->isEnabled(), c.enabled) << c.cur << "/" << c.fresh;
  }
}

TEST_F(ChangePinPageTest, NumericPolicyRefusesDigitsTypedOnThePhysicalKeyboard) {
  // Mode 1 refuses physical-keyboard text made only of digits. Text with other characters passes.
  Tokens().keyboardMode = 1;
  page.OldPin()->setText("123456");
  EXPECT_TRUE(page.OldPin()->text().isEmpty());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "MV_NUMFORMSKBM");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Warning);
  // Not digits only: passes.
  page.NewPin()->setText("abc123");
  EXPECT_EQ(page.NewPin()->text(), "abc123");
  EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_F(ChangePinPageTest, FullPolicyAcceptsOnlyTheOnScreenKeyboard) {
  // Mode 2 refuses any physical typing, even a single letter.
  Tokens().keyboardMode = 2;
  page.ConfirmPin()->setText("a");
  EXPECT_TRUE(page.ConfirmPin()->text().isEmpty());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "MV_FULLFORMSKBM");

  // A key of the on-screen keyboard reaches the field and is accepted.
  boxes.shown.clear();
  // The on-screen keyboard types into the window set as its return focus. processEvents lets the
  // queued key events arrive.
  kestrand::SetReturnFocusWindow(page.NewPin());
  kestrand::keyboard_detail::DeliverKey('7');
  QApplication::processEvents();
  EXPECT_EQ(page.NewPin()->text(), "7");
  EXPECT_TRUE(boxes.shown.empty()) << Texts();
  // The completed pass consumed the flag: the next physical key is refused.
  EXPECT_FALSE(kestrand::KeyboardTypedFlag());
  page.NewPin()->setText("78");
  EXPECT_TRUE(page.NewPin()->text().isEmpty());
  EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_F(ChangePinPageTest, MismatchEmptiesBothNewFieldsAndValidatesAgainLater) {
  // Two different new PINs of valid length enable the button. The mismatch is only caught when the
  // change is attempted.
  Type("123456", "abcdefg", "abcdefh");
  ASSERT_TRUE(page.ChangeButton()->isEnabled());
  page.OnChangePin();
  EXPECT_EQ(Texts(), "IDS_NEW_PIN_NOT_EQUAL|");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Warning);
  EXPECT_EQ(page.OldPin()->text(), "123456");
  EXPECT_TRUE(page.NewPin()->text().isEmpty());
  EXPECT_TRUE(page.ConfirmPin()->text().isEmpty());
  EXPECT_FALSE(page.ChangeButton()->isEnabled());
  EXPECT_EQ(Tokens().changeCalls, 0);
  EXPECT_FALSE(CChangePINPage::ChangeInProgress());
  // Later typing goes through the policy and grading again.
  Tokens().defaultGrade = 6;
  page.NewPin()->setText("abcdefg");
  EXPECT_EQ(page.NewGradeLine()->text(), "MV_NEWPIN_HIGH_PWSGRADE");
  page.ConfirmPin()->setText("abcdefg");
  EXPECT_TRUE(page.ChangeButton()->isEnabled());
}

TEST_F(ChangePinPageTest, SuccessChangesThePinAndWritesTheTag) {
  Type("123456", "Abc12345", "Abc12345");
  page.OnChangePin();
  EXPECT_EQ(Texts(), "IDS_CHANGE_USER_PIN_SUCCESS|");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::None);
  EXPECT_EQ(Tokens().tokens["Reader A"].pin, "Abc12345");
  // The fake records the bytes written as Reader A's PIN tag.
  EXPECT_EQ(Fake().pinTag["Reader A"], std::vector<uint8_t>{0x01});
  // The cached PIN is refreshed once, after the tag write.
  EXPECT_EQ(Fake().Count("MVRefreshCachedPin"), 1u);
  EXPECT_TRUE(page.OldPin()->text().isEmpty());
  EXPECT_TRUE(page.NewPin()->text().isEmpty());
  EXPECT_TRUE(page.ConfirmPin()->text().isEmpty());
  EXPECT_FALSE(page.ChangeButton()->isEnabled());
  EXPECT_FALSE(CChangePINPage::ChangeInProgress());
}

TEST_F(ChangePinPageTest, FailedTagWriteSkipsTheCacheRefresh) {
  // The change itself succeeds; only the tag write fails.
  Tokens().writeFileRc = VR_CARD_ERROR;
  Type("123456", "Abc12345", "Abc12345");
  page.OnChangePin();
  // The message still reports success, but without a cache refresh.
  EXPECT_EQ(Texts(), "IDS_CHANGE_USER_PIN_SUCCESS|");
  EXPECT_EQ(Fake().Count("MVRefreshCachedPin"), 0u);
  EXPECT_FALSE(CChangePINPage::ChangeInProgress());
}

TEST_F(ChangePinPageTest, WrongPinEmptiesOnlyTheCurrentField) {
  Tokens().retriesLeftOverride = 2;  // what the call reports, whatever the record says
  {
    // The record is changed under the device lock. Its 9 differs from the 2 the call reports, so
    // the message shows which of the two the page uses.
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDevice().userPinRetries = 9;
  }
  Type("999999", "Abc12345", "Abc12345");
  page.OnChangePin();
  // The message carries the call's 2, not the record's 9.
  EXPECT_EQ(Texts(), "IDS_USER_PIN_ERR\nIDS_RETRYNUM2IDS_RETRYNUMPROMPTING|");
  EXPECT_TRUE(page.OldPin()->text().isEmpty());
  // The new PINs stay, so only the current PIN needs retyping.
  EXPECT_EQ(page.NewPin()->text(), "Abc12345");
  EXPECT_EQ(page.ConfirmPin()->text(), "Abc12345");
  // No tag is written after a failed change.
  EXPECT_TRUE(Fake().pinTag.find("Reader A") == Fake().pinTag.end());
  // The record follows the token afterwards.
  EXPECT_EQ(CurrentDevice().userPinRetries, 5);
}

TEST_F(ChangePinPageTest, LockedAndOtherFailures) {
  const struct {
    VRESULT rc;
    const char* text;
  } cases[] = {
      {VR_PIN_LOCKED, "IDS_USER_PIN_LOCKED IDS_TO_CONTACTOR|"},
      {VR_CARD_ERROR, "IDS_CHANGE_USER_PIN_FAIL|"},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    // changeRc forces the result of the change. Each failure shows a warning and leaves the
    // token's PIN at 123456.
    Tokens().changeRc = c.rc;
    Type("123456", "Abc12345", "Abc12345");
    page.OnChangePin();
    EXPECT_EQ(Texts(), c.text);
    EXPECT_EQ(boxes.shown[0].icon, MbIcon::Warning);
    EXPECT_EQ(Tokens().tokens["Reader A"].pin, "123456");
  }
}

TEST_F(ChangePinPageTest, EnterChangesOnlyWhenTheButtonIsEnabled) {
  // With the repetition empty the button is disabled, so Enter in a field sends nothing.
  Type("123456", "Abc12345", "");
  PressEnter(page.NewPin());
  EXPECT_EQ(Tokens().changeCalls, 0);
  page.ConfirmPin()->setText("Abc12345");
  PressEnter(page.ConfirmPin());
  EXPECT_EQ(Tokens().changeCalls, 1);
  EXPECT_EQ(Tokens().tokens["Reader A"].pin, "Abc12345");
  // On the hide button, Enter hides.
  PressEnter(page.HideButton());
  // Enter on the hide button hides the page and sends no change.
  EXPECT_FALSE(page.isVisible());
  EXPECT_EQ(Tokens().changeCalls, 1);
}

TEST_F(ChangePinPageTest, FocusOpensTheKeyboardOfThePolicy) {
  const struct {
    uint32_t mode;
    bool shown;
  } cases[] = {{0, false}, {3, false}, {1, true}, {2, true}};
  for (const auto& c : cases) {
    kestrand::ResetSoftKeyboardState();
    Tokens().keyboardMode = c.mode;
    QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(page.NewPin(), &focus);
    EXPECT_EQ(kestrand::SoftKeyboardShown(), c.shown) << c.mode;
    EXPECT_EQ(kestrand::ReturnFocusWindow(), page.NewPin());
  }
  // Activation and hide both close it.
  page.OnSetActive();
  EXPECT_FALSE(kestrand::SoftKeyboardShown());
  QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(page.OldPin(), &focus);
  ASSERT_TRUE(kestrand::SoftKeyboardShown());
  // OnOK hides the page and closes the keyboard with it.
  page.OnOK();
  EXPECT_FALSE(kestrand::SoftKeyboardShown());
  EXPECT_FALSE(page.isVisible());
}

// Opened from its tab, the page is activated after the caret has moved into
// "Current PIN"; the keyboard must come up for it, and a click on a field
// that has the caret already must bring it back.
TEST_F(ChangePinPageTest, TheKeyboardComesUpWhereTheCaretIs) {
  for (uint32_t mode : {1u, 2u}) {
    kestrand::ResetSoftKeyboardState();
    Tokens().keyboardMode = mode;
    QApplication::setActiveWindow(&page);  // the offscreen platform activates nothing by itself
    page.OldPin()->setFocus();
    // Focus changes arrive through events, so a few rounds are processed until the field has the
    // focus.
    for (int i = 0; i < 5 && !page.OldPin()->hasFocus(); ++i) QApplication::processEvents();
    ASSERT_TRUE(page.OldPin()->hasFocus());
    // Closed first, so the check below shows that activation itself opens the keyboard.
    kestrand::CloseSoftKeyboard();
    page.OnSetActive();  // what the sheet's tab change calls, focus already placed
    EXPECT_TRUE(kestrand::SoftKeyboardShown()) << mode;
    EXPECT_EQ(kestrand::ReturnFocusWindow(), page.OldPin());

    kestrand::CloseSoftKeyboard();
    // A press at (5, 5) inside a field that already has the focus, so no focus-in event reopens
    // the keyboard; the click has to.
    QMouseEvent click(QEvent::MouseButtonPress, QPointF(5, 5),
                      page.OldPin()->mapToGlobal(QPointF(5, 5)), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(page.OldPin(), &click);
    EXPECT_TRUE(kestrand::SoftKeyboardShown()) << mode;
  }
}

// Opened for the first time (from its tab or a reminder) no field has the
// caret: it goes into "Current PIN" and the keyboard opens for it.
TEST_F(ChangePinPageTest, TheFirstOpeningPutsTheCaretAndTheKeyboardInTheCurrentPin) {
  for (uint32_t mode : {1u, 2u}) {
    kestrand::ResetSoftKeyboardState();
    Tokens().keyboardMode = mode;
    QApplication::setActiveWindow(&page);
    // The hide button holds the focus, so no field has the caret when the page is activated.
    page.HideButton()->setFocus();  // as the tab bar would hold it
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    page.OnSetActive();
    // The keyboard may come up on a later round of events, so events are processed up to five
    // times until it shows.
    for (int i = 0; i < 5 && !kestrand::SoftKeyboardShown(); ++i) QApplication::processEvents();
    // The field that has the caret in the page (the keyboard window, shown
    // last, may be the active one on the offscreen platform).
    EXPECT_EQ(page.focusWidget(), page.OldPin()) << mode;
    EXPECT_TRUE(kestrand::SoftKeyboardShown()) << mode;
    EXPECT_EQ(kestrand::ReturnFocusWindow(), page.OldPin());
  }
}

}  // namespace
