// The device information page and the label dialog, driven through their
// handlers against scripted tokens.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <cstring>

#include "change_label_dlg.h"
#include "current_device.h"
#include "device_changes.h"
#include "device_info_page.h"
#include "fake_root.h"
#include "page_support.h"
#include "soft_keyboard.h"
#include "soft_keyboard_dlg.h"
#include "startup_values.h"
#include "token_fake.h"
#include "value_field.h"

namespace {

class DeviceInfoPageTest : public ::testing::Test {
 protected:
  // The language value "1" turns on the rename button. Select fills the record for one token in
  // Reader A.
  void SetUp() override {
    InstallTokenFake();
    Fake().texts["DeviceInfoPage/IDS_MVCHANGENAME"] = "1";
    SetMessageBoxes(&boxes);
    Tokens().tokens["Reader A"] = FakeToken{};
    SetUpReaders({{"Reader A", true}});
    Select("Reader A", 1);
  }
  void TearDown() override {
    // The runner is static and AnswerLabelDialog replaces it. It is put back to running the dialog
    // modally so that a later test does not get this test's scripted answers.
    CDeviceInfoPage::LabelDialogRunner() = [](CChangeLabelDlg& d) {
      return d.exec() == QDialog::Accepted;
    };
    ReleaseDeviceBuffers();
    SetMessageBoxes(nullptr);
  }
  // What the device view would have put into the record.
  void Select(const std::string& name, uint32_t count) {
    // The record is written under the device lock. With appFlags 1 the label is shown, and the
    // three notice texts are what the label line shows for other flags.
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDeviceRecord& r = CurrentDevice();
    std::strcpy(r.deviceName, name.c_str());
    r.deviceCount = count;
    r.appFlags = 1;
    std::strcpy(r.label, "My token");
    std::strcpy(r.serial, "SN0001");
    r.freeSize = 1000;
    r.totalSize = 65536;
    r.deviceType = 1;
    std::strcpy(r.noticeOtherApp, "notice other app");
    std::strcpy(r.noticeRefresh, "notice refresh");
    std::strcpy(r.noticeContactFirst, "notice contact first");
  }
  QString Field(int id) { return page.Item<QLineEdit>(id)->text(); }
  QString LabelLine() { return page.Item<QLabel>(CDeviceInfoPage::IDC_LABEL_LINE)->text(); }
  QPushButton* ChangeButton() { return page.Item<QPushButton>(CDeviceInfoPage::IDC_CHANGE_LABEL); }

  FakeRoot root;
  RecordingMessageBoxes boxes;
  CDeviceInfoPage page;
};

// A value wider than its field keeps its start and its end in view (elided
// in the middle) and shows whole as the tooltip; text() stays whole.
TEST_F(DeviceInfoPageTest, ALongValueIsElidedInTheMiddleWithItsTooltip) {
  // A product name long enough that the type value overflows its field.
  SetStartupValuesForTesting("Kestrand", "Kestrand USB Key", "notice");
  Fake().texts["DeviceInfoPage/IDS_OSTREL1000_TYPE"] = " (1000 series)";
  page.show();
  page.OnSetActive();
  auto* type = page.Item<CValueField>(CDeviceInfoPage::IDC_TYPE);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->text(), "Kestrand USB Key (1000 series)");
  // ShownText is what the field paints, while text() keeps the whole value.
  const QString shown = type->ShownText();
  ASSERT_TRUE(type->Elided()) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith("Kestr")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("series)")) << shown.toStdString();
  // U+2026 is the ellipsis placed where the middle was cut.
  EXPECT_TRUE(shown.contains(QChar(0x2026)));
  // The elided text fits the field's width in the field's own font.
  EXPECT_LE(type->fontMetrics().horizontalAdvance(shown), type->width());
  EXPECT_EQ(type->toolTip(), type->text());
  // A short value is shown as it is, without a tooltip, until the window's
  // font grows: it gets its tooltip then.
  auto* total = page.Item<CValueField>(CDeviceInfoPage::IDC_TOTAL);
  ASSERT_FALSE(total->Elided());
  EXPECT_TRUE(total->toolTip().isEmpty());
  const QFont before = page.font();
  QFont big = total->font();
  // Tripling the point size makes even the short total too wide. The field elides it and adds the
  // tooltip at once, and drops both when the font is restored.
  big.setPointSize(big.pointSize() * 3);
  page.setFont(big);
  ASSERT_TRUE(total->Elided());
  EXPECT_EQ(total->toolTip(), total->text());
  page.setFont(before);
  EXPECT_FALSE(total->Elided());
  EXPECT_TRUE(total->toolTip().isEmpty());
}

TEST_F(DeviceInfoPageTest, ShowsTheRecordAndTheChipIdentifier) {
  page.OnSetActive();
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_LABEL), "My token");
  EXPECT_EQ(LabelLine(), "IDC_STATIC_DEV_FORMAT_OR_USERNAME");
  // The product name followed by the text for device type 1.
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_TYPE), "USB KeyIDS_OSTREL1000_TYPE");
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_TOTAL), "65536 IDS_BYTE");
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_FREE), "1000 IDS_BYTE");
  // The chip identifier read from the token, not the record's serial.
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_SERIAL), "CHIP-0001");
  // The key serial other programs show, beside the chip identifier.
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_KEY_SERIAL), "SN0001");
  EXPECT_EQ(page.Item<QLabel>(CDeviceInfoPage::IDC_KEY_SERIAL_STATIC)->text(),
            "IDC_STATIC_KEY_SERIAL");
  EXPECT_FALSE(page.Item<QLabel>(CDeviceInfoPage::IDC_NO_TOKEN)->isVisibleTo(&page));
  EXPECT_TRUE(ChangeButton()->isEnabled());
  EXPECT_EQ(ChangeButton()->text(), "IDS_CHANGE_LABEL");
  // The whole identifier fits: the read is given the buffer's room, not 4.
  EXPECT_EQ(Tokens().cidLengthGiven, 255u);
  // Activation records this page, index 0, as the last active page.
  EXPECT_EQ(CurrentDevice().lastActivePage, 0);
}

TEST_F(DeviceInfoPageTest, NoTokenEmptiesEverything) {
  page.OnSetActive();
  // A device count of 0 means no token is in.
  Select("Reader A", 0);
  page.OnSetActive();
  for (int id :
       {CDeviceInfoPage::IDC_LABEL, CDeviceInfoPage::IDC_TYPE, CDeviceInfoPage::IDC_TOTAL,
        CDeviceInfoPage::IDC_FREE, CDeviceInfoPage::IDC_SERIAL, CDeviceInfoPage::IDC_KEY_SERIAL}) {
    EXPECT_TRUE(Field(id).isEmpty()) << id;
  }
  // With nothing to rename, the button is disabled.
  EXPECT_FALSE(ChangeButton()->isEnabled());
  EXPECT_EQ(LabelLine(), "IDC_STATIC_DEV_FORMAT_OR_USERNAME");
  // Empty fields alone would leave the holder guessing: the page says why
  // and what to do, and only while no token is in.
  QLabel* hint = page.Item<QLabel>(CDeviceInfoPage::IDC_NO_TOKEN);
  EXPECT_TRUE(hint->isVisibleTo(&page));
  EXPECT_EQ(hint->text(), "IDS_NO_TOKEN");
  // Putting the token back hides the hint at the next activation.
  Select("Reader A", 1);
  page.OnSetActive();
  EXPECT_FALSE(hint->isVisibleTo(&page));
}

TEST_F(DeviceInfoPageTest, LabelLineFollowsTheApplicationFlags) {
  const struct {
    uint32_t flags;
    const char* line;
    bool label;
  } cases[] = {
      {0, "notice other app", false},
      {0x40000000u, "notice refresh", false},
      {0x80000000u, "notice contact first", false},
      {4, "IDC_STATIC_DEV_FORMAT_OR_USERNAME", true},
      {0x10, "IDC_STATIC_DEV_FORMAT_OR_USERNAME", true},
  };
  for (const auto& c : cases) {
    // Only the flags change between cases. For 0, 0x40000000 and 0x80000000 the label line shows
    // one of the record's notice texts, the label is emptied and renaming is disabled. For 4 and
    // 0x10 the label is shown and can be changed.
    SetCurrentAppFlags(c.flags);
    page.OnSetActive();
    EXPECT_EQ(LabelLine(), c.line) << c.flags;
    EXPECT_EQ(Field(CDeviceInfoPage::IDC_LABEL).isEmpty(), !c.label) << c.flags;
    EXPECT_EQ(ChangeButton()->isEnabled(), c.label) << c.flags;
  }
}

TEST_F(DeviceInfoPageTest, SizesAndTypes) {
  const struct {
    uint32_t freeSize, totalSize;
    int32_t type;
    const char *free, *total, *typeText;
  } cases[] = {
      {0, 0, 2, "", "", "USB KeyIDS_OSTREL2000_TYPE"},
      {5, 0, 3, "5 IDS_BYTE", "", "USB KeyIDS_OSTREL3000_TYPE"},
      {0, 7, 4, "", "7 IDS_BYTE", "IDS_UNKNOW_TYPE"},
      {1, 1, 5, "1 IDS_BYTE", "1 IDS_BYTE", ""},
      {1, 1, 0, "1 IDS_BYTE", "1 IDS_BYTE", ""},
      {1, 1, -1, "1 IDS_BYTE", "1 IDS_BYTE", ""},
  };
  // Zero sizes leave their fields empty. Types 2 and 3 name their series, 4 reads as unknown, and
  // 5, 0 and -1 leave the type empty.
  for (const auto& c : cases) {
    {
      std::lock_guard<std::recursive_mutex> lock(DeviceLock());
      CurrentDevice().freeSize = c.freeSize;
      CurrentDevice().totalSize = c.totalSize;
      CurrentDevice().deviceType = c.type;
    }
    // The record is changed under the lock, and the page reads it again on activation.
    page.OnSetActive();
    EXPECT_EQ(Field(CDeviceInfoPage::IDC_FREE), c.free) << c.type;
    EXPECT_EQ(Field(CDeviceInfoPage::IDC_TOTAL), c.total) << c.type;
    EXPECT_EQ(Field(CDeviceInfoPage::IDC_TYPE), c.typeText) << c.type;
  }
}

TEST_F(DeviceInfoPageTest, ChipIdentifierOfUsableLengthElseTheSerial) {
  const struct {
    std::string cid;
    const char* shown;
  } cases[] = {
      {"C", "C"},
      {std::string(62, 'x'), nullptr},  // kept
      {std::string(63, 'y'), "SN0001"},
      {"", "SN0001"},
  };
  // Identifiers of up to 62 characters are shown as read. A 63-character identifier, or an empty
  // one, falls back to the record's serial.
  for (const auto& c : cases) {
    Tokens().tokens["Reader A"].cid = c.cid;
    page.OnSetActive();
    // A null shown means the identifier itself is expected.
    EXPECT_EQ(Field(CDeviceInfoPage::IDC_SERIAL).toStdString(), c.shown ? c.shown : c.cid);
  }
}

TEST_F(DeviceInfoPageTest, ChipIdentifierIsTheSelectedTokens) {
  Tokens().tokens["Reader B"] = FakeToken{};
  Tokens().tokens["Reader B"].cid = "CHIP-B";
  SetUpReaders({{"Reader A", true}, {"Reader B", true}});
  // With two tokens in, the identifier comes from the selected reader's token, not the first one.
  Select("Reader B", 2);
  page.OnSetActive();
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_SERIAL), "CHIP-B");
  Select("Reader A", 2);
  page.OnSetActive();
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_SERIAL), "CHIP-0001");
  // A selected reader that no longer holds its token reads nothing.
  Fake().states["Reader A"] = 0;
  Tokens().cidReaders.clear();
  page.OnSetActive();
  EXPECT_TRUE(Tokens().cidReaders.empty());
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_SERIAL), "SN0001");
}

TEST(DeviceInfoPageSwitch, RenameSwitchFromLanguageData) {
  const struct {
    const char* value;
    bool shown;
  } cases[] = {{"1", true}, {"0", false}, {"", false}, {"x1", false}, {"2", true}};
  // Only "1" and "2" show the button. "0", empty and "x1" hide it, and a hidden button is also
  // disabled.
  for (const auto& c : cases) {
    // Each case starts from a fresh fake, so the language value is the only thing that changes.
    InstallTokenFake();
    Fake().texts["DeviceInfoPage/IDS_MVCHANGENAME"] = c.value;
    {
      std::lock_guard<std::recursive_mutex> lock(DeviceLock());
      CurrentDevice().deviceCount = 1;
      CurrentDevice().appFlags = 1;
    }
    CDeviceInfoPage page;
    page.show();
    page.OnSetActive();
    auto* button = page.Item<QPushButton>(CDeviceInfoPage::IDC_CHANGE_LABEL);
    EXPECT_EQ(button->isVisible(), c.shown) << c.value;
    EXPECT_EQ(button->isEnabled(), c.shown) << c.value;
  }
}

TEST(ChangeLabelDlgTest, OkEnabledForLabelOf1To32AndPinInRange) {
  InstallTokenFake();  // PIN length 6..16
  const struct {
    std::string pin, label;
    bool enabled;
  } cases[] = {
      {"123456", "a", true},
      {"123456", std::string(32, 'l'), true},
      {"123456", std::string(33, 'l'), false},
      {"123456", "", false},
      {"12345", "label", false},
      {std::string(16, '9'), "label", true},
      {std::string(17, '9'), "label", false},
  };
  for (const auto& c : cases) {
    CChangeLabelDlg dlg;
    // OK starts disabled in a fresh dialog.
    EXPECT_FALSE(dlg.OkButton()->isEnabled());
    dlg.PinEdit()->setText(QString::fromStdString(c.pin));
    // Typed past the edit's limit, as a paste of a longer text would try.
    dlg.LabelEdit()->setMaxLength(64);
    // With the limit raised to 64, a 33-character label gets into the edit, so the check exercises
    // the dialog's own bound rather than maxLength.
    dlg.LabelEdit()->setText(QString::fromStdString(c.label));
    EXPECT_EQ(dlg.OkButton()->isEnabled(), c.enabled) << c.pin << "/" << c.label;
  }
  CChangeLabelDlg dlg;
  // The caption is the revise text, the product name and the name text joined with nothing between
  // them.
  EXPECT_EQ(dlg.windowTitle(), "IDS_REVISEUSB KeyIDS_NAME");
  // A new dialog's edits allow 32 and 128 characters.
  EXPECT_EQ(dlg.LabelEdit()->maxLength(), 32);
  EXPECT_EQ(dlg.PinEdit()->maxLength(), 128);
  EXPECT_EQ(dlg.PinEdit()->echoMode(), QLineEdit::Password);
}

// The English caption is longer than the template is wide: the dialog grows
// to hold it, so the window manager does not cut it.
TEST(ChangeLabelDlgTest, TheCaptionFitsTheDialog) {
  InstallTokenFake();
  Fake().texts["ChangeLabelDlg/IDS_REVISE"] = "Change the ";
  Fake().texts["ChangeLabelDlg/IDS_NAME"] = " label";
  SetStartupValuesForTesting("Kestrand", "Kestrand USB Key", "Notice");
  CChangeLabelDlg dlg;
  EXPECT_EQ(dlg.windowTitle(), "Change the Kestrand USB Key label");
  // The width the title bar's font needs for the caption.
  const int caption = QFontMetrics(QApplication::font("QMdiSubWindowTitleBar"))
                          .horizontalAdvance(dlg.windowTitle());
  // The dialog must be at least 100 pixels wider than the caption's text.
  EXPECT_GE(dlg.width(), caption + 100);
}

// In keyboard modes 1 and 2 the rename dialog's PIN comes from the on-screen
// keyboard, as on the PIN page: the field opens it, and keys typed on the
// physical keyboard are refused.
TEST(ChangeLabelDlgTest, InKeyboardModesThePinComesFromTheOnScreenKeyboard) {
  InstallTokenFake();
  pages::InstallKeyboardServices();
  RecordingMessageBoxes boxes;
  SetMessageBoxes(&boxes);
  const struct {
    uint32_t mode;
    const char* typed;
    const char* refusal;  // null: accepted
  } cases[] = {
      {2, "abc123", "MV_FULLFORMSKBM"},
      {1, "123456", "MV_NUMFORMSKBM"},
      {1, "abc123", nullptr},
      {0, "123456", nullptr},
  };
  // Each case makes a fresh dialog and resets the keyboard, so refusals and keyboard windows do
  // not carry over to the next case.
  for (const auto& c : cases) {
    kestrand::ResetSoftKeyboardState();
    boxes.shown.clear();
    Tokens().keyboardMode = c.mode;
    CChangeLabelDlg dlg;
    dlg.show();
    QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
    QApplication::sendEvent(dlg.PinEdit(), &focus);
    // Focus opens the keyboard in modes 1 and 2 only.
    EXPECT_EQ(kestrand::SoftKeyboardShown(), c.mode != 0) << c.mode;
    if (c.mode != 0) {
      // A window of the modal dialog's own, so it takes clicks.
      ASSERT_NE(kestrand::SoftKeyboardWindow(), nullptr);
      EXPECT_EQ(kestrand::SoftKeyboardWindow()->parentWidget(), &dlg);
    }
    dlg.PinEdit()->setText(c.typed);
    if (c.refusal) {
      ASSERT_EQ(boxes.shown.size(), 1u) << c.mode;
      EXPECT_EQ(boxes.shown[0].text, c.refusal);
      EXPECT_TRUE(dlg.PinEdit()->text().isEmpty());
    } else {
      EXPECT_TRUE(boxes.shown.empty()) << c.mode << c.typed;
      EXPECT_EQ(dlg.PinEdit()->text(), c.typed);
    }
    // Rejecting the dialog closes its keyboard.
    dlg.reject();
    EXPECT_FALSE(kestrand::SoftKeyboardShown());
  }
  // What the on-screen keyboard types is taken.
  Tokens().keyboardMode = 2;
  CChangeLabelDlg dlg;
  dlg.show();
  QFocusEvent focus(QEvent::FocusIn, Qt::MouseFocusReason);
  QApplication::sendEvent(dlg.PinEdit(), &focus);
  kestrand::SoftKeyboardWindow()->OnCommand(1135);  // "A"
  QApplication::processEvents();
  // The key arrives in the field in lower case.
  EXPECT_EQ(dlg.PinEdit()->text(), "a");
  // Restores the process-wide keyboard state and clears the message box hook before boxes is
  // destroyed.
  kestrand::ResetSoftKeyboardState();
  SetMessageBoxes(nullptr);
}

// Answers the label dialog with a PIN and a label, or cancels it.
void AnswerLabelDialog(const std::string& pin, const std::string& label, bool ok = true) {
  // Captures by value because the runner outlives this call. A cancelled answer returns false
  // before OnOK. Otherwise the dialog's own OnOK decides whether it accepts.
  CDeviceInfoPage::LabelDialogRunner() = [=](CChangeLabelDlg& dlg) {
    dlg.PinEdit()->setText(QString::fromStdString(pin));
    dlg.LabelEdit()->setText(QString::fromStdString(label));
    if (!ok) return false;
    dlg.OnOK();
    return dlg.result() == QDialog::Accepted;
  };
}

TEST_F(DeviceInfoPageTest, LabelWriteOutcomes) {
  page.OnSetActive();
  const struct {
    VRESULT rc;
    std::string pin;
    std::string text;
    MbIcon icon;
  } cases[] = {
      {0, "123456", "IDS_REVISE USB Key IDS_NAME IDS_SUCCESS", MbIcon::None},
      {0, "654321", "IDS_USER_PIN_ERR\nIDS_RETRYNUM3IDS_RETRYNUMPROMPTING", MbIcon::Warning},
      {VR_PIN_LOCKED, "123456", "IDS_USER_PIN_ERR USB Key IDS_TO_CONTACTOR", MbIcon::Warning},
      {VR_CARD_ERROR, "123456", "IDS_REVISE USB Key IDS_NAME IDS_FAIL", MbIcon::Warning},
  };
  for (const auto& c : cases) {
    boxes.shown.clear();
    // writeLabelRc forces the write's result. Between the two PINs, only 123456 matches the fake
    // token, so the PIN decides between success and the wrong-PIN message.
    Tokens().writeLabelRc = c.rc;
    // The retries-left byte of the call, not the record's count, is reported.
    Tokens().retriesLeftOverride = 3;
    AnswerLabelDialog(c.pin, "Renamed");
    page.OnChangeLabel();
    ASSERT_EQ(boxes.shown.size(), 1u) << c.text;
    EXPECT_EQ(boxes.shown[0].text, c.text);
    EXPECT_EQ(boxes.shown[0].icon, c.icon);
    // Every box carries the caption Kestrand.
    EXPECT_EQ(boxes.shown[0].caption, "Kestrand");
  }
  // The successful write was read back into the record and the page.
  Tokens().tokens["Reader A"].label = "Renamed";
  Tokens().writeLabelRc = 0;
  AnswerLabelDialog("123456", "Second");
  page.OnChangeLabel();
  EXPECT_STREQ(CurrentDevice().label, "Second");
  EXPECT_EQ(Field(CDeviceInfoPage::IDC_LABEL), "Second");
}

TEST_F(DeviceInfoPageTest, CancelWritesNothingAndFailedReReadShowsRefresh) {
  page.OnSetActive();
  AnswerLabelDialog("123456", "Renamed", false);
  page.OnChangeLabel();
  // A cancelled dialog makes no HC_WriteLabel call and shows nothing.
  EXPECT_EQ(Fake().Count("HC_WriteLabel"), 0u);
  EXPECT_TRUE(boxes.shown.empty());

  // Reading the label back fails after the write.
  Tokens().tokens["Reader A"].labelFail = true;
  AnswerLabelDialog("123456", "Renamed");
  page.OnChangeLabel();
  // The failed re-read sets the flags to 0x40000000, so the line shows the refresh notice and
  // renaming is disabled.
  EXPECT_EQ(CurrentAppFlags(), 0x40000000u);
  EXPECT_EQ(LabelLine(), "notice refresh");
  EXPECT_FALSE(ChangeButton()->isEnabled());
}

TEST_F(DeviceInfoPageTest, HideHidesTheWindow) {
  page.show();
  // OnOK hides the page.
  page.OnOK();
  EXPECT_FALSE(page.isVisible());
}

}  // namespace
