#include "cert_viewer_dlg.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QDialogButtonBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdio>

#include "middleware_table.h"

namespace {

constexpr const char* kSection = "CertViewerDlg";

QString text(const char* key) { return QString::fromUtf8(LngText(kSection, key).c_str()); }

std::string localTimeText(time_t utc) {
  const plat::cert::SystemTime t = plat::cert::LocalTime(utc);
  char buf[64] = {};
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

// "00c105" as "00 c1 05": the serial as the holder compares it with a bank's letter.
std::string spacedPairs(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (!out.empty()) out += ' ';
    out += hex.substr(i, 2);
  }
  return out;
}

std::string digestText(const std::vector<uint8_t>& der, const EVP_MD* md) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(der.data(), der.size(), digest, &length, md, nullptr) != 1) return {};
  return plat::cert::FormatHexDump(digest, length);
}

std::string algorithmText(const std::string& oid) {
  const int nid = OBJ_txt2nid(oid.c_str());
  return nid == NID_undef ? oid : OBJ_nid2ln(nid);
}

std::string publicKeyText(const plat::cert::Certificate& cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (!key) return {};
  const char* type = EVP_PKEY_get0_type_name(key);
  char buf[96] = {};
  std::snprintf(buf, sizeof buf, "%s (%d %s)", type ? type : "?", EVP_PKEY_get_bits(key),
                LngText(kSection, "IDS_BITS").c_str());
  return buf;
}

// OpenSSL's one-line text of an extension, or "" when the certificate has none.
std::string extensionText(const plat::cert::Certificate& cert, int nid) {
  const int at = X509_get_ext_by_NID(cert.get(), nid, -1);
  if (at < 0) return {};
  X509_EXTENSION* ext = X509_get_ext(cert.get(), at);
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  std::string out;
  if (X509V3_EXT_print(bio, ext, 0, 0) == 1) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    if (n > 0) out.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

}  // namespace

std::vector<CertField> DescribeCertificate(const plat::cert::Certificate& cert) {
  using plat::cert::NameSide;
  using plat::cert::NameStrType;
  std::vector<CertField> rows;
  char version[24];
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
  if (std::string usage = extensionText(cert, NID_key_usage); !usage.empty())
    rows.push_back({"IDS_KEY_USAGE", usage});
  if (std::string basic = extensionText(cert, NID_basic_constraints); !basic.empty())
    rows.push_back({"IDS_BASIC_CONSTRAINTS", basic});
  rows.push_back({"IDS_THUMBPRINT_SHA1", digestText(cert.Der(), EVP_sha1())});
  rows.push_back({"IDS_THUMBPRINT_SHA256", digestText(cert.Der(), EVP_sha256())});
  return rows;
}

CCertViewerDlg::CCertViewerDlg(const std::vector<uint8_t>& der, QWidget* parent) : QDialog(parent) {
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
  value_->setMaximumHeight(fontMetrics().lineSpacing() * 4 + 12);
  // Neither box has a caption; a screen reader speaks these names instead.
  fields_->setAccessibleName(text("IDS_FIELD_LIST"));
  value_->setAccessibleName(text("IDS_FIELD_VALUE"));
  auto* buttons = new QDialogButtonBox;
  ok_ = buttons->addButton(text("IDOK"), QDialogButtonBox::AcceptRole);
  ok_->setDefault(true);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(summary_);
  layout->addWidget(fields_, 1);
  layout->addWidget(value_);
  layout->addWidget(buttons);
  resize(520, 460);

  const auto cert = plat::cert::Certificate::FromDer(der.data(), der.size());
  if (!cert) {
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
  dlg.exec();
}
