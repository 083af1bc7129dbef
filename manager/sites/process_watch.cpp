#include "process_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/clock.h"

namespace {

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

std::string LowerFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

BrowserProcessCounter::BrowserProcessCounter(const std::string& executable, std::string procRoot,
                                             int64_t scanIntervalMs, double walkShare)
    : name_(LowerFileName(executable)), proc_(std::move(procRoot)), interval_(scanIntervalMs),
      walkShare_(walkShare) {
  loadavg_ = ::open((proc_ + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC);
}

BrowserProcessCounter::~BrowserProcessCounter() {
  clear();
  if (loadavg_ >= 0) ::close(loadavg_);
}

void BrowserProcessCounter::clear() {
  for (const Tracked& t : tracked_) {
    if (t.pidfd >= 0) ::close(t.pidfd);
  }
  tracked_.clear();
}

bool BrowserProcessCounter::processesCreated() {
  // The last field of /proc/loadavg is the most recently created PID.
  if (loadavg_ < 0) return true;
  char buf[128];
  const ssize_t n = pread(loadavg_, buf, sizeof buf - 1, 0);
  if (n <= 0) return true;
  buf[n] = '\0';
  const char* end = buf + n;
  while (end > buf && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
  const char* start = end;
  while (start > buf && !std::isspace(static_cast<unsigned char>(start[-1]))) --start;
  if (lastPid_.size() == static_cast<size_t>(end - start) &&
      std::memcmp(lastPid_.data(), start, lastPid_.size()) == 0) {
    return false;
  }
  lastPid_.assign(start, end);
  return true;
}

void BrowserProcessCounter::dropEnded() {
  if (tracked_.empty()) return;
  bool anyPidfd = false;
  std::vector<pollfd> fds;
  fds.reserve(tracked_.size());
  for (const Tracked& t : tracked_) {
    fds.push_back({t.pidfd, POLLIN, 0});
    anyPidfd |= t.pidfd >= 0;
  }
  // A pidfd becomes readable when its process has ended (a zombie included).
  if (anyPidfd) poll(fds.data(), fds.size(), 0);
  size_t kept = 0;
  for (size_t i = 0; i < tracked_.size(); ++i) {
    const Tracked& t = tracked_[i];
    const bool ended = t.pidfd >= 0 ? (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0
                                    : (kill(t.pid, 0) != 0 && errno == ESRCH);
    if (ended) {
      if (t.pidfd >= 0) ::close(t.pidfd);
    } else {
      tracked_[kept++] = t;
    }
  }
  tracked_.resize(kept);
}

int64_t BrowserProcessCounter::WalkSpacingMs() const {
  if (walkShare_ <= 0) return interval_;
  const auto budgeted = static_cast<int64_t>(static_cast<double>(walkCostUs_) / 1000.0 / walkShare_);
  return std::max(interval_, budgeted);
}

int BrowserProcessCounter::FullScan() {
  timespec cpu0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  ++scans_;
  scanned_ = true;
  pending_ = false;
  lastScanMs_ = plat::CurrentClock().NowMs();
  std::vector<Tracked> found;
  DIR* dir = opendir(proc_.c_str());
  if (dir) {
    char path[64];
    char exe[4096];
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end || pid <= 0) continue;
      std::snprintf(path, sizeof path, "%s/%ld/exe", proc_.c_str(), pid);
      const ssize_t n = readlink(path, exe, sizeof exe - 1);
      if (n <= 0) continue;
      exe[n] = '\0';
      // A replaced executable reads "<path> (deleted)"; it is still that program.
      std::string target(exe, static_cast<size_t>(n));
      constexpr const char* kDeleted = " (deleted)";
      if (target.size() > std::strlen(kDeleted) &&
          target.compare(target.size() - std::strlen(kDeleted), std::string::npos, kDeleted) == 0) {
        target.resize(target.size() - std::strlen(kDeleted));
      }
      if (LowerFileName(target) != name_) continue;
      // Counted only when its memory may be opened for reading.
      std::snprintf(path, sizeof path, "%s/%ld/mem", proc_.c_str(), pid);
      const int mem = ::open(path, O_RDONLY | O_CLOEXEC);
      if (mem < 0) continue;
      ::close(mem);
      const auto it = std::find_if(tracked_.begin(), tracked_.end(),
                                   [pid](const Tracked& t) { return t.pid == pid; });
      if (it != tracked_.end()) {
        found.push_back(*it);
        it->pidfd = -2;  // handed over
      } else {
        found.push_back({static_cast<pid_t>(pid), pidfdOpen(static_cast<pid_t>(pid))});
      }
    }
    closedir(dir);
  }
  for (const Tracked& t : tracked_) {
    if (t.pidfd >= 0) ::close(t.pidfd);
  }
  tracked_ = std::move(found);
  timespec cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  walkCostUs_ = (cpu1.tv_sec - cpu0.tv_sec) * 1000000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000;
  return static_cast<int>(tracked_.size());
}

int BrowserProcessCounter::Count() {
  if (processesCreated()) pending_ = true;
  if (!scanned_ || (pending_ && plat::CurrentClock().NowMs() - lastScanMs_ >= WalkSpacingMs())) {
    dropEnded();
    return FullScan();
  }
  dropEnded();
  return static_cast<int>(tracked_.size());
}

int64_t BrowserProcessCounter::QuietMs() const {
  if (!scanned_ || !tracked_.empty()) return 0;
  // New processes are looked for once per scan interval at most, as a busy
  // machine's walk spacing allows anyway: a quiet machine then wakes a few
  // times a second instead of a hundred.
  return std::max<int64_t>(interval_, lastScanMs_ + WalkSpacingMs() - plat::CurrentClock().NowMs());
}
