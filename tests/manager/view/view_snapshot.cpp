// Saves Kestrand's main window with each page of the sheet, the label dialog
// and the certificate viewer, as PNG files (run under xvfb-run with KS_ROOT
// naming a fake machine that holds a token). Messages that would wait for an
// answer are answered at once. To refresh docs/page-*.png:
//
//   export KS_ROOT=$(mktemp -d)
//   tokenctl create resources/demo-token.json --out $KS_ROOT/demo.img
//   tokenctl add-reader "Reader 1" && tokenctl insert $KS_ROOT/demo.img --reader "Reader 1"
//   xvfb-run -a view_snapshot docs [0804]
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QTreeWidget>
#include <cstdio>
#include <fstream>

#include "about_dlg.h"
#include "bxcsp_sheet.h"
#include "change_label_dlg.h"
#include "current_device.h"
#ifdef KS_SNAPSHOT_ALL_PAGES
#include "cert_expiry.h"
#include "cert_manage_page.h"
#include "cert_viewer_dlg.h"
#include "web_set_page.h"
#endif
#include "kestrand_app.h"
#include "kestrand_view.h"
#include "main_frame.h"
#include "messages.h"
#include "middleware_table.h"
#include "page_support.h"
#include "platform/paths.h"
#include "startup_values.h"

namespace {

class SilentBoxes : public IMessageBoxes {
 public:
  MbAnswer Show(const MessageBoxRequest& r) override {
    std::fprintf(stderr, "message: %s\n", r.text.c_str());
    return r.buttons == MbButtons::YesNo ? MbAnswer::No : MbAnswer::Ok;
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationVersion(QStringLiteral(KS_VERSION));
  if (argc < 2) {
    std::fprintf(stderr, "usage: view_snapshot OUT_DIR [LANGUAGE]\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  SilentBoxes boxes;
  SetMessageBoxes(&boxes);

  const std::string ini = (plat::TempDir() / "kestrand-snapshot.ini").string();
  std::filesystem::create_directories(plat::TempDir());
  std::ofstream(ini) << "[Module]\nRel=" << KS_MIDDLEWARE_PATH << "\nBXC=" << KS_READER_PATH
                     << "\n";
  LoadMiddleware(ini.c_str());
  if (!CheckBinding(Mw()).ok()) {
    std::fprintf(stderr, "view_snapshot: the modules did not bind\n");
    return 1;
  }
  if (argc > 2) Mw().LngSetDefaultItem(argv[2]);
  ReadAppTitle();
  ReadStartupValues();

  auto* frame = new CMainFrame;
#ifdef KS_SNAPSHOT_ALL_PAGES
  // The certificate and bank-site pages, as the program adds them.
  CKestrandView* view = AttachDeviceView(*frame, std::make_unique<CCertManagePage>(),
                                         std::make_unique<CWebSetPage>());
#else
  CKestrandView* view = AttachDeviceView(*frame, nullptr, nullptr);
#endif
  if (!view || !frame->Create()) return 1;
  frame->setWindowTitle(QString::fromUtf8(AppTitle()));
  frame->ShowAndActivate();

  int rc = 0;
  QTimer::singleShot(800, frame, [&] {
    static const char* const kNames[] = {"page-devinfo", "page-pin", "page-cert", "page-webset"};
    for (int i = 0; i < view->Sheet()->count() && i < 4; ++i) {
      view->Sheet()->SetActivePage(i);
      for (int k = 0; k < 5; ++k) QApplication::processEvents();
      frame->grab().save(out + "/" + kNames[i] + ".png");
      // The PIN page with its on-screen keyboard, where the middleware asks
      // for one: the whole screen.
      if (i == 1) {
        if (QScreen* screen = QGuiApplication::primaryScreen())
          screen->grabWindow(0).save(out + "/screen-pin.png");
      }
    }
    if (view->Sheet()->count() == 1) {
      if (QScreen* screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(out + "/screen-no-token.png");
    }
#ifdef KS_SNAPSHOT_ALL_PAGES
    // The viewer, with the first certificate of the certificate page.
    if (auto* certs = qobject_cast<CCertManagePage*>(view->CertPage())) {
      view->Sheet()->ActivatePage(certs);
      if (QTreeWidgetItem* first = certs->Tree()->topLevelItem(0); first && first->childCount())
        certs->Tree()->setCurrentItem(first->child(0));
      QApplication::processEvents();
      // The file the page writes for its viewer, shown without waiting.
      CCertManagePage::Opener() = [&](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> der((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        CCertViewerDlg viewer(der, frame);
        viewer.show();
        QApplication::processEvents();
        viewer.grab().save(out + "/cert-viewer.png");
        viewer.hide();
      };
      certs->OnViewCert();
    }
#endif
    view->Sheet()->SetActivePage(0);
    CChangeLabelDlg dlg(frame);
    dlg.show();
    QApplication::processEvents();
    dlg.grab().save(out + "/page-label-dialog.png");
    dlg.hide();
    CAboutDlg about(frame);
    about.show();
    QApplication::processEvents();
    about.grab().save(out + "/about.png");
    about.hide();
#ifdef KS_SNAPSHOT_ALL_PAGES
    // The certificate notice as an expiring certificate of the token in the
    // selected reader would bring it.
    plat::cert::SystemTime date;
    date.year = 2027;
    date.month = 12;
    date.day = 31;
    frame->ShowNoticeText(ExpiryWarningText(date, "Demo Holder", CurrentDeviceName()));
    QTimer::singleShot(1200, frame, [frame, out] {
      if (CMsnWnd* popup = frame->Popup(); popup && popup->Window())
        popup->Window()->grab().save(out + "/popup-expiry.png");
      // The notice of attempts spent, with the token's counter as it is.
      frame->OnShowNotice(NOTICE_PIN_ATTEMPTS, CurrentDeviceName());
      QTimer::singleShot(1200, frame, [frame, out] {
        if (CMsnWnd* popup = frame->Popup(); popup && popup->Window())
          popup->Window()->grab().save(out + "/popup-pin-attempts.png");
        frame->Destroy();
        QApplication::exit(0);
      });
    });
    return;
#endif
    frame->Destroy();
    // exit(), not quit(): quit() first asks the windows to close, and the
    // main frame only hides.
    QApplication::exit(0);
  });
  QApplication::exec();
  SetMessageBoxes(nullptr);
  delete frame;
  UnloadMiddleware();
  return rc;
}
