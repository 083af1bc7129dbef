#include "bridge_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "host_log.h"

namespace opalgate::bridge {

BridgeLog::BridgeLog(const std::string& path) {
  if (path.empty()) return;
  // Close-on-exec: nothing the control starts inherits the log.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  file_ = fdopen(fd, "a");
  if (!file_) ::close(fd);
}

BridgeLog::~BridgeLog() {
  if (file_) std::fclose(file_);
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
  std::lock_guard lock(mutex_);
  std::fprintf(file_, "%s [%d] %.*s\n", stamp, static_cast<int>(getpid()), static_cast<int>(event.size()),
               event.data());
  std::fflush(file_);
}

}  // namespace opalgate::bridge
