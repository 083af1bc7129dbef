/*
 * Turns DER bytes into a modal dialog: a summary label of subject, issuer and local validity, a
 * two-column list of the rows from DescribeCertificate, and a box showing the whole value of the
 * current row. The platform certificate wrapper decodes the bytes, and OpenSSL supplies
 * fingerprints, algorithm names, the key description and extensions. The export button asks
 * ExportChooser for a file and form, then WriteCertificate writes the kept DER or a PEM encoding
 * of it. ShowFile reads a file of at most 1 MiB and runs the dialog until it is closed.
 */
#include "cert_viewer_dlg.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "middleware_table.h"
#include "ports.h"
#include "startup_values.h"

namespace {

constexpr const char* kSection = "CertViewerDlg";

QString text(const char* key) { return QString::fromUtf8(LngText(kSection, key).c_str()); }

std::string localTimeText(time_t utc) {
  const plat::cert::SystemTime t = plat::cert::LocalTime(utc);
  char buf[64] = {};
  // Zero-padded and with seconds, so both ends of the validity can be compared to the second.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// "00c105" as "00 c1 05": the serial as the holder compares it with a bank's letter.
std::string spacedPairs(const std::string& hex) {
  std::string out;
  // Odd-length input leaves a single digit as the last group: "abc" gives "ab c".
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string digestText(const std::vector<uint8_t>& der, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The digest covers the whole DER encoding, as a fingerprint does; a failed digest gives an
  // empty value rather than a partial one.
  if (EVP_Digest(der.data(), der.size(), digest, &length, md, nullptr) != 1) return {};
  return plat::cert::FormatHexDump(digest, length);
}

std::string algorithmText(const std::string& oid) {
  const int nid = OBJ_txt2nid(oid.c_str());
  // A dotted OID that OpenSSL knows becomes its long name, so "1.2.840.113549.1.1.11" becomes
  // "sha256WithRSAEncryption"; an unknown one is shown as given.
  return nid == NID_undef ? oid : OBJ_nid2ln(nid);
}

std::string publicKeyText(const plat::cert::Certificate& cert) {
  // A get0 call: the key stays owned by the certificate and is not freed here.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return {};
  const char* type = EVP_PKEY_get0_type_name(key);
  char buf[96] = {};
  // A missing type name shows as "?"; otherwise the result reads like "RSA (2048 …)" with the
  // IDS_BITS text after the size.
  std::snprintf(buf, sizeof buf, "%s (%d %s)", type ? type : "?", EVP_PKEY_get_bits(key),
                LngText(kSection, "IDS_BITS").c_str());
  return buf;
}

// The key usage bits in the holder's language, in the order of their bits.
std::string keyUsageText(const plat::cert::Certificate& cert) {
  static const std::pair<uint32_t, const char*> kBits[] = {
      {KU_DIGITAL_SIGNATURE, "IDS_KU_DIGITAL_SIGNATURE"},
      {KU_NON_REPUDIATION, "IDS_KU_NON_REPUDIATION"},
      {KU_KEY_ENCIPHERMENT, "IDS_KU_KEY_ENCIPHERMENT"},
      {KU_DATA_ENCIPHERMENT, "IDS_KU_DATA_ENCIPHERMENT"},
      {KU_KEY_AGREEMENT, "IDS_KU_KEY_AGREEMENT"},
      {KU_KEY_CERT_SIGN, "IDS_KU_KEY_CERT_SIGN"},
      {KU_CRL_SIGN, "IDS_KU_CRL_SIGN"},
      {KU_ENCIPHER_ONLY, "IDS_KU_ENCIPHER_ONLY"},
      {KU_DECIPHER_ONLY, "IDS_KU_DECIPHER_ONLY"},
  };
  // X509_get_key_usage reports every bit set when the extension is absent, so without this check a
  // certificate with no key usage would list all nine usages.
  if (X509_get_ext_by_NID(cert.get(), NID_key_usage, -1) < 0) return {};
  const uint32_t usage = X509_get_key_usage(cert.get());
  std::string out;
  for (const auto& [bit, key] : kBits) {
    if (!(usage & bit)) continue;
    if (!out.empty()) out += ", ";
    out += LngText(kSection, key);
  }
  return out;
}

// Basic constraints in the holder's language: an authority (with its path
// length limit) or an end entity.
std::string basicConstraintsText(const plat::cert::Certificate& cert) {
  // The decoded extension is a new allocation owned here, hence the free below once its fields are
  // read.
  BASIC_CONSTRAINTS* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert.get(), NID_basic_constraints, nullptr, nullptr));
  if (!bc) return {};
  std::string out = LngText(kSection, bc->ca ? "IDS_BC_CA" : "IDS_BC_END_ENTITY");
  // A missing pathlen means no limit and adds nothing; ASN1_INTEGER_get gives -1 when it cannot
  // convert, which the check drops.
  if (bc->ca && bc->pathlen) {
    const long limit = ASN1_INTEGER_get(bc->pathlen);
    if (limit >= 0) out += ", " + LngText(kSection, "IDS_BC_PATH_LENGTH") + std::to_string(limit);
  }
  BASIC_CONSTRAINTS_free(bc);
  return out;
}

}  // namespace

std::vector<CertField> DescribeCertificate(const plat::cert::Certificate& cert) {
  using plat::cert::NameSide;
  using plat::cert::NameStrType;
  std::vector<CertField> rows;
  char version[24];
  // The stored version counts from zero, so the 2 of an X.509 v3 certificate shows as "V3".
  std::snprintf(version, sizeof version, "V%ld", cert.Version() + 1);
  rows.push_back({"IDS_VERSION", version});
  rows.push_back({"IDS_SERIAL", spacedPairs(plat::cert::SerialText(cert))});
  rows.push_back({"IDS_SIGNATURE_ALG", algorithmText(cert.SignatureAlgorithmOid())});
  rows.push_back(
      {"IDS_ISSUER_DN", plat::cert::NameToStr(cert, NameSide::Issuer, NameStrType::X500)});
  rows.push_back({"IDS_NOT_BEFORE", localTimeText(cert.NotBeforeUtc())});
  rows.push_back({"IDS_NOT_AFTER", localTimeText(cert.NotAfterUtc())});
  rows.push_back(
      {"IDS_SUBJECT_DN", plat::cert::NameToStr(cert, NameSide::Subject, NameStrType::X500)});
  rows.push_back({"IDS_PUBLIC_KEY", publicKeyText(cert)});
  // An empty text means the extension is absent and its row is left out, so the list has 10 to 12
  // rows.
  if (std::string usage = keyUsageText(cert); !usage.empty())
    rows.push_back({"IDS_KEY_USAGE", usage});
  if (std::string basic = basicConstraintsText(cert); !basic.empty())
    rows.push_back({"IDS_BASIC_CONSTRAINTS", basic});
  rows.push_back({"IDS_THUMBPRINT_SHA1", digestText(cert.Der(), EVP_sha1())});
  rows.push_back({"IDS_THUMBPRINT_SHA256", digestText(cert.Der(), EVP_sha256())});
  return rows;
}

std::function<CCertViewerDlg::ExportChoice(QWidget*)>& CCertViewerDlg::ExportChooser() {
  // Created once and shared, and tests put their own answer here. The chosen filter is compared
  // with the PEM filter's text to pick the form; a cancelled dialog returns an empty file name.
  static std::function<ExportChoice(QWidget*)> chooser = [](QWidget* parent) {
    const QString der = text("IDS_EXPORT_DER");
    const QString pem = text("IDS_EXPORT_PEM");
    QString chosen;
    const QString file = QFileDialog::getSaveFileName(parent, text("IDS_EXPORT_TITLE"), QString(),
                                                      der + QStringLiteral(";;") + pem, &chosen);
    return ExportChoice{file, chosen == pem};
  };
  return chooser;
}

bool CCertViewerDlg::WriteCertificate(const std::vector<uint8_t>& der, const QString& file,
                                      bool pem) {
  QByteArray bytes(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
  if (pem) {
    // RFC 7468: base64 in lines of 64 characters between the two labels.
    const QByteArray b64 = bytes.toBase64();
    QByteArray out = "-----BEGIN CERTIFICATE-----\n";
    // A 1000-byte certificate gives 1336 base64 characters: 20 full lines of 64 and a last line of
    // 56, each ending in "\n".
    for (qsizetype at = 0; at < b64.size(); at += 64) out += b64.mid(at, 64) + '\n';
    out += "-----END CERTIFICATE-----\n";
    bytes = out;
  }
  // QSaveFile writes beside the target and replaces it only on commit, so a short write or failed
  // commit leaves any existing file as it was.
  QSaveFile f(file);
  if (!f.open(QIODevice::WriteOnly)) return false;
  return f.write(bytes) == bytes.size() && f.commit();
}

void CCertViewerDlg::OnExport() {
  const ExportChoice choice = ExportChooser()(this);
  if (choice.file.isEmpty()) return;
  // Success is silent, and a cancelled choice returned above with no message.
  if (WriteCertificate(der_, choice.file, choice.pem)) return;
  MessageBoxRequest r;
  // The failure message names the file on a line of its own.
  r.text = LngText(kSection, "IDS_EXPORT_FAILED") + "\n" + choice.file.toUtf8().toStdString();
  r.caption = AppTitle();
  r.icon = MbIcon::Error;
  MessageBoxes().Show(r);
}

CCertViewerDlg::CCertViewerDlg(const std::vector<uint8_t>& der, QWidget* parent)
    : QDialog(parent), der_(der) {
  setWindowTitle(text("CAPTION"));
  summary_ = new QLabel;
  summary_->setWordWrap(true);
  summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fields_ = new QTreeWidget;
  fields_->setColumnCount(2);
  fields_->setHeaderLabels({text("IDS_FIELD"), text("IDS_VALUE")});
  fields_->setRootIsDecorated(false);
  fields_->setTextElideMode(Qt::ElideMiddle);
  fields_->header()->setStretchLastSection(true);
  value_ = new QPlainTextEdit;
  value_->setReadOnly(true);
  // Room for about four lines of text plus the frame's margin.
  value_->setMaximumHeight(fontMetrics().lineSpacing() * 4 + 12);
  // Neither box has a caption; a screen reader speaks these names instead.
  fields_->setAccessibleName(text("IDS_FIELD_LIST"));
  value_->setAccessibleName(text("IDS_FIELD_VALUE"));
  auto* buttons = new QDialogButtonBox;
  ok_ = buttons->addButton(text("IDOK"), QDialogButtonBox::AcceptRole);
  ok_->setDefault(true);
  // Beyond the design: the holder can keep a copy (DER or PEM) for a bank
  // or another program.
  export_ = buttons->addButton(text("IDS_EXPORT"), QDialogButtonBox::ActionRole);
  connect(export_, &QPushButton::clicked, this, [this] { OnExport(); });
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(summary_);
  layout->addWidget(fields_, 1);
  layout->addWidget(value_);
  layout->addWidget(buttons);
  resize(520, 460);

  const auto cert = plat::cert::Certificate::FromDer(der.data(), der.size());
  // Bytes that do not decode leave only the notice: export disabled, list and value box hidden,
  // and none of the row handling below set up.
  if (!cert) {
    export_->setEnabled(false);
    summary_->setText(text("IDS_NOT_READABLE"));
    fields_->hide();
    value_->hide();
    return;
  }
  using plat::cert::NameSide;
  summary_->setText(
      text("IDS_ISSUE_TO") + QString::fromStdString(plat::cert::SimpleDisplayName(*cert)) + '\n' +
      text("IDS_ISSUER") +
      QString::fromStdString(plat::cert::SimpleDisplayName(*cert, NameSide::Issuer)) + '\n' +
      text("IDS_VALID_FROM") + ' ' + QString::fromStdString(localTimeText(cert->NotBeforeUtc())) +
      ' ' + text("IDS_TO") + ' ' + QString::fromStdString(localTimeText(cert->NotAfterUtc())));
  for (const CertField& f : DescribeCertificate(*cert)) {
    const QString value = QString::fromStdString(f.value);
    auto* row = new QTreeWidgetItem(fields_, {text(f.key), value});
    row->setToolTip(1, value);  // the whole value, where the column elides it
  }
  fields_->resizeColumnToContents(0);
  // Connected before the first row is made current, so the value box shows that row's value when
  // the dialog opens.
  connect(fields_, &QTreeWidget::currentItemChanged, this,
          [this](QTreeWidgetItem* row) { value_->setPlainText(row ? row->text(1) : QString()); });
  fields_->setCurrentItem(fields_->topLevelItem(0));
}

void CCertViewerDlg::ShowFile(const std::string& path, QWidget* parent) {
  QFile file(QString::fromStdString(path));
  std::vector<uint8_t> der;
  // A certificate is a few kilobytes; a larger file is none of ours.
  if (file.open(QIODevice::ReadOnly) && file.size() <= 1 << 20) {
    const QByteArray bytes = file.readAll();
    der.assign(bytes.begin(), bytes.end());
  }
  CCertViewerDlg dlg(der, parent);
  // exec blocks until the dialog closes, so the dialog can live on the stack.
  dlg.exec();
}
