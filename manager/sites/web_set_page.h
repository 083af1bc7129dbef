// The web settings page: the holder's list of bank sites and the switch that
// opens them when a token is inserted, saved to [Setting] of URLSet.ini.
#pragma once

#include <string>

#include "property_page.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;

class CWebSetPage : public CPropertyPage {
  Q_OBJECT

 public:
  static constexpr int IDC_GRP_SET = 1088;
  static constexpr int IDC_URL_EDIT = 1063;
  static constexpr int IDC_ADD_BTN = 1064;
  static constexpr int IDC_URL_LIST = 1062;
  static constexpr int IDC_DELURL_BTN = 1065;
  static constexpr int IDC_URL_CHECK = 1066;
  static constexpr int IDC_SET_BTN = 1013;
  static constexpr int IDC_STATIC_NOTE = 1011;
  static constexpr int IDOK_HIDE = 1;

  // `file` empty: URLSet.ini at its usual place.
  explicit CWebSetPage(std::string file = {}, QWidget* parent = nullptr);
  ~CWebSetPage() override;

  bool OnSetActive() override;
  void OnAdd();
  void OnDelete();
  void OnToggle();
  void OnSave();
  void OnOK();

  QLineEdit* AddressEdit() const { return address_; }
  QListWidget* List() const { return list_; }
  QCheckBox* OpenOnInsert() const { return check_; }
  bool PageState() const { return on_; }

 protected:
  bool OnInitDialog() override;

 private:
  std::string file() const;
  void insertSorted(const QString& text);
  bool save();

  std::string file_;
  QLineEdit* address_;
  QListWidget* list_;
  QCheckBox* check_;
  bool on_ = false;
};
