// CShowkeyDlg: asks the user which of the inserted tokens a method should
// use. One row per token (label, reader name, key serial); OK with a row
// chosen closes with that row's reader name.
#pragma once

#include <QDialog>

#include <functional>
#include <string>
#include <vector>

#include "dialog_port.h"

class QTreeWidget;
class QPushButton;

class CShowkeyDlg : public QDialog {
 public:
  // Shows a notice box (text, caption); a QMessageBox unless replaced.
  using Notice = std::function<void(const QString& text, const QString& caption)>;

  explicit CShowkeyDlg(std::vector<opalgate::TokenChoiceRow> rows, QWidget* parent = nullptr,
                       Notice notice = {});

  // The reader name of the row chosen with OK; empty until then.
  const std::string& ChosenReader() const { return chosen_; }

  QTreeWidget* List() const { return list_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  // The OK button's handler: with no row selected the user is told to choose
  // one and the dialog stays open.
  void OnOK();

 private:
  std::vector<opalgate::TokenChoiceRow> rows_;
  Notice notice_;
  std::string chosen_;
  QTreeWidget* list_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
