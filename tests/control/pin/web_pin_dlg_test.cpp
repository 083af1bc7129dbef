// The PIN dialog of a page's sign-in or signature: what it shows the holder,
// when OK may be pressed, and that the host can close it while it runs.
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "accessible_names.h"
#include "qt_dialogs.h"
#include "secure_pin.h"
#include "web_pin_dlg.h"

namespace {

opalgate::WebPinRequest signRequest() {
  opalgate::WebPinRequest r;
  r.minLength = 6;
  r.maxLength = 16;
  r.sign = true;
  r.origin = "https://bank.example";
  r.subject = "Web Holder";
  r.hashName = "SHA-256";
  r.hashHex = std::string(64, 'a');
  r.retriesLeft = 5;
  return r;
}

// Every label's text, in order.
QStringList labels(const QWidget& w) {
  QStringList out;
  for (const QLabel* l : w.findChildren<QLabel*>()) out << l->text();
  return out;
}

TEST(WebPinDlgTest, NamesTheOriginTheCertificateAndTheHash) {
  CWebPinDlg sign(signRequest());
  const QStringList shown = labels(sign);
  for (const char* expected : {"https://bank.example", "Web Holder", "5"})
    EXPECT_TRUE(shown.contains(QString::fromUtf8(expected))) << expected;
  ASSERT_NE(sign.Hash(), nullptr);
  EXPECT_EQ(sign.Hash()->text(), QStringLiteral("SHA-256 ") + QString(64, QLatin1Char('a')));
  EXPECT_EQ(kstest::UnnamedControls(&sign), std::vector<std::string>{});

  opalgate::WebPinRequest login = signRequest();
  login.sign = false;
  login.retriesLeft = -1;
  CWebPinDlg loginDialog(login);
  EXPECT_EQ(loginDialog.Hash(), nullptr);  // nothing but the sign-in is signed
  EXPECT_FALSE(labels(loginDialog).contains(QStringLiteral("-1")));
  EXPECT_NE(loginDialog.windowTitle(), sign.windowTitle());
}

TEST(WebPinDlgTest, OkOnlyWithinTheLengthRange) {
  CWebPinDlg dialog(signRequest());
  dialog.show();
  for (int i = 0; i < 6; ++i) {
    EXPECT_FALSE(dialog.OkButton()->isEnabled()) << i;
    QKeyEvent press(QEvent::KeyPress, Qt::Key_1, Qt::NoModifier, QStringLiteral("1"));
    QApplication::sendEvent(dialog.Edit(), &press);
  }
  EXPECT_TRUE(dialog.OkButton()->isEnabled());
  EXPECT_EQ(dialog.Edit()->text(), QStringLiteral("******"));
}

TEST(WebPinDlgTest, TheHostClosesARunningDialog) {
  CWebPinDlg dialog(signRequest());
  // As the bridge does on a page's time-out: from the event loop the
  // dialog runs.
  QTimer::singleShot(50, [] { opalgate::CloseOpenDialogs(); });
  EXPECT_EQ(opalgate::ExecDialog(dialog), QDialog::Rejected);
  EXPECT_FALSE(dialog.isVisible());
}

}  // namespace
