#include "process_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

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

// The layout getdents64 fills (the kernel's struct linux_dirent64).
struct DirEntry64 {
  uint64_t ino;
  int64_t off;  // the position that lists the entry after this one
  unsigned short reclen;
  unsigned char type;
  char name[];
};

constexpr long kProcSuperMagic = 0x9fa0;
// A full listing at least this often, so ids of ended processes are forgotten.
constexpr int64_t kFullWalkMs = 30000;

// A process id from a /proc entry name, or 0.
long idOf(const char* name) {
  if (name[0] < '1' || name[0] > '9') return 0;
  long id = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || id > 100000000) return 0;
    id = id * 10 + (*c - '0');
  }
  return id;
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
    : name_(LowerFileName(executable)),
      proc_(std::move(procRoot)),
      interval_(scanIntervalMs),
      walkShare_(walkShare) {
  loadavg_ = ::open((proc_ + "/loadavg").c_str(), O_RDONLY | O_CLOEXEC);
  procDir_ = ::open(proc_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  if (procDir_ >= 0 && ::fstat(procDir_, &st) == 0) processLinks_ = st.st_nlink;
  // Listing from an id on is the kernel's /proc, and only of our own id
  // space: /proc/self must name us.
  struct statfs fs {};
  if (procDir_ >= 0 && loadavg_ >= 0 && ::fstatfs(procDir_, &fs) == 0 &&
      static_cast<long>(fs.f_type) == kProcSuperMagic) {
    char self[32] = {};
    const ssize_t n = readlinkat(procDir_, "self", self, sizeof self - 1);
    procfs_ = n > 0 && std::strtol(self, nullptr, 10) == static_cast<long>(getpid());
  }
}

BrowserProcessCounter::~BrowserProcessCounter() {
  clear();
  if (loadavg_ >= 0) ::close(loadavg_);
  if (procDir_ >= 0) ::close(procDir_);
}

void BrowserProcessCounter::clear() {
  for (const Tracked& t : tracked_) {
    if (t.pidfd >= 0) ::close(t.pidfd);
  }
  tracked_.clear();
}

bool BrowserProcessCounter::countMayHaveChanged() {
  // The last field of /proc/loadavg is the most recently created id, of a
  // process or a thread; unmoved, nothing was created.
  const long id = lastCreatedId();
  if (id < 0) return true;
  if (id == lastId_) return false;
  lastId_ = id;
  // The link count of /proc grows and shrinks with the number of processes,
  // threads left out: moved, a process came or went.
  struct stat st {};
  if (procDir_ < 0 || ::fstat(procDir_, &st) != 0) return true;
  const bool moved = st.st_nlink != processLinks_;
  processLinks_ = st.st_nlink;
  if (moved) return true;
  // Unmoved, the last id may still be a process that came as another went.
  // Only a thread of some other process is surely nothing to us; one that has
  // ended already changes no count.
  char path[300];
  std::snprintf(path, sizeof path, "%s/%ld/status", proc_.c_str(), lastId_);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char status[1024];
  const ssize_t got = ::read(fd, status, sizeof status - 1);
  ::close(fd);
  if (got <= 0) return false;
  status[got] = '\0';
  const char* tgid = std::strstr(status, "\nTgid:");
  if (!tgid) return true;
  return std::strtol(tgid + 6, nullptr, 10) == lastId_;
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

long BrowserProcessCounter::lastCreatedId() const {
  if (loadavg_ < 0) return -1;
  char buf[128];
  const ssize_t n = pread(loadavg_, buf, sizeof buf - 1, 0);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* last = std::strrchr(buf, ' ');
  if (!last) return -1;
  char* end = nullptr;
  const long id = std::strtol(last + 1, &end, 10);
  return end != last + 1 && id >= 0 ? id : -1;
}

int64_t BrowserProcessCounter::WalkSpacingMs() const {
  if (walkShare_ <= 0) return interval_;
  const auto budgeted = static_cast<int64_t>(static_cast<double>(walkCostNs_) / 1e6 / walkShare_);
  return std::max(interval_, budgeted);
}

bool BrowserProcessCounter::judge(long pid, Seen& seen, bool known, bool fresh) {
  char path[300];
  if (fresh) {
    // A new id, or one whose /proc entry was made anew: its start time says
    // whether it is still the process judged before.
    std::snprintf(path, sizeof path, "%s/%ld/stat", proc_.c_str(), pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char stat[1024];
    const ssize_t n = ::read(fd, stat, sizeof stat - 1);
    ::close(fd);
    if (n <= 0) return false;
    stat[n] = '\0';
    // Field 22, counted after the name in parentheses (which may hold anything).
    const char* p = std::strrchr(stat, ')');
    if (!p) return false;
    for (int field = 2; field < 22 && p; ++field) p = std::strchr(p + 1, ' ');
    if (!p) return false;
    const uint64_t start = std::strtoull(p + 1, nullptr, 10);
    if (known && start == seen.start && seen.settled) return true;
    seen.start = start;
  }
  // The process may still exec another program while it is young (a
  // launcher script that execs the browser keeps its id); such a process is
  // judged again on later walks until it is old enough.
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  static const long ticks = std::max(1L, sysconf(_SC_CLK_TCK));
  const int64_t ageMs = (now.tv_sec * 1000 + now.tv_nsec / 1000000) -
                        static_cast<int64_t>(seen.start * 1000 / static_cast<uint64_t>(ticks));
  constexpr int64_t kSettleMs = 2000;
  seen.settled = ageMs >= kSettleMs;
  seen.browser = false;
  std::snprintf(path, sizeof path, "%s/%ld/exe", proc_.c_str(), pid);
  char exe[4096];
  const ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n <= 0) return true;
  // A replaced executable reads "<path> (deleted)"; it is still that program.
  std::string target(exe, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), std::string::npos, kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  if (LowerFileName(target) != name_) return true;
  // Counted only when its memory may be opened for reading.
  std::snprintf(path, sizeof path, "%s/%ld/mem", proc_.c_str(), pid);
  const int mem = ::open(path, O_RDONLY | O_CLOEXEC);
  if (mem < 0) return true;
  ::close(mem);
  seen.browser = true;
  return true;
}

template <typename Visit>
bool BrowserProcessCounter::list(long fromId, long toId, Visit&& visit) {
  if (procDir_ < 0) return true;
  if (fromId > 0 && toId >= 0 && toId < fromId) return true;  // nothing created
  const off_t at = fromId > 0 ? static_cast<off_t>(idOffset_ + fromId) : 0;
  if (::lseek(procDir_, at, SEEK_SET) != at) return false;
  // A whole listing in one or two calls; a listing of the few new ids asks
  // for little more than them, so the kernel lists no further.
  alignas(DirEntry64) char buffer[32768];
  size_t want = sizeof buffer;
  if (fromId > 0 && toId >= 0) {
    want = std::clamp<size_t>(static_cast<size_t>(toId - fromId + 1) * 32, 256, sizeof buffer);
  }
  bool firstEntry = true;
  for (;;) {
    const long n = syscall(SYS_getdents64, procDir_, buffer, want);
    if (n <= 0) return true;
    for (long i = 0; i < n;) {
      const auto* e = reinterpret_cast<const DirEntry64*>(buffer + i);
      i += e->reclen;
      const long id = idOf(e->name);
      if (id == 0) continue;
      if (fromId > 0 && firstEntry && id < fromId) return false;
      firstEntry = false;
      if (toId >= 0 && id > toId) return true;
      visit(id, static_cast<ino_t>(e->ino), e->off);
    }
  }
}

bool BrowserProcessCounter::visit(long pid, ino_t ino) {
  ++listed_;
  auto [it, added] = seen_.try_emplace(static_cast<pid_t>(pid));
  Seen& seen = it->second;
  const bool fresh = added || seen.ino != ino;
  if (fresh || !seen.settled) {
    if (!judge(pid, seen, !added, fresh)) {
      seen_.erase(it);  // gone meanwhile
      return false;
    }
    seen.ino = ino;
  }
  seen.walk = walks_;
  return seen.browser;
}

int BrowserProcessCounter::FullScan() {
  timespec cpu0{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
  ++scans_;
  ++walks_;
  listed_ = 0;
  // The first walk judges every process; its cost says nothing of the walks
  // that follow, and spacing them by it would leave a browser unseen for long.
  const bool first = seen_.empty();
  scanned_ = true;
  pending_ = false;
  lastScanMs_ = plat::CurrentClock().NowMs();
  const long createdId = lastCreatedId();
  // Ids are handed out upwards until the counter wraps: what is new since the
  // last walk lies above the id last created before it.
  bool incremental = seekable_ && lastWalkId_ >= 0 && createdId >= lastWalkId_ &&
                     lastScanMs_ - lastFullWalkMs_ < kFullWalkMs;
  std::vector<pid_t> browsers;
  if (incremental) {
    incremental = list(lastWalkId_ + 1, createdId, [&](long pid, ino_t ino, int64_t) {
      if (visit(pid, ino)) browsers.push_back(static_cast<pid_t>(pid));
    });
    if (!incremental) {
      // The listing did not start at the id asked for: list in full from now on.
      seekable_ = false;
      browsers.clear();
    }
  }
  if (incremental) {
    // Young processes not listed again may have exec'd the browser since,
    // or ended. Their ids are still theirs: ids are handed out upwards, and
    // a wrapped counter makes this walk a full one. So their start times
    // stand, and only the executable is read again.
    if (unsettled_ > 0) {
      for (auto it = seen_.begin(); it != seen_.end();) {
        Seen& seen = it->second;
        if (seen.settled || seen.walk == walks_) {
          ++it;
          continue;
        }
        judge(it->first, seen, true, false);
        seen.walk = walks_;
        if (seen.browser) browsers.push_back(it->first);
        ++it;
      }
    }
    // What was counted stays counted while it runs and is still the browser.
    dropEnded();
    std::erase_if(tracked_, [this](const Tracked& t) {
      const auto it = seen_.find(t.pid);
      if (it != seen_.end() && it->second.browser) return false;
      if (t.pidfd >= 0) ::close(t.pidfd);
      return true;
    });
    for (pid_t pid : browsers) {
      if (std::none_of(tracked_.begin(), tracked_.end(),
                       [pid](const Tracked& k) { return k.pid == pid; }))
        tracked_.push_back({pid, pidfdOpen(pid)});
    }
  } else {
    lastFullWalkMs_ = lastScanMs_;
    // Each listing position is the id plus one offset on a real /proc; seen
    // on every neighbouring pair, later walks may start at an id.
    bool sameOffset = procfs_;
    long offset = 0, pairs = 0, previous = 0;
    int64_t previousNext = 0;
    std::vector<Tracked> found;
    list(0, -1, [&](long pid, ino_t ino, int64_t next) {
      if (previous > 0) {
        const int64_t o = previousNext - pid;
        if (pairs++ == 0) offset = static_cast<long>(o);
        sameOffset = sameOffset && o == offset && o > 0;
      }
      previous = pid;
      previousNext = next;
      if (!visit(pid, ino)) return;
      const auto t = std::find_if(tracked_.begin(), tracked_.end(),
                                  [pid](const Tracked& k) { return k.pid == pid; });
      if (t != tracked_.end()) {
        found.push_back(*t);
        t->pidfd = -2;  // handed over
      } else {
        found.push_back({static_cast<pid_t>(pid), pidfdOpen(static_cast<pid_t>(pid))});
      }
    });
    seekable_ = sameOffset && pairs >= 2;
    idOffset_ = offset;
    std::erase_if(seen_, [this](const auto& entry) { return entry.second.walk != walks_; });
    for (const Tracked& t : tracked_) {
      if (t.pidfd >= 0) ::close(t.pidfd);
    }
    tracked_ = std::move(found);
  }
  lastWalkId_ = createdId;
  unsettled_ = std::count_if(seen_.begin(), seen_.end(),
                             [](const auto& entry) { return !entry.second.settled; });
  timespec cpu1{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
  // Full listings come on a schedule of their own; the spacing follows the
  // walks that come whenever something was created (all walks where no
  // listing can start at an id).
  if (!first && (incremental || !seekable_)) {
    walkCostNs_ = (cpu1.tv_sec - cpu0.tv_sec) * 1000000000 + (cpu1.tv_nsec - cpu0.tv_nsec);
  }
  return static_cast<int>(tracked_.size());
}

int BrowserProcessCounter::Count() {
  // A walk also now and then whatever the signs say, for a process that came
  // while another went and a thread was created last; and while processes
  // young enough to exec a browser yet are known.
  constexpr int64_t kBackstopMs = 5000;
  if (countMayHaveChanged() || unsettled_ > 0 ||
      plat::CurrentClock().NowMs() - lastScanMs_ >= kBackstopMs) {
    pending_ = true;
  }
  if (!scanned_ || (pending_ && plat::CurrentClock().NowMs() - lastScanMs_ >= WalkSpacingMs())) {
    dropEnded();
    return FullScan();
  }
  dropEnded();
  return static_cast<int>(tracked_.size());
}

int64_t BrowserProcessCounter::QuietMs() const {
  if (!scanned_) return 0;
  if (!tracked_.empty()) return kCountedLookMs;
  // New processes are looked for once a second at most, or as seldom as a
  // busy machine's walk spacing allows: a quiet machine then wakes about as
  // often as a tray application's own timer, not a hundred times a second.
  return std::max<int64_t>(kIdleLookMs,
                           lastScanMs_ + WalkSpacingMs() - plat::CurrentClock().NowMs());
}
