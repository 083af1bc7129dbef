// The first page of the sheet: the selected token's label, type, sizes and
// serial number (or chip identifier), with the rename and hide actions.
#pragma once

#include <functional>
#include <string>

#include "property_page.h"

class CChangeLabelDlg;
class QLabel;
class QLineEdit;
class QPushButton;

class CDeviceInfoPage : public CPropertyPage {
  Q_OBJECT

 public:
  static constexpr int IDC_LABEL_LINE = 1005;
  static constexpr int IDC_LABEL = 1004;
  static constexpr int IDC_TYPE_STATIC = 1060;
  static constexpr int IDC_TYPE = 1059;
  static constexpr int IDC_TOTAL_STATIC = 1061;
  static constexpr int IDC_TOTAL = 1058;
  static constexpr int IDC_FREE_STATIC = 1006;
  static constexpr int IDC_FREE = 1000;
  static constexpr int IDC_SERIAL_STATIC = 1007;
  static constexpr int IDC_SERIAL = 1001;
  // Beyond the template: the key serial other programs show (the serial
  // field shows the chip identifier), and a word while no token is in.
  static constexpr int IDC_KEY_SERIAL_STATIC = 1090;
  static constexpr int IDC_KEY_SERIAL = 1091;
  static constexpr int IDC_NO_TOKEN = 1092;
  static constexpr int IDC_CHANGE_LABEL = 1009;
  static constexpr int IDOK_HIDE = 1;

  explicit CDeviceInfoPage(QWidget* parent = nullptr);
  ~CDeviceInfoPage() override;

  bool OnSetActive() override;
  // Button 1009.
  void OnChangeLabel();
  // IDOK: hides the main window.
  void OnOK();

  // Runs the label dialog modally; true when it ended with OK. Tests answer
  // the dialog through here.
  static std::function<bool(CChangeLabelDlg&)>& LabelDialogRunner();

  // The chip identifier of the selected token read through the reader
  // library; empty when any step fails.
  static std::string ReadChipId();

 protected:
  bool OnInitDialog() override;

 private:
  void pushMembers();

  QLabel* labelLine_;
  QLineEdit* label_;
  QLineEdit* type_;
  QLineEdit* total_;
  QLineEdit* free_;
  QLineEdit* serial_;
  QLineEdit* keySerial_;
  QLabel* noToken_;
  QPushButton* change_;
  QPushButton* hide_;
  bool renameAllowed_ = true;
  // The four text members bound to 1000, 1001, 1058 and 1059.
  std::string freeText_, serialText_, totalText_, typeText_;
};
