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
#include <optional>

#include "kestrand_app.h"
#include "platform/command_line.h"
#include "platform/secure.h"

namespace {

const char* const kSynopsis =
    "usage: kestrand [--hidden] [--screenshot-dir DIR] [--exit-after-ms N]\n"
    "The token holder's manager; it lives in the notification area.\n";

struct Options {
  QString screenshotDir;
  int exitAfterMs = -1;
};

// Returns the exit code when Kestrand is not to run.
std::optional<int> parse(int argc, char** argv, Options& o) {
  plat::cli::CommandLine line("kestrand", kSynopsis);
  QCommandLineParser& p = line.Parser();
  // Run before the application exists (--help needs no display), so Qt's
  // own options must pass here too.
  line.AcceptQtGuiOptions();
  p.addOption({QStringLiteral("hidden"),
               QStringLiteral("Start hidden (what the autostart entry passes).")});
  p.addOption({QStringLiteral("screenshot-dir"),
               QStringLiteral(
                   "Show the window and write main-window.png, popup.png and screen.png into DIR."),
               QStringLiteral("DIR")});
  p.addOption({QStringLiteral("exit-after-ms"),
               QStringLiteral("End after N ms, with the normal clean-up."), QStringLiteral("N")});
  if (auto done = line.Parse(argc, argv)) return done;
  if (!line.Positional().empty())
    return line.UsageError("unexpected argument " + line.Positional().front());
  if (line.IsSet(QStringLiteral("screenshot-dir")))
    o.screenshotDir = p.value(QStringLiteral("screenshot-dir"));
  if (line.IsSet(QStringLiteral("exit-after-ms"))) {
    bool ok = false;
    o.exitAfterMs = p.value(QStringLiteral("exit-after-ms")).toInt(&ok);
    if (!ok || o.exitAfterMs < 0)
      return line.UsageError("--exit-after-ms needs a number of milliseconds");
  }
  return std::nullopt;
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
  // PINs pass through this process: no core file, no reading by ptrace.
  plat::DisableCoreDumps();
  Options options;
  if (auto done = parse(argc, argv, options)) return *done;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setApplicationName(QStringLiteral("kestrand"));
  QApplication::setApplicationVersion(QString::fromLatin1(plat::cli::Version()));
  // Desktops match windows to the menu entry by this name (the AppStream ID).
  QGuiApplication::setDesktopFileName(QStringLiteral("example.kestrand.Kestrand"));

  CKestrandApp theApp;
  if (!theApp.InitInstance()) {
    theApp.ExitInstance();
    return theApp.StartFailureStatus();
  }
  CMainFrame* frame = theApp.Frame();
  if (!options.screenshotDir.isEmpty()) {
    frame->ShowAndActivate();
    // The notice slides in for about 0.6 s after the token is seen.
    QTimer::singleShot(1500, frame,
                       [frame, dir = options.screenshotDir] { takeScreenshots(frame, dir); });
  }
  if (options.exitAfterMs >= 0) {
    QTimer::singleShot(options.exitAfterMs, frame, [frame] { frame->ExitWithoutAsking(); });
  }
  const int rc = QApplication::exec();
  theApp.ExitInstance();
  return rc;
}
