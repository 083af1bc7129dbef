// opalgate-bridge: the native-messaging host of the web bridge. The browser
// starts it for our extension and talks to it in frames over its standard
// input and output; it embeds the Opalgate control as a browser plug-in host
// did, one object per page connection, and runs the calls on its GUI thread
// so that the control's own dialogs show.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>

#include "bridge_log.h"
#include "bridge_session.h"
#include "client_args.h"
#include "dispatch_control.h"
#include "frame_codec.h"
#include "manifests.h"
#include "origin_policy.h"
#include "platform/codepage.h"
#include "platform/command_line.h"
#include "platform/module.h"
#include "platform/qt/translations.h"
#include "platform/secure.h"

namespace fs = std::filesystem;
namespace bridge = opalgate::bridge;

namespace {

const char* kUsage =
    "usage: opalgate-bridge [--module PATH] [--settings INI] [CALLER...]\n"
    "         the browser starts it with its caller arguments: chrome-extension://ID/ (Chromium),\n"
    "         or the manifest path and the extension ID (Firefox)\n"
    "       opalgate-bridge install-manifests [--user | --system] [--root DIR] [--into DIR] "
    "[--host PATH]\n"
    "       opalgate-bridge uninstall-manifests [--user | --system] [--root DIR] [--into DIR]\n"
    "       opalgate-bridge --help | --version\n"
    "--settings INI reads [WebBridge] from INI instead of the machine's opalgate-bridge.ini\n"
    "         (or the bank package's RUControl.ini).\n"
    "--into DIR writes only the Chromium manifest into DIR (a profile's NativeMessagingHosts).\n";

int manifestsCommand(bool install, const plat::cli::CommandLine& line) {
  bridge::ManifestOptions o;
  o.host = plat::ExecutablePath();
  if (line.Positional().size() > 1)
    return line.UsageError("unexpected argument " + line.Positional()[1]);
  for (const char* serving : {"module", "settings"}) {
    if (line.IsSet(QString::fromLatin1(serving)))
      return line.UsageError(std::string("--") + serving + " is not an option of " +
                             line.Positional()[0]);
  }
  if (line.IsSet(QStringLiteral("user"))) o.scope = bridge::ManifestOptions::Scope::User;
  if (line.IsSet(QStringLiteral("system"))) o.scope = bridge::ManifestOptions::Scope::System;
  if (auto v = line.OptionalValue(QStringLiteral("root"))) o.root = *v;
  if (auto v = line.OptionalValue(QStringLiteral("into"))) o.into = *v;
  if (auto v = line.OptionalValue(QStringLiteral("host"))) o.host = *v;
  std::error_code ec;
  if (!o.host.empty()) o.host = fs::absolute(o.host, ec);
  std::vector<fs::path> done;
  std::string error;
  const bool ok = install ? bridge::InstallManifests(o, &done, &error)
                          : bridge::UninstallManifests(o, &done, &error);
  for (const fs::path& file : done)
    std::printf("%s %s\n", install ? "wrote" : "removed", file.c_str());
  if (!ok) {
    std::fprintf(stderr, "opalgate-bridge: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

// Whether the browser's caller arguments name our extension. No arguments
// (a person or a test starting the host) pass.
bool callerAllowed(const std::vector<std::string>& callers, std::string* who) {
  const std::string chromium = std::string("chrome-extension://") + bridge::kChromiumExtensionId;
  for (std::string c : callers) {
    if (c.rfind("chrome-extension://", 0) == 0) {
      if (c.size() > chromium.size() && c.back() == '/') c.pop_back();
      if (c != chromium) {
        *who = c;
        return false;
      }
    } else if (!c.empty() && c.front() == '/') {
      continue;  // Firefox's manifest path
    } else if (c != bridge::kFirefoxExtensionId) {
      *who = c;
      return false;
    }
  }
  return true;
}

// Frames to the browser. The standard output is ours alone: the caller gives
// us a private copy, with fd 1 pointing at standard error for stray output.
class FrameWriter {
 public:
  explicit FrameWriter(int fd) : fd_(fd) {}
  void Write(const std::string& message) {
    const std::string frame = bridge::EncodeFrame(message);
    std::lock_guard lock(mutex_);
    size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = ::write(fd_, frame.data() + done, frame.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the browser is gone; the input's end will follow
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// Moves `fd` to a private close-on-exec descriptor and points `fd` at `target`.
int takePrivate(int fd, int target) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0 && target >= 0) dup2(target, fd);
  return copy;
}

bool hasDisplay() {
  for (const char* v : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* s = std::getenv(v); s && *s) return true;
  return false;
}

// A page wanted to spend one of the token's last PIN attempts and was
// stopped: the holder learns it from us, not from the page. The box does not
// wait for an answer, so the calls of other pages go on.
void tellHolderAboutLastAttempts(const std::string& origin, int retriesLeft) {
  const QString text =
      QStringLiteral(
          "The web page %1 asked to check your token's PIN, but only %2 attempt(s) are left before "
          "the token locks. The page was stopped. If you did not expect this, close the page; to "
          "go on, "
          "change or check your PIN in the token manager first.")
          .arg(QString::fromStdString(origin))
          .arg(retriesLeft);
  std::fprintf(stderr, "opalgate-bridge: %s\n", text.toUtf8().constData());
  if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;  // no display
  auto* box =
      new QMessageBox(QMessageBox::Warning, QStringLiteral("Opalgate"), text, QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

}  // namespace

int main(int argc, char** argv) {
  // PINs pass through this process: no core file, no reading by ptrace.
  plat::DisableCoreDumps();
  plat::cli::CommandLine line("opalgate-bridge", kUsage);
  QCommandLineParser& p = line.Parser();
  // The application object gets the same command line: Qt's options pass.
  line.AcceptQtGuiOptions();
  p.addOption({QStringLiteral("module"), QStringLiteral("The control module to load."),
               QStringLiteral("PATH")});
  p.addOption({QStringLiteral("settings"), QStringLiteral("Read [WebBridge] from INI."),
               QStringLiteral("INI")});
  p.addOption({QStringLiteral("user"), QStringLiteral("Manifests for this user.")});
  p.addOption({QStringLiteral("system"), QStringLiteral("Manifests for the whole machine.")});
  p.addOption({QStringLiteral("root"), QStringLiteral("Machine manifests under DIR (staging)."),
               QStringLiteral("DIR")});
  p.addOption({QStringLiteral("into"), QStringLiteral("Only the Chromium manifest, into DIR."),
               QStringLiteral("DIR")});
  p.addOption({QStringLiteral("host"), QStringLiteral("The host path the manifests name."),
               QStringLiteral("PATH")});
  // Chromium's window handle on Windows; nothing to do with it here.
  QCommandLineOption parentWindow(QStringLiteral("parent-window"), QString(),
                                  QStringLiteral("HANDLE"));
  parentWindow.setFlags(QCommandLineOption::HiddenFromHelp);
  p.addOption(parentWindow);
  if (auto done = line.Parse(argc, argv)) return *done;
  const std::vector<std::string> args = line.Positional();
  if (!args.empty() && (args[0] == "install-manifests" || args[0] == "uninstall-manifests"))
    return manifestsCommand(args[0] == "install-manifests", line);
  for (const char* manifestOnly : {"user", "system", "root", "into", "host"}) {
    if (line.IsSet(QString::fromLatin1(manifestOnly)))
      return line.UsageError(std::string("--") + manifestOnly + " belongs to install-manifests");
  }

  std::string module = line.Value(QStringLiteral("module"));
  std::string settings = line.Value(QStringLiteral("settings"));
  const std::vector<std::string>& callers = args;
  std::string who;
  if (!callerAllowed(callers, &who)) {
    std::fprintf(
        stderr,
        "opalgate-bridge: refusing to serve %s: only the Opalgate extension may start this host\n",
        who.c_str());
    return 1;
  }
  if (module.empty()) module = opalgate::client::DefaultModulePath();
  if (settings.empty()) settings = bridge::SettingsPathForModule(module);

  // Only frames may reach the browser: whatever else prints (Qt, the control,
  // a library) goes to standard error, and nothing else reads our input.
  const int out = takePrivate(STDOUT_FILENO, STDERR_FILENO);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int in = takePrivate(STDIN_FILENO, devNull);
  if (devNull >= 0) ::close(devNull);
  if (out < 0 || in < 0) {
    std::fputs("opalgate-bridge: cannot take over standard input and output\n", stderr);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);

  // Without any display the control's dialogs cannot show; a plain core
  // application makes it cancel them instead of the host failing to start.
  std::unique_ptr<QCoreApplication> app;
  if (hasDisplay()) {
    app = std::make_unique<QApplication>(argc, argv);
    // The control's dialogs: Qt's standard buttons in the holder's language.
    plat::InstallQtTranslations(plat::SystemDefaultLangId());
    // A dialog is our only window: closing it must not end the host.
    QApplication::setQuitOnLastWindowClosed(false);
  } else {
    app = std::make_unique<QCoreApplication>(argc, argv);
  }
  QCoreApplication::setApplicationName("opalgate-bridge");

  const bridge::BridgeSettings startSettings = bridge::ReadBridgeSettings(settings);
  bridge::BridgeLog log(startSettings.logFile);
  log.Write("start, settings " + settings);

  FrameWriter writer(out);
  bridge::DispatchControlMaker maker(module);
  auto session = std::make_unique<bridge::Session>(
      maker, [&settings] { return bridge::ReadBridgeSettings(settings).Policy(); },
      [&writer](const std::string& message) { writer.Write(message); }, &log);
  session->GuardPins(startSettings.pins, {}, [](const std::string& origin, int retriesLeft) {
    tellHolderAboutLastAttempts(origin, retriesLeft);
  });

  std::atomic<bool> inputEnded{false};
  QCoreApplication* application = app.get();
  // Closing a dialog is GUI work; an abort, a close or the input's end come
  // on the reader's thread.
  session->PostToGui([application](std::function<void()> work) {
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
  });
  // Runs the waiting calls, and ends the host once the input has ended (or
  // the handshake failed) and no call runs. Never quits from inside a call:
  // that would end the event loop of its dialog.
  auto pump = [&] {
    session->RunPending();
    if (session->Running()) return;
    if (session->Ended() || (inputEnded && session->Waiting() == 0)) application->quit();
  };

  std::thread reader([&] {
    bridge::FrameDecoder decoder;
    std::vector<bridge::Frame> frames;
    std::vector<char> buffer(1 << 16);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      frames.clear();
      decoder.Feed(std::string_view(buffer.data(), static_cast<size_t>(n)), &frames);
      // Messages may carry PINs: the session keeps what it needs, wiped when
      // done, and the raw bytes go here.
      plat::SecureZero(buffer.data(), static_cast<size_t>(n));
      for (bridge::Frame& f : frames) {
        session->Receive(f);
        plat::SecureZero(f.body.data(), f.body.size());
      }
      if (!frames.empty()) QMetaObject::invokeMethod(application, pump, Qt::QueuedConnection);
      if (session->Ended()) break;
    }
    if (auto f = decoder.Finish()) session->Receive(*f);
    inputEnded = true;
    // The browser is gone: a dialog still open would keep the host alive.
    session->AbortRunning();
    QMetaObject::invokeMethod(application, pump, Qt::QueuedConnection);
  });

  const int code = app->exec();
  reader.join();
  const bool failed = session->Ended();
  session.reset();  // the control objects are released here, on the GUI thread
  log.Write("end");
  ::close(out);
  return failed ? 1 : code;
}
