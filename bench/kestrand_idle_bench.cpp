// The whole manager against a bare Qt tray application (bare_tray: an icon
// and a 1 s timer), both measured in the same run on a fake machine root with
// a virtual token inserted:
//
// - start to tray icon: each program is started in turn (--starts times)
//   and timed from its start until its icon registers with the tray host;
//   its CPU time until then is read too;
// - idle: both run side by side with about N processes on the machine, which
//   creates a process or a thread every 100 ms; after they settle, their CPU
//   time is read from /proc/<pid> over a measuring window and reported as
//   the share of one core.
//
//   kestrand_idle_bench [--processes N] [--seconds S] [--settle S] [--starts N] [--keep-root]
//
// Defaults: 300 processes, 60 s window, 10 s to settle (the insertion notice
// slides in, holds 5 s and slides out), 7 starts. Both programs run on a
// private X display (Xvfb) and session bus whose tray host is tray_watcher.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_population.h"

namespace fs = std::filesystem;

namespace {

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Starts `args`; its output goes to `outFile`, or with `outPipe` its
// standard output to a pipe whose reading end comes back there.
pid_t spawn(const std::vector<std::string>& args, const char* outFile = nullptr,
            int* outPipe = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (outPipe) {
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else if (outFile) {
    posix_spawn_file_actions_addopen(&actions, 1, outFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (outPipe) {
    close(fds[1]);
    *outPipe = fds[0];
  }
  return rc == 0 ? pid : -1;
}

// Lines of a child's output, each waited for at most a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  ~LineReader() {
    if (fd_ >= 0) close(fd_);
  }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  bool Next(std::string& line, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

int run(const std::vector<std::string>& args, const char* outFile) {
  const pid_t pid = spawn(args, outFile);
  if (pid <= 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Usage {
  long long ticks = -1;   // utime + stime in clock ticks
  long long runNs = 0;    // run time of all threads (schedstat), finer grained
  long long wakeups = 0;  // voluntary context switches of all threads
  int threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream stat(base + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return u;
  // Fields after the parenthesised name: state is field 3, utime 14, stime 15.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return u;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  u.ticks = utime + stime;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(base + "/task", ec)) {
    ++u.threads;
    std::ifstream sched(task.path() / "schedstat");
    long long ns = 0;
    if (sched >> ns) u.runNs += ns;
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        u.wakeups += std::atoll(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
      }
    }
  }
  return u;
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (alive(pid)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

int64_t monotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A private X display and session bus with a tray host, for as long as it lives.
class TrayDesk {
 public:
  bool Start(const std::string& log) {
    int displayFd = -1;
    xvfb_ = spawn(
        {"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
        nullptr, &displayFd);
    LineReader display(displayFd);
    std::string number;
    if (xvfb_ <= 0 || !display.Next(number, 20000)) return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    int busFd = -1;
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, nullptr,
                 &busFd);
    LineReader address(busFd);
    std::string line;
    if (bus_ <= 0 || !address.Next(line, 20000)) return false;
    setenv("DBUS_SESSION_BUS_ADDRESS", line.c_str(), 1);
    int watcherFd = -1;
    watcher_ = spawn({KS_TRAY_WATCHER}, nullptr, &watcherFd);
    items_ = std::make_unique<LineReader>(watcherFd);
    (void)log;
    return watcher_ > 0 && items_->Next(line, 20000) && line == "ready";
  }
  ~TrayDesk() {
    items_.reset();
    stop(watcher_);
    stop(bus_);
    stop(xvfb_);
  }
  // When (CLOCK_MONOTONIC ns) process `pid` registered a tray icon, or -1.
  int64_t WaitForIcon(pid_t pid, int timeoutMs) {
    std::string line;
    while (items_->Next(line, timeoutMs)) {
      long long at = 0;
      unsigned who = 0;
      if (std::sscanf(line.c_str(), "item %lld %u", &at, &who) == 2 &&
          static_cast<pid_t>(who) == pid)
        return at;
    }
    return -1;
  }

 private:
  pid_t xvfb_ = -1, bus_ = -1, watcher_ = -1;
  std::unique_ptr<LineReader> items_;
};

struct StartFigures {
  std::vector<double> ms;     // start to icon, wall time
  std::vector<double> cpuMs;  // CPU time of the process until its icon
};

// Starts `program` and times it until its icon registers; stops it again.
bool timeStart(TrayDesk& desk, const std::vector<std::string>& program, const std::string& log,
               StartFigures& figures) {
  const int64_t t0 = monotonicNs();
  const pid_t pid = spawn(program, log.c_str());
  if (pid <= 0) return false;
  const int64_t at = desk.WaitForIcon(pid, 30000);
  const Usage u = usageOf(pid);
  stop(pid);
  if (at < 0) return false;
  figures.ms.push_back(static_cast<double>(at - t0) / 1e6);
  figures.cpuMs.push_back(static_cast<double>(u.runNs) / 1e6);
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Share {
  double stat = 0;  // utime+stime
  double run = 0;   // schedstat of all threads
  double wakeups = 0;
  int threads = 0;
};

Share shareOf(const Usage& start, const Usage& end, double elapsed) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  Share s;
  s.stat = static_cast<double>(end.ticks - start.ticks) / hz / elapsed * 100.0;
  s.run = static_cast<double>(end.runNs - start.runNs) / 1e9 / elapsed * 100.0;
  s.wakeups = static_cast<double>(end.wakeups - start.wakeups) / elapsed;
  s.threads = end.threads;
  return s;
}

int usage() {
  std::fprintf(stderr,
               "usage: kestrand_idle_bench [--processes N] [--seconds S] [--settle S] [--starts "
               "N] [--keep-root]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 300;
  int seconds = 60;
  int settle = 10;
  int starts = 7;
  bool keepRoot = false;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--processes") && hasValue) {
      processes = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seconds") && hasValue) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--settle") && hasValue) {
      settle = std::max(0, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--starts") && hasValue) {
      starts = std::max(0, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--keep-root")) {
      keepRoot = true;
    } else {
      return usage();
    }
  }

  char pattern[] = "/tmp/kestrand-idle-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = pattern;
  const std::string log = (root / "kestrand.log").string();
  setenv("KS_ROOT", root.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);

  // The demo token in the demo's reader, as scripts/demo.sh makes them, but
  // with its PIN already changed: the change-PIN tip would otherwise wait in
  // a modal box, which is not the manager's idle state.
  std::ifstream demo(KS_DEMO_TOKEN);
  std::string description((std::istreambuf_iterator<char>(demo)), std::istreambuf_iterator<char>());
  const size_t brace = description.find('{');
  if (brace == std::string::npos) {
    std::fprintf(stderr, "cannot read %s\n", KS_DEMO_TOKEN);
    return 1;
  }
  description.insert(brace + 1, "\"pinTag\": \"01\",");
  const std::string descriptionFile = (root / "token.json").string();
  std::ofstream(descriptionFile) << description;
  const std::string image = (root / "demo-token.img").string();
  if (run({KS_TOKENCTL, "create", descriptionFile, "--out", image}, log.c_str()) != 0 ||
      run({KS_TOKENCTL, "insert", image, "--reader", "Kestrand Virtual Reader 0"}, log.c_str()) !=
          0) {
    std::fprintf(stderr, "tokenctl failed; see %s\n", log.c_str());
    return 1;
  }

  int rc = 0;
  {
    TrayDesk desk;
    if (!desk.Start(log)) {
      std::fprintf(stderr, "cannot start Xvfb, dbus-daemon and the tray host\n");
      return 1;
    }
    std::printf("load_average         %s\n", loadAverage().c_str());
    // Start to tray icon, the two programs in turn so that both see the same load.
    StartFigures bare, manager;
    for (int i = 0; i < starts && rc == 0; ++i) {
      if (!timeStart(desk, {KS_BARE_TRAY}, log, bare) ||
          !timeStart(desk, {KS_KESTRAND, "--hidden"}, log, manager)) {
        std::fprintf(stderr, "no tray icon appeared; see %s\n", log.c_str());
        rc = 1;
      }
    }
    if (starts > 0 && rc == 0) {
      const double b = median(bare.ms), m = median(manager.ms);
      std::printf("start_to_icon_ms     kestrand %.1f, bare tray %.1f (%.2fx; median of %d)\n", m,
                  b, b > 0 ? m / b : 0.0, starts);
      std::printf("start_cpu_ms         kestrand %.1f, bare tray %.1f (%.2fx)\n",
                  median(manager.cpuMs), median(bare.cpuMs),
                  median(bare.cpuMs) > 0 ? median(manager.cpuMs) / median(bare.cpuMs) : 0.0);
    }

    ksbench::Population population(processes);
    ksbench::Churn churn(100);
    const pid_t kestrand = spawn({KS_KESTRAND, "--hidden"}, log.c_str());
    const pid_t reference = spawn({KS_BARE_TRAY}, log.c_str());
    if (kestrand <= 0 || reference <= 0) {
      std::fprintf(stderr, "cannot start %s or %s\n", KS_KESTRAND, KS_BARE_TRAY);
      stop(kestrand);
      stop(reference);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const Usage start = usageOf(kestrand);
    const Usage startBare = usageOf(reference);
    const std::string loadBefore = loadAverage();
    const int present = ksbench::ProcessCount();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage end = usageOf(kestrand);
    const Usage endBare = usageOf(reference);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string loadAfter = loadAverage();

    if (!alive(kestrand) || !alive(reference) || start.ticks < 0 || end.ticks < 0) {
      std::fprintf(stderr, "kestrand or the bare tray ended early; see %s\n", log.c_str());
      rc = 1;
    } else {
      const Share m = shareOf(start, end, elapsed);
      const Share b = shareOf(startBare, endBare, elapsed);
      std::printf(
          "processes            %d (%zu sleeping children added; one created every 100 ms)\n",
          present, population.Added());
      std::printf("window               %.1f s after %d s to settle\n", elapsed, settle);
      std::printf("cpu_percent_of_core  kestrand %.3f, bare tray %.3f  (utime+stime)\n", m.stat,
                  b.stat);
      std::printf(
          "run_percent_of_core  kestrand %.3f (%d threads), bare tray %.3f (%d threads)  "
          "(schedstat; %.2fx)\n",
          m.run, m.threads, b.run, b.threads, b.run > 0 ? m.run / b.run : 0.0);
      std::printf("wakeups_per_second   kestrand %.1f, bare tray %.1f\n", m.wakeups, b.wakeups);
      std::printf("load_average         %s -> %s\n", loadBefore.c_str(), loadAfter.c_str());
    }
    stop(kestrand);
    stop(reference);
  }
  if (keepRoot) {
    std::printf("root                 %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
