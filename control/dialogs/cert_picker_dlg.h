// CCertPickerDlg: the certificate picker over the user's personal store.
// The filter callback decides, certificate by certificate, which are offered;
// OK closes with the chosen one.
#pragma once

#include <QDialog>

#include <optional>
#include <vector>

#include "dialog_port.h"

class QTreeWidget;
class QPushButton;

class CCertPickerDlg : public QDialog {
 public:
  CCertPickerDlg(const std::vector<const plat::cert::Certificate*>& store,
                 const opalgate::CertificateFilter& filter, QWidget* parent = nullptr);

  // The index in the store of the certificate chosen with OK.
  std::optional<size_t> Chosen() const { return chosen_; }

  QTreeWidget* List() const { return list_; }
  QPushButton* OkButton() const { return ok_; }
  QPushButton* CancelButton() const { return cancel_; }

  void OnOK();

 private:
  std::optional<size_t> chosen_;
  QTreeWidget* list_ = nullptr;
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};
