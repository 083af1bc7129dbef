#include "bridge_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "host_log.h"

namespace opalgate::bridge {

BridgeLog::BridgeLog(const std::string& path) {
  if (path.empty()) return;
  // The settings file names the log, but a link placed there must not make
  // us append to whatever it points at, and a FIFO must not hang the start.
  // Close-on-exec: nothing the control starts inherits the log.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      ::fcntl(fd, F_SETFL, O_APPEND) != 0) {
    ::close(fd);
    return;
  }
  file_ = fdopen(fd, "a");
  if (!file_) ::close(fd);
}

BridgeLog::~BridgeLog() {
  if (file_) std::fclose(file_);
}

std::string BridgeLog::Escape(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;  // UTF-8 sequences pass: the frame decoder already refused broken ones
    }
  }
  return out;
}

void BridgeLog::Write(std::string_view event) {
  // The same events (origins, method names, result codes) for the journal.
  qCInfo(lcOpalgateBridge, "%.*s", static_cast<int>(event.size()), event.data());
  if (!file_) return;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  // Origins, method names and control errors come from outside: one event is
  // always one line, whatever they hold.
  const std::string line = Escape(event);
  std::lock_guard lock(mutex_);
  std::fprintf(file_, "%s [%d] %s\n", stamp, static_cast<int>(getpid()), line.c_str());
  std::fflush(file_);
}

}  // namespace opalgate::bridge
