// kestrand: the token holder's manager, resident in the notification area.
//
//   kestrand [--hidden] [--screenshot-dir DIR] [--exit-after-ms N]
//
// --hidden is what the autostart entry passes; Kestrand always starts hidden.
// --screenshot-dir shows the main window and, once a notice has slid in,
// writes main-window.png, popup.png and screen.png there (for the demo).
// --exit-after-ms ends Kestrand after N ms, with the normal exit clean-up.
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>

#include "kestrand_app.h"
#ifdef KS_HAVE_SITES
#include "bank_sites.h"
#endif

namespace {

struct Options {
  QString screenshotDir;
  int exitAfterMs = -1;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--hidden")) continue;
    if (!std::strcmp(argv[i], "--screenshot-dir") && i + 1 < argc) {
      o.screenshotDir = QString::fromLocal8Bit(argv[++i]);
    } else if (!std::strcmp(argv[i], "--exit-after-ms") && i + 1 < argc) {
      o.exitAfterMs = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: kestrand [--hidden] [--screenshot-dir DIR] [--exit-after-ms N]\n");
      return false;
    }
  }
  return true;
}

void takeScreenshots(CMainFrame* frame, const QString& dir) {
  QDir().mkpath(dir);
  frame->grab().save(dir + "/main-window.png");
  if (CMsnWnd* popup = frame->Popup()) {
    if (QWidget* w = popup->Window()) w->grab().save(dir + "/popup.png");
  }
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    screen->grabWindow(0).save(dir + "/screen.png");
  }
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("kestrand"));
  Options options;
  if (!parse(argc, argv, options)) return 2;

  CKestrandApp theApp;
  if (!theApp.InitInstance()) {
    theApp.ExitInstance();
    return theApp.StartFailureStatus();
  }
  CMainFrame* frame = theApp.Frame();
#ifdef KS_HAVE_SITES
  InstallSiteHooks(*frame);
#endif
  if (!options.screenshotDir.isEmpty()) {
    frame->ShowAndActivate();
    // The notice slides in for about 0.6 s after the token is seen.
    QTimer::singleShot(1500, frame, [frame, dir = options.screenshotDir] { takeScreenshots(frame, dir); });
  }
  if (options.exitAfterMs >= 0) {
    QTimer::singleShot(options.exitAfterMs, frame, [frame] { frame->ExitWithoutAsking(); });
  }
  const int rc = QApplication::exec();
  theApp.ExitInstance();
  return rc;
}
