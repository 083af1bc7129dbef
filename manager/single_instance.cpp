/*
 * Lets only one instance run per user and application id. The lock and socket live in a private
 * per-user folder under the temporary directory. `Acquire` takes an exclusive non-blocking flock
 * on the lock file; the process that gets it listens on the socket. A later start whose `Acquire`
 * returns false calls `AskFirstToShow`, which sends one line "SHOW <title>". The first instance
 * hands that title to `onShowRequest`.
 */
#include "single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "platform/paths.h"

namespace {
constexpr char kRequest[] = "SHOW ";
// Caps one request line, so a peer that sends no newline cannot grow the buffer without bound.
constexpr qint64 kMaxRequest = 512;
}  // namespace

std::string InstanceDir() {
  const std::filesystem::path temp = plat::TempDir();
  // A temporary folder that does not exist yet (a fresh machine root, a
  // TMPDIR not made) would leave every start a lone instance.
  std::error_code ec;
  std::filesystem::create_directories(temp, ec);
  const std::string dir =
      (temp / ("kestrand-" + std::to_string(static_cast<unsigned>(getuid())))).string();
  // An existing folder makes this fail silently; `Acquire` then checks its owner and mode.
  mkdir(dir.c_str(), 0700);
  return dir;
}

// Keeps letters, digits and "-_{}." and strips leading dots. For example "../x y" becomes "..xy"
// and then "xy". An empty result becomes "kestrand", and the name is cut to 80 characters.
std::string SafeInstanceName(const std::string& appId) {
  std::string out;
  for (unsigned char c : appId) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '{' || c == '}' || c == '.') {
      out.push_back(static_cast<char>(c));
    }
  }
  while (!out.empty() && out.front() == '.') out.erase(out.begin());
  if (out.empty()) out = "kestrand";
  return out.substr(0, 80);
}

SingleInstance::SingleInstance(const std::string& appId) {
  const std::string dir = InstanceDir();
  const std::string name = SafeInstanceName(appId);
  lockPath_ = QString::fromStdString(dir + "/" + name + ".lock");
  socketPath_ = QString::fromStdString(dir + "/" + name + ".sock");
}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
  if (fd_ >= 0) close(fd_);
}

bool SingleInstance::Acquire() {
  const std::string dir = InstanceDir();
  struct stat st {};
  // The folder must be ours and private, or another user could answer for us.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 077) != 0) {
    return true;  // no marker possible: run, as a lone instance would
  }
  // `O_NOFOLLOW` refuses a symlink planted at the lock path.
  fd_ = open(lockPath_.toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return true;
  // Another holder makes this fail at once. The lock lasts until `fd_` closes in the destructor or
  // at process exit.
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // We hold the lock, so a socket file left behind is stale.
  QLocalServer::removeServer(socketPath_);
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::onConnection);
  server_->listen(socketPath_);
  return true;
}

void SingleInstance::onConnection() {
  while (QLocalSocket* s = server_->nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      // Waits for a full line unless 512 bytes have piled up. A line longer than that is cut.
      if (!s->canReadLine() && s->bytesAvailable() < kMaxRequest) return;
      const QByteArray line = s->readLine(kMaxRequest).trimmed();
      s->disconnectFromServer();
      if (!line.startsWith(kRequest)) return;
      // `sizeof kRequest` counts the NUL, so `mid(5)` takes "Main" from "SHOW Main".
      if (onShowRequest) onShowRequest(QString::fromUtf8(line.mid(int(sizeof kRequest) - 1)));
    });
  }
}

bool SingleInstance::AskFirstToShow(const std::string& title) {
  QLocalSocket s;
  s.connectToServer(socketPath_);
  // A start with no listening first instance fails here after two seconds.
  if (!s.waitForConnected(2000)) return false;
  QByteArray msg(kRequest);
  msg += QByteArray::fromStdString(title);
  // Newlines in the title become spaces, so the request stays one line.
  msg.replace('\n', ' ');
  msg += '\n';
  s.write(msg);
  const bool ok = s.waitForBytesWritten(2000);
  s.disconnectFromServer();
  return ok;
}
