// Every input and button of the pages and dialogs has a name a screen reader
// can speak, taken from the language texts beside it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "about_dlg.h"
#include "accessible_names.h"
#include "change_label_dlg.h"
#include "change_pin_page.h"
#include "device_info_page.h"
#include "fake_root.h"
#include "page_support.h"
#include "token_fake.h"

namespace {

QString nameOf(QWidget* w) {
  // Returns the Name text that Qt's accessibility layer reports for w, which is what a screen
  // reader would speak.
  return QAccessible::queryAccessibleInterface(w)->text(QAccessible::Name);
}

class AccessibleNames : public ::testing::Test {
 protected:
  void SetUp() override {
    // The token fake supplies the language texts as their identifiers, so each expected name is
    // the identifier of the label beside the field.
    InstallTokenFake();
    pages::InstallKeyboardServices();
  }
  FakeRoot root;
};

TEST_F(AccessibleNames, EveryFieldIsNamedByItsLabel) {
  CChangePINPage pin;
  pin.OnSetActive();
  // UnnamedControls lists the controls that have no name, so an empty list means every control has
  // one.
  EXPECT_EQ(kstest::UnnamedControls(&pin), std::vector<std::string>{});
  EXPECT_EQ(nameOf(pin.OldPin()), "IDS_OLD_USER_PIN");
  EXPECT_EQ(nameOf(pin.NewPin()), "IDS_NEW_USER_PIN");
  EXPECT_EQ(nameOf(pin.ConfirmPin()), "IDS_CONFIRM_NEW_USER_PIN");
  EXPECT_EQ(nameOf(pin.ChangeButton()), "IDS_CHANGE_USER_PIN");

  CDeviceInfoPage info;
  info.OnSetActive();
  EXPECT_EQ(kstest::UnnamedControls(&info), std::vector<std::string>{});
  EXPECT_EQ(nameOf(info.GetDlgItem(CDeviceInfoPage::IDC_SERIAL)), "IDC_STATIC_DEV_SERIAL_NUM");

  CChangeLabelDlg label;
  EXPECT_EQ(kstest::UnnamedControls(&label), std::vector<std::string>{});
  EXPECT_EQ(nameOf(label.PinEdit()), "IDC_STATIC_PIN");
  EXPECT_EQ(nameOf(label.LabelEdit()), "IDC_STATIC_LABEL");

  CAboutDlg about;
  // The about dialog is only checked for unnamed controls.
  EXPECT_EQ(kstest::UnnamedControls(&about), std::vector<std::string>{});
}

}  // namespace
