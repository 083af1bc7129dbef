// The certificate page against scripted containers: the tree, the
// descriptions, and the view action through the desktop-handler port.
#include <gtest/gtest.h>

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "cert_fake.h"
#include "cert_manage_page.h"
#include "current_device.h"
#include "fake_middleware.h"
#include "fake_root.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace {

class CertPage : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    InstallCertFake();
    SetMessageBoxes(&boxes);
    SetCurrentDeviceName("Reader 0");
    CCertManagePage::Opener() = [this](const std::string& path) { opened.push_back(path); };
  }
  void TearDown() override {
    CCertManagePage::Opener() = nullptr;
    SetMessageBoxes(nullptr);
  }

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
  struct Entry {
    std::string text;
    uint32_t data;
    std::vector<std::pair<std::string, uint32_t>> children;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> Entries() const {
    std::vector<Entry> out;
    QTreeWidget* tree = page.Tree();
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
      QTreeWidgetItem* t = tree->topLevelItem(i);
      Entry e{t->text(0).toStdString(), CCertManagePage::EntryData(t), {}};
      for (int k = 0; k < t->childCount(); ++k) {
        e.children.emplace_back(t->child(k)->text(0).toStdString(), CCertManagePage::EntryData(t->child(k)));
      }
      out.push_back(e);
    }
    return out;
  }
  void Select(int top, int child = -1) {
    QTreeWidgetItem* t = page.Tree()->topLevelItem(top);
    ASSERT_NE(t, nullptr);
    page.Tree()->setCurrentItem(child < 0 ? t : t->child(child));
  }
  static std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  FakeRoot root;
  RecordingMessageBoxes boxes;
  std::vector<std::string> opened;
  CCertManagePage page;
};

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
  exchangeOnly.keyFlags = 1;    // a signature certificate without its key pair
  Certs().containers = {Both("c0"), noExchange, exchangeOnly};
  page.OnSetActive();
  const std::vector<Entry> expected = {
      {"c0", 0x1000, {{"IDS_KEYEXCHANGE_CERT", 0x110000}}},
      {"c0", 0x1000, {{"IDS_SIGNATURE_CERT", 0x120000}}},
      {"c1", 0x1001, {{"IDS_SIGNATURE_CERT", 0x120000}}},
      {"c2", 0x1002, {{"IDS_KEYEXCHANGE_CERT", 0x110000}}},
  };
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(CurrentDevice().lastActivePage, 2);

  // The first entry is selected at once and described.
  EXPECT_EQ(page.DescriptionText(), "IDS_CONTAINERc0IDS_RIGHT_PARENTHESIS\r\n  IDS_KEYEXCHANGE_CERT");
  EXPECT_FALSE(page.ViewButton()->isEnabled());
}

TEST_F(CertPage, OneKeyPairTokensLabelEveryCertificateAlike) {
  Certs().twoRsa = 0;
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  const std::vector<Entry> expected = {
      {"c0", 0x1000, {{"IDS_CERT", 0x110000}}},
      {"c0", 0x1000, {{"IDS_CERT", 0x120000}}},
  };
  EXPECT_EQ(Entries(), expected);
}

TEST_F(CertPage, CertificateDescriptionWithLocalDates) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0, 0);
  EXPECT_EQ(page.DescriptionText(),
            "IDS_ISSUE_TOAlice Zhang\r\nIDS_ISSUERTest Bank CA\r\n"
            "IDS_VALIDITY 2012-5-4 IDS_TO 2014-5-4 ");
  EXPECT_TRUE(page.ViewButton()->isEnabled());
  EXPECT_EQ(Certs().readCerts.back(), "c0/1");

  // An issuer without a common name shows its organisation.
  Select(1, 0);
  EXPECT_EQ(page.DescriptionText(),
            "IDS_ISSUE_TOBob Li\r\nIDS_ISSUERFar Issuer\r\nIDS_VALIDITY 2012-5-4 IDS_TO 2040-1-1 ");
  EXPECT_EQ(Certs().readCerts.back(), "c0/2");
}

TEST_F(CertPage, UnreadableOrUndecodableCertificateShowsNothing) {
  FakeContainer garbage = Both("c0");
  garbage.exchangeDer = {0x30, 0x03, 0x02, 0x01, 0x01};
  FakeContainer unreadable = Both("c1");
  unreadable.unreadable = true;
  Certs().containers = {garbage, unreadable};
  page.OnSetActive();
  for (int top : {0, 2}) {
    Select(top, 0);
    EXPECT_EQ(page.DescriptionText(), "");
    EXPECT_FALSE(page.ViewButton()->isEnabled());
  }
}

TEST_F(CertPage, DoubleClickOnAContainerOpensNothing) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0);
  page.OnDblClick(page.Tree()->topLevelItem(0));
  page.OnViewCert();
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(fs::is_empty(plat::TempDir()));
}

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
  EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("Cer[0-9A-F]{1,4}\\.tmp\\.cer")));
  EXPECT_EQ(FileBytes(path), ReadDer("far.der"));
  // The unique-name request leaves its empty file behind.
  fs::path empty = path;
  empty.replace_extension();
  EXPECT_TRUE(fs::exists(empty));
  EXPECT_EQ(fs::file_size(empty), 0u);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::others_read, fs::perms::none);

  page.OnViewCert();
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_NE(opened[1], opened[0]);
  EXPECT_EQ(FileBytes(opened[1]), ReadDer("far.der"));
}

TEST_F(CertPage, TemporaryFileFailureIsReported) {
  Certs().containers = {Both("c0")};
  page.OnSetActive();
  Select(0, 0);
  fs::remove_all(plat::TempDir());
  page.OnViewCert();
  EXPECT_TRUE(opened.empty());
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "IDS_CREATE_TMPFILE_FAIL");
  EXPECT_EQ(boxes.shown[0].icon, MbIcon::Error);
}

}  // namespace
