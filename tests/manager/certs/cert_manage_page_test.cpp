// The certificate page against scripted containers: the tree, the
// descriptions, and the view action through the desktop-handler port.
#include <gtest/gtest.h>

#include <unistd.h>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <regex>

#include "cert_fake.h"
#include "cert_manage_page.h"
#include "cert_viewer_dlg.h"
#include "current_device.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

// A failing row comparison shows the rows, not their bytes.
void PrintTo(const CertField& f, std::ostream* os) { *os << f.key << " = \"" << f.value << '"'; }

namespace {

// Each test activates the page against a fresh fake with UTC time and "Reader 0" current, and the
// clock set so may2012.der is inside its warning period. The page is the last member, so it is
// destroyed before the fakes it uses.
class CertPage : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    InstallCertFake();
    SetMessageBoxes(&boxes);
    SetCurrentDeviceName("Reader 0");
    // may2012.der expires 10 days from now; far.der in 2040.
    clock.SetUnix(kMayEnd - 10 * 86400);
    plat::SetClockForTesting(&clock);
    // Viewing records the temporary file's path here instead of opening it.
    CCertManagePage::Opener() = [this](const std::string& path) { opened.push_back(path); };
  }
  void TearDown() override {
    // Clearing the opener keeps a later test from calling a lambda that holds this fixture's
    // destroyed this.
    CCertManagePage::Opener() = nullptr;
    plat::SetClockForTesting(nullptr);
    SetMessageBoxes(nullptr);
  }

  // Both key pairs are present with a certificate each: the exchange one (key spec 1) is
  // may2012.der, nearly due, and the signature one (key spec 2) is far.der, still valid.
  static FakeContainer Both(const std::string& name) {
    FakeContainer c;
    c.keyFlags = 3;
    c.exchangeCert = 1;
    c.signatureCert = 1;
    c.name = name;
    c.exchangeDer = ReadDer("may2012.der");
    c.signatureDer = ReadDer("far.der");
    return c;
  }
  // One top-level tree entry with its label, its item data and its children's labels and data; the
  // defaulted == compares all three.
  struct Entry {
    std::string text;
    uint32_t data;
    std::vector<std::pair<std::string, uint32_t>> children;
    bool operator==(const Entry&) const = default;
  };
  // Snapshots the tree so a whole expected layout can be compared in one expectation.
  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    QTreeWidget* tree = page.Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* t = tree->topLevelItem(i);
      Entry e{t->text(0).toStdString(), CCertManagePage::EntryData(t), {}};
      for (int k = 0; k < t->childCount(); ++k) {
        e.children.emplace_back(t->child(k)->text(0).toStdString(),
                                CCertManagePage::EntryData(t->child(k)));
      }
      out.push_back(e);
    }
    return out;
  }
  // child -1 selects the top-level entry itself; the page then describes whatever item becomes
  // current.
  void Select(int top, int child = -1) {
    QTreeWidgetItem* t = page.Tree()->topLevelItem(top);
    ASSERT_NE(t, nullptr);
    page.Tree()->setCurrentItem(child < 0 ? t : t->child(child));
  }
  static std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // may2012.der is valid from 2012-05-04 12:00 to 2014-05-04 12:00 UTC.
  static constexpr int64_t kMayStart = 1336132800;
  static constexpr int64_t kMayEnd = 1399204800;
  FakeRoot root;
  RecordingMessageBoxes boxes;
  plat::ManualClock clock;
  std::vector<std::string> opened;
  CCertManagePage page;
};

// Empty containers, a record not in use and a failed list read all leave no entries, no
// description, view disabled, and no message box.
TEST_F(CertPage, NothingToListLeavesTheTreeEmpty) {
  FakeContainer unused = Both("c0");
  unused.inUse = 0;
  struct Case {
    const char* what;
    std::vector<FakeContainer> containers;
    bool listFails;
  } cases[] = {
      {"no containers", {}, false},
      {"in-use word 0", {unused}, false},
      {"list read fails", {Both("c0")}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Certs().containers = c.containers;
    Certs().listFails = c.listFails;
    // Each activation rebuilds the tree from the fake's current state.
    page.OnSetActive();
    EXPECT_EQ(page.Tree()->topLevelItemCount(), 0);
    EXPECT_EQ(page.DescriptionText(), "");
    EXPECT_TRUE(page.Description()->toPlainText().isEmpty());
    EXPECT_FALSE(page.ViewButton()->isEnabled());
  }
  EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(CertPage, ContainersWithTheirCertificates) {
  FakeContainer noExchange = Both("c1");
  noExchange.exchangeCert = 0;  // key pair without a stored certificate
  FakeContainer exchangeOnly = Both("c2");
  exchangeOnly.keyFlags = 1;  // a signature certificate without its key pair
  Certs().containers = {Both("c0"), noExchange, exchangeOnly};
  page.OnSetActive();
  // Each certificate gets its own top-level entry under its container's name, so c0 appears twice.
  // c1 (no stored exchange certificate) lists only its signature, and c2 (keyFlags 1) lists only
  // its exchange one though signatureCert is set. The top-level data run 0x1000, 0x1001, 0x1002
  // with the container's record.
  const std::vector<Entry> expected = {
      {"c0", 0x1000, {{"IDS_KEYEXCHANGE_CERT (IDS_STATE_EXPIRES_SOON)", 0x110000}}},
      {"c0", 0x1000, {{"IDS_SIGNATURE_CERT (IDS_STATE_VALID)", 0x120000}}},
      {"c1", 0x1001, {{"IDS_SIGNATURE_CERT (IDS_STATE_VALID)", 0x120000}}},
      {"c2", 0x1002, {{"IDS_KEYEXCHANGE_CERT (IDS_STATE_EXPIRES_SOON)", 0x110000}}},
  };
  EXPECT_EQ(Entries(), expected);
  // Activating the page records it as the current device's last active page.
  EXPECT_EQ(CurrentDevice().lastActivePage, 2);

  // The first entry is selected at once and described.
  EXPECT_EQ(
      page.DescriptionText(),
      "IDS_CONTAINERc0IDS_RIGHT_PARENTHESIS\r\n  IDS_KEYEXCHANGE_CERT (IDS_STATE_EXPIRES_SOON)");
  // A container entry is what is selected, so there is no certificate to view.
  EXPECT_FALSE(page.ViewButton()->isEnabled());
}

TEST_F(CertPage, OneKeyPairTokensLabelEveryCertificateAlike) {
  // With twoRsa 0 both certificates get the same plain label, while their states and data still
  // differ.
  Certs().twoRsa = 0;
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  const std::vector<Entry> expected = {
      {"c0", 0x1000, {{"IDS_CERT (IDS_STATE_EXPIRES_SOON)", 0x110000}}},
      {"c0", 0x1000, {{"IDS_CERT (IDS_STATE_VALID)", 0x120000}}},
  };
  EXPECT_EQ(Entries(), expected);
}

// Each state of the certificate list, as time goes by; an unreadable
// certificate keeps its bare label.
TEST_F(CertPage, TheListShowsEachCertificatesValidityState) {
  FakeContainer c = Both("c0");
  Certs().containers = {c};
  const struct {
    int64_t now;
    const char* exchange;
  } cases[] = {
      {kMayStart - 60, "IDS_KEYEXCHANGE_CERT (IDS_STATE_NOT_YET_VALID)"},
      {kMayEnd - 200 * 86400, "IDS_KEYEXCHANGE_CERT (IDS_STATE_VALID)"},
      {kMayEnd - 86400, "IDS_KEYEXCHANGE_CERT (IDS_STATE_EXPIRES_SOON)"},
      {kMayEnd + 60, "IDS_KEYEXCHANGE_CERT (IDS_STATE_EXPIRED)"},
  };
  // Sixty seconds before the start, 200 days before the end, one day before the end (within the
  // default 30-day period) and sixty seconds after the end give the four states in turn.
  for (const auto& k : cases) {
    clock.SetUnix(k.now);
    page.OnSetActive();
    ASSERT_EQ(Entries().size(), 2u);
    EXPECT_EQ(Entries()[0].children[0].first, k.exchange);
  }
  // Once the exchange certificate cannot be decoded, its entry keeps the bare label with no state
  // in parentheses.
  Certs().containers[0].exchangeDer = {0x30, 0x03, 0x02, 0x01, 0x01};
  page.OnSetActive();
  EXPECT_EQ(Entries()[0].children[0].first, "IDS_KEYEXCHANGE_CERT");
}

TEST_F(CertPage, CertificateDescriptionWithLocalDates) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0, 0);
  // Dates in the description are local and without leading zeros, unlike the viewer's rows.
  EXPECT_EQ(page.DescriptionText(),
            "IDS_ISSUE_TOAlice Zhang\r\nIDS_ISSUERTest Bank CA\r\n"
            "IDS_VALIDITY 2012-5-4 IDS_TO 2014-5-4 ");
  EXPECT_TRUE(page.ViewButton()->isEnabled());
  // Selecting a certificate entry reads that certificate again, here with key spec 1.
  EXPECT_EQ(Certs().readCerts.back(), "c0/1");

  // An issuer without a common name shows its organisation.
  Select(1, 0);
  EXPECT_EQ(page.DescriptionText(),
            "IDS_ISSUE_TOBob Li\r\nIDS_ISSUERFar Issuer\r\nIDS_VALIDITY 2012-5-4 IDS_TO 2040-1-1 ");
  // The second top-level entry is the signature certificate, read with key spec 2.
  EXPECT_EQ(Certs().readCerts.back(), "c0/2");
}

TEST_F(CertPage, UnreadableOrUndecodableCertificateShowsNothing) {
  FakeContainer garbage = Both("c0");
  garbage.exchangeDer = {0x30, 0x03, 0x02, 0x01, 0x01};
  FakeContainer unreadable = Both("c1");
  unreadable.unreadable = true;
  Certs().containers = {garbage, unreadable};
  page.OnSetActive();
  // Each Both container gives two top-level entries, so entry 0 is c0's undecodable exchange
  // certificate and entry 2 is c1's first one, whose read fails.
  for (int top : {0, 2}) {
    Select(top, 0);
    EXPECT_EQ(page.DescriptionText(), "");
    EXPECT_FALSE(page.ViewButton()->isEnabled());
  }
}

// Neither a double-click nor the view action on a container entry opens anything, and no temporary
// file is written.
TEST_F(CertPage, DoubleClickOnAContainerOpensNothing) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0);
  page.OnDblClick(page.Tree()->topLevelItem(0));
  page.OnViewCert();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(fs::is_empty(plat::TempDir()));
}

// The exchange and then the signature certificate are selected; the double-click opens the one
// read last, far.der.
TEST_F(CertPage, ViewOpensTheCertificateReadLast) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0, 0);
  Select(1, 0);
  page.OnDblClick(page.Tree()->topLevelItem(1)->child(0));
  ASSERT_EQ(opened.size(), 1u);
  const fs::path path = opened[0];
  EXPECT_EQ(path.parent_path(), plat::TempDir());
  // GetTempFileName keeps three letters of the prefix "Cert".
  EXPECT_TRUE(
      std::regex_match(path.filename().string(), std::regex("Cer[0-9A-F]{1,4}\\.tmp\\.cer")));
  EXPECT_EQ(FileBytes(path), ReadDer("far.der"));
  // The unique-name request leaves its empty file behind.
  fs::path empty = path;
  // Dropping the ".cer" extension gives the name the unique-name request created.
  empty.replace_extension();
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  // Other users get no read permission on the written certificate file.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read, fs::perms::none);

  // A second view writes a new file under a new name, with the same bytes.
  page.OnViewCert();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[1], opened[0]);
  EXPECT_EQ(FileBytes(opened[1]), ReadDer("far.der"));
}

// The viewer's rows; known answers from `openssl x509 -text -fingerprint`.
TEST(CertViewer, RowsHoldWhatAHolderChecks) {
  struct Case {
    const char* file;
    const char* tz;
    std::vector<CertField> rows;
  };
  const Case cases[] = {
      {"may2012.der",
       "UTC",
       {{"IDS_VERSION", "V3"},
        {"IDS_SERIAL", "12 34"},
        {"IDS_SIGNATURE_ALG", "ecdsa-with-SHA256"},
        {"IDS_ISSUER_DN", "CN=Test Bank CA"},
        {"IDS_NOT_BEFORE", "2012-05-04 12:00:00"},
        {"IDS_NOT_AFTER", "2014-05-04 12:00:00"},
        {"IDS_SUBJECT_DN", "CN=Alice Zhang, O=Acme"},
        {"IDS_PUBLIC_KEY", "EC (256 IDS_BITS)"},
        {"IDS_THUMBPRINT_SHA1", "d1 37 10 f0 65 cc a8 6d 92 40 71 0f 9d 94 d0 fb 83 bb 6d 7f"},
        {"IDS_THUMBPRINT_SHA256",
         "7a 51 34 a2 d6 52 ae a8 1d 25 5b 0a 11 4e 56 1b cf 6f b0 95 c1 80 11 35 8f 07 d9 81 af "
         "ba 06 f9"}}},
      // Local time (China, UTC+8); the serial's leading 00 byte is kept.
      {"rsa_usage.der",
       "CST-8",
       {{"IDS_VERSION", "V3"},
        {"IDS_SERIAL", "00 c1 05"},
        {"IDS_SIGNATURE_ALG", "sha256WithRSAEncryption"},
        {"IDS_ISSUER_DN", "CN=Carol Wu, O=Orbank"},
        {"IDS_NOT_BEFORE", "2026-12-17 04:36:05"},
        {"IDS_NOT_AFTER", "2031-12-17 04:36:05"},
        {"IDS_SUBJECT_DN", "CN=Carol Wu, O=Orbank"},
        {"IDS_PUBLIC_KEY", "RSA (2048 IDS_BITS)"},
        // Values in the holder's language, not OpenSSL's English.
        {"IDS_KEY_USAGE", "IDS_KU_DIGITAL_SIGNATURE, IDS_KU_KEY_ENCIPHERMENT"},
        {"IDS_BASIC_CONSTRAINTS", "IDS_BC_END_ENTITY"},
        {"IDS_THUMBPRINT_SHA1", "1a 1a ad 42 16 48 89 3c 32 11 66 bc 6a 98 11 5e bc 90 4a a8"},
        {"IDS_THUMBPRINT_SHA256",
         "20 af 2b e3 bb 6f 6c 6b d9 63 c7 64 4a 9e 82 79 0c e4 e6 b4 00 94 5a 38 da 17 1f 22 3e "
         "6e 0f a4"}}},
  };
  InstallCertFake();
  for (const Case& c : cases) {
    // Each case's times are formatted in its own zone; "CST-8" is the POSIX form of eight hours
    // ahead of UTC.
    setenv("TZ", c.tz, 1);
    tzset();
    const std::vector<uint8_t> der = ReadDer(c.file);
    const auto cert = plat::cert::Certificate::FromDer(der.data(), der.size());
    ASSERT_TRUE(cert) << c.file;
    EXPECT_EQ(DescribeCertificate(*cert), c.rows) << c.file;
  }
  // UTC is put back so later tests format times as they expect.
  setenv("TZ", "UTC", 1);
  tzset();
}

// A row's key is matched by its text wherever that text is kept.
TEST(CertViewer, RowsMatchByTheTextOfTheirKeys) {
  const std::string serial = "IDS_SERIAL";  // the key's text, copied elsewhere
  // serial.c_str() is a different pointer with the same text, so equality has to compare key text,
  // not key addresses.
  EXPECT_EQ((CertField{serial.c_str(), "12 34"}), (CertField{"IDS_SERIAL", "12 34"}));
  EXPECT_NE((CertField{serial.c_str(), "12 34"}), (CertField{"IDS_SERIAL", "12 35"}));
  EXPECT_NE((CertField{"IDS_ISSUER_DN", "CN=A"}), (CertField{"IDS_SUBJECT_DN", "CN=A"}));
}

TEST(CertViewer, TheDialogShowsTheFileOrSaysItCannot) {
  InstallCertFake();
  setenv("TZ", "UTC", 1);
  tzset();
  CCertViewerDlg dlg(ReadDer("far.der"));
  EXPECT_EQ(dlg.windowTitle(), "CAPTION");
  // The dialog summary separates lines with \n and shows full times, unlike the page description's
  // \r\n and bare dates.
  EXPECT_EQ(dlg.Summary()->text(),
            "IDS_ISSUE_TOBob Li\nIDS_ISSUERFar Issuer\nIDS_VALID_FROM 2012-05-04 12:00:00 IDS_TO "
            "2040-01-01 12:00:00");
  // far.der gives ten rows, with the serial second.
  ASSERT_EQ(dlg.Fields()->topLevelItemCount(), 10);
  EXPECT_EQ(dlg.Fields()->topLevelItem(1)->text(0), "IDS_SERIAL");
  EXPECT_EQ(dlg.ValueText()->toPlainText(), "V3");  // the first row is selected
  // Row 6 is the subject name; selecting it fills the value box, and column 1 carries the same
  // text as a tooltip.
  dlg.Fields()->setCurrentItem(dlg.Fields()->topLevelItem(6));
  EXPECT_EQ(dlg.ValueText()->toPlainText(), "CN=Bob Li");
  EXPECT_EQ(dlg.Fields()->topLevelItem(6)->toolTip(1), "CN=Bob Li");

  const std::vector<uint8_t> garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
  // Bytes that do not decode give the not-readable summary and hide the field list.
  CCertViewerDlg broken(garbage);
  EXPECT_EQ(broken.Summary()->text(), "IDS_NOT_READABLE");
  EXPECT_TRUE(broken.Fields()->isHidden());
}

// CertPage::FileBytes is protected, so this fixture-less test needs its own reader.
std::vector<uint8_t> FileBytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Export from the viewer: the same bytes as DER, and a PEM that OpenSSL
// reads back to those bytes; a file that cannot be written is reported.
TEST(CertViewer, ExportWritesDerOrPemAndReportsAFailure) {
  InstallCertFake();
  RecordingMessageBoxes boxes;
  SetMessageBoxes(&boxes);
  // A per-process folder keeps concurrent runs from writing the same files.
  const fs::path dir = fs::temp_directory_path() / ("ks-export-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<uint8_t> der = ReadDer("rsa_usage.der");
  // The current chooser is kept and put back at the end, so later tests see the dialog's own
  // choice.
  const auto chooser = CCertViewerDlg::ExportChooser();
  CCertViewerDlg dlg(der);
  ASSERT_TRUE(dlg.ExportButton()->isEnabled());
  for (const bool pem : {false, true}) {
    const fs::path file = dir / (pem ? "cert.pem" : "cert.cer");
    // The chooser stands in for the save dialog and returns the path and whether PEM was chosen.
    CCertViewerDlg::ExportChooser() = [&](QWidget*) {
      return CCertViewerDlg::ExportChoice{QString::fromStdString(file.string()), pem};
    };
    dlg.ExportButton()->click();
    ASSERT_TRUE(fs::exists(file)) << pem;
    std::vector<uint8_t> written;
    if (pem) {
      const fs::path back = dir / "back.der";
      // openssl converts the PEM back to DER; a zero exit status means it parsed the file, and the
      // result must equal the original bytes.
      const std::string cmd = "openssl x509 -in '" + file.string() + "' -outform DER -out '" +
                              back.string() + "' 2>/dev/null";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
      written = FileBytesOf(back.string());
    } else {
      written = FileBytesOf(file.string());
    }
    EXPECT_EQ(written, der) << pem;
  }
  EXPECT_TRUE(boxes.shown.empty());
  // Cancelled: nothing; unwritable: the holder is told, naming the file.
  CCertViewerDlg::ExportChooser() = [](QWidget*) { return CCertViewerDlg::ExportChoice{}; };
  dlg.OnExport();
  EXPECT_TRUE(boxes.shown.empty());
  // The folder does not exist, so the write fails and a single error box names the file.
  const std::string bad = (dir / "no-such-folder" / "c.cer").string();
  CCertViewerDlg::ExportChooser() = [&](QWidget*) {
    return CCertViewerDlg::ExportChoice{QString::fromStdString(bad), false};
  };
  dlg.OnExport();
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "IDS_EXPORT_FAILED\n" + bad);
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Error);
  // A certificate that cannot be read cannot be exported either.
  CCertViewerDlg broken(std::vector<uint8_t>{0x30, 0x00});
  EXPECT_FALSE(broken.ExportButton()->isEnabled());
  CCertViewerDlg::ExportChooser() = chooser;
  SetMessageBoxes(nullptr);
  fs::remove_all(dir);
}

TEST_F(CertPage, TemporaryFileFailureIsReported) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0, 0);
  // Without the temporary folder no file can be created, so nothing opens and one error box
  // reports it.
  fs::remove_all(plat::TempDir());
  page.OnViewCert();
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "IDS_CREATE_TMPFILE_FAIL");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Error);
}

}  // namespace
