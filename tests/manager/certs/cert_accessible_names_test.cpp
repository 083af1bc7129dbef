// A screen reader speaks a name for every input and button of the
// certificate page and of the certificate viewer, in both languages: the
// texts the buttons show, and for the boxes without a caption the texts the
// language data holds for them.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <initializer_list>

#include "accessible_names.h"
#include "cert_fake.h"
#include "cert_manage_page.h"
#include "cert_viewer_dlg.h"
#include "current_device.h"
#include "fake_root.h"
#include "language_texts.h"

namespace {

struct Named {
  QWidget* widget;
  const char* key;
};

void ExpectNames(QWidget* window, const char* section, std::initializer_list<Named> names) {
  EXPECT_EQ(kstest::UnnamedControls(window), std::vector<std::string>{});
  for (const Named& n : names) {
    const std::string text = LanguageText(section, n.key);
    ASSERT_FALSE(text.empty()) << n.key;
    ASSERT_NE(n.widget, nullptr) << n.key;
    EXPECT_EQ(
        QAccessible::queryAccessibleInterface(n.widget)->text(QAccessible::Name).toStdString(),
        text)
        << n.key;
  }
}

class CertNames : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    InstallCertFake();
    SetMessageBoxes(&boxes);
    SetCurrentDeviceName("Reader 0");
    ASSERT_TRUE(UseLanguage(GetParam()));
  }
  void TearDown() override { SetMessageBoxes(nullptr); }

  FakeRoot root;
  RecordingMessageBoxes boxes;
};

TEST_P(CertNames, CertificatePage) {
  FakeContainer c;
  c.keyFlags = 1;
  c.exchangeCert = 1;
  c.name = "c0";
  c.exchangeDer = ReadDer("far.der");
  Certs().containers = {c};
  CCertManagePage page;
  page.OnSetActive();
  // With a certificate selected every control is in use.
  page.Tree()->setCurrentItem(page.Tree()->topLevelItem(0)->child(0));
  ASSERT_TRUE(page.ViewButton()->isEnabled());
  ExpectNames(&page, "CertManagePage",
              {{page.Tree(), "IDS_CERT_TREE"},
               {page.Description(), "IDS_DESCRIPTION"},
               {page.ViewButton(), "IDC_VIEW_CERT"}});
}

TEST_P(CertNames, CertificateViewer) {
  CCertViewerDlg dlg(ReadDer("far.der"));
  ExpectNames(&dlg, "CertViewerDlg",
              {{dlg.Fields(), "IDS_FIELD_LIST"},
               {dlg.ValueText(), "IDS_FIELD_VALUE"},
               {dlg.OkButton(), "IDOK"}});

  // Bytes that hold no certificate leave only the notice and the button.
  CCertViewerDlg broken({0x30, 0x03, 0x02, 0x01, 0x05});
  ExpectNames(&broken, "CertViewerDlg", {{broken.OkButton(), "IDOK"}});
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, CertNames, ::testing::Values("0409", "0804"));

}  // namespace
