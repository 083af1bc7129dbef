// Kestrand's own certificate viewer: what "View Certificate" shows. A
// desktop may have no certificate handler at all (xdg-open then offers the
// file to a browser as a download), so the fields a holder checks are shown
// here: who the certificate is for and who issued it, its serial, validity
// in local time, its key and its fingerprints.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cert.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

// One row of the viewer: the language-data key of its name, and its value.
struct CertField {
  const char* key;
  std::string value;
  // Keys compare by their text: the same key written in two places need not
  // be one object (sanitizer builds keep every literal apart).
  bool operator==(const CertField& other) const {
    return std::string_view(key) == std::string_view(other.key) && value == other.value;
  }
};

// The rows, in the order shown: version, serial, signature algorithm,
// issuer, validity (local time), subject, public key, key usage and basic
// constraints when present, SHA-1 and SHA-256 fingerprints.
std::vector<CertField> DescribeCertificate(const plat::cert::Certificate& cert);

class CCertViewerDlg : public QDialog {
 public:
  // Shows the certificate in `der`; bytes that hold none show a notice instead.
  explicit CCertViewerDlg(const std::vector<uint8_t>& der, QWidget* parent = nullptr);

  QTreeWidget* Fields() const { return fields_; }
  QPlainTextEdit* ValueText() const { return value_; }
  QLabel* Summary() const { return summary_; }
  QPushButton* OkButton() const { return ok_; }

  // Reads the file (the temporary copy "View Certificate" writes) and shows it.
  static void ShowFile(const std::string& path, QWidget* parent = nullptr);

  QPushButton* ExportButton() const { return export_; }
  // Asks where to export and in which form: the file name (empty: cancelled)
  // and whether the holder chose PEM. Tests answer it through here.
  struct ExportChoice {
    QString file;
    bool pem = false;
  };
  static std::function<ExportChoice(QWidget* parent)>& ExportChooser();
  // Writes the certificate to `file` as DER or PEM; false when it could not.
  static bool WriteCertificate(const std::vector<uint8_t>& der, const QString& file, bool pem);
  // The export button: asks, writes, and says so when the file cannot be written.
  void OnExport();

 private:
  QLabel* summary_;
  QTreeWidget* fields_;
  QPlainTextEdit* value_;
  QPushButton* ok_;
  QPushButton* export_ = nullptr;
  std::vector<uint8_t> der_;
};
