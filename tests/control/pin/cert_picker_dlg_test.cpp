// The certificate picker: the filter decides which certificates are listed;
// OK answers the chosen certificate's place in the store.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>

#include "accessible_names.h"
#include "cert_picker_dlg.h"
#include "certificates.h"
#include "platform/cert.h"

namespace {

// Builds a certificate with the given subject, fixed validity dates and issuer CN=Test CA, then
// parses the DER back into a platform certificate.
plat::cert::Certificate make(const std::string& subject) {
  std::string error;
  auto der = tokenctl::GenerateCertificate({{"subject", subject},
                                            {"notBefore", "2020-01-01T00:00:00Z"},
                                            {"notAfter", "2035-06-30T00:00:00Z"},
                                            {"keyBits", 1024u},
                                            {"issuer", "CN=Test CA"}},
                                           1, error);
  EXPECT_TRUE(der) << error;
  return std::move(*plat::cert::Certificate::FromDer(der->data(), der->size()));
}

class CertPickerDlgTest : public ::testing::Test {
 protected:
  // Built once per suite and kept in a static vector, so the pointers handed out by store() stay
  // valid in every test. The order is Alice, Outsider, Bob.
  static void SetUpTestSuite() {
    certs = new std::vector<plat::cert::Certificate>();
    for (const char* s : {"CN=Alice", "CN=Outsider", "CN=Bob"}) certs->push_back(make(s));
  }
  static void TearDownTestSuite() { delete certs; }
  // Pointers follow the vector's order, so the index the dialog answers is a position in this
  // vector.
  std::vector<const plat::cert::Certificate*> store() const {
    std::vector<const plat::cert::Certificate*> s;
    for (const auto& c : *certs) s.push_back(&c);
    return s;
  }
  static std::vector<plat::cert::Certificate>* certs;
};
std::vector<plat::cert::Certificate>* CertPickerDlgTest::certs = nullptr;

TEST_F(CertPickerDlgTest, ListsWhatTheFilterAcceptsAndAnswersItsPlace) {
  int asked = 0;
  opalgate::CertificateFilter filter = [&](const plat::cert::Certificate& c) {
    ++asked;
    return plat::cert::SimpleDisplayName(c) != "Outsider";
  };
  CCertPickerDlg dialog(store(), filter);
  // The filter ran once per certificate while the dialog was being built.
  EXPECT_EQ(asked, 3);
  QTreeWidget* list = dialog.List();
  // Outsider is filtered out, so two rows remain. Column 1 shows the issuer's display name.
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(list->topLevelItem(0)->text(0), QStringLiteral("Alice"));
  EXPECT_EQ(list->topLevelItem(0)->text(1), QStringLiteral("Test CA"));
  EXPECT_EQ(list->topLevelItem(1)->text(0), QStringLiteral("Bob"));
  // OK stays disabled until a row is selected.
  EXPECT_FALSE(dialog.OkButton()->isEnabled());
  // Every control in the dialog has an accessible name, and the list's name is fixed text.
  EXPECT_EQ(kstest::UnnamedControls(&dialog), std::vector<std::string>{});
  EXPECT_EQ(QAccessible::queryAccessibleInterface(list)->text(QAccessible::Name),
            QStringLiteral("选择要使用的证书。"));

  dialog.show();
  list->setCurrentItem(list->topLevelItem(1));
  ASSERT_TRUE(dialog.OkButton()->isEnabled());
  dialog.OkButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  // Row 1 (Bob) answers 2, its place in the store rather than in the list, because Outsider at
  // store index 1 was not listed.
  EXPECT_EQ(dialog.Chosen(), std::optional<size_t>(2));
}

TEST_F(CertPickerDlgTest, EmptyWhenNothingPassesAndCancelChoosesNothing) {
  // A filter that refuses every certificate leaves the list empty. Cancel then rejects the dialog
  // and nothing is chosen.
  CCertPickerDlg dialog(store(), [](const plat::cert::Certificate&) { return false; });
  EXPECT_EQ(dialog.List()->topLevelItemCount(), 0);
  dialog.show();
  dialog.CancelButton()->click();
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
  EXPECT_EQ(dialog.Chosen(), std::nullopt);
}

}  // namespace
