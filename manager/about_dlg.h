// The About box; every text comes from section "AboutDlg".
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
 public:
  static constexpr int IDC_VERSION = 1116;
  explicit CAboutDlg(QWidget* parent = nullptr);
  QLabel* Label(int controlId) const;
  QPushButton* OkButton() const { return ok_; }

 private:
  QLabel* addr_;
  QLabel* name_;
  QLabel* email_;
  QLabel* tel_;
  QLabel* url_;
  QLabel* version_;
  QPushButton* ok_;
};
