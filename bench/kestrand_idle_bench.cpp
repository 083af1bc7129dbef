// The whole manager's idle cost: starts the real kestrand on a fake machine
// root with a virtual token inserted and about N processes on the machine,
// lets it settle, then reads its CPU time from /proc/<pid>/stat over a
// measuring window and reports the share of one core.
//
//   kestrand_idle_bench [--processes N] [--seconds S] [--settle S] [--keep-root]
//
// Defaults: 300 processes, 60 s window, 10 s to settle (the insertion notice
// slides in, holds 5 s and slides out). QT_QPA_PLATFORM defaults to
// offscreen; set it (and DISPLAY) to run against a real or virtual display.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

pid_t spawn(const std::vector<std::string>& args, const char* outFile = nullptr) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFile) {
    posix_spawn_file_actions_addopen(&actions, 1, outFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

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

int usage() {
  std::fprintf(
      stderr,
      "usage: kestrand_idle_bench [--processes N] [--seconds S] [--settle S] [--keep-root]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 300;
  int seconds = 60;
  int settle = 10;
  bool keepRoot = false;
  for (int i = 1; i < argc; ++i) {
    const bool hasValue = i + 1 < argc;
    if (!std::strcmp(argv[i], "--processes") && hasValue) {
      processes = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--seconds") && hasValue) {
      seconds = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "--settle") && hasValue) {
      settle = std::max(0, std::atoi(argv[++i]));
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
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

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
    ksbench::Population population(processes);
    const pid_t kestrand = spawn({KS_KESTRAND, "--hidden"}, log.c_str());
    if (kestrand <= 0) {
      std::fprintf(stderr, "cannot start %s\n", KS_KESTRAND);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const Usage start = usageOf(kestrand);
    const std::string loadBefore = loadAverage();
    const int present = ksbench::ProcessCount();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const Usage end = usageOf(kestrand);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const std::string loadAfter = loadAverage();

    if (!alive(kestrand) || start.ticks < 0 || end.ticks < 0) {
      std::fprintf(stderr, "kestrand ended early; see %s\n", log.c_str());
      rc = 1;
    } else {
      const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
      const double statShare = static_cast<double>(end.ticks - start.ticks) / hz / elapsed * 100.0;
      const double runShare = static_cast<double>(end.runNs - start.runNs) / 1e9 / elapsed * 100.0;
      std::printf("processes            %d (%zu sleeping children added)\n", present,
                  population.Added());
      std::printf("window               %.1f s after %d s to settle\n", elapsed, settle);
      std::printf("cpu_percent_of_core  %.3f  (utime+stime, /proc/%d/stat)\n", statShare, kestrand);
      std::printf("run_percent_of_core  %.3f  (schedstat, all %d threads)\n", runShare,
                  end.threads);
      std::printf("wakeups_per_second   %.1f\n",
                  static_cast<double>(end.wakeups - start.wakeups) / elapsed);
      std::printf("load_average         %s -> %s\n", loadBefore.c_str(), loadAfter.c_str());
    }
    kill(kestrand, SIGTERM);
    for (int i = 0; i < 100 && alive(kestrand); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (alive(kestrand)) {
      kill(kestrand, SIGKILL);
      waitpid(kestrand, nullptr, 0);
    }
  }
  if (keepRoot) {
    std::printf("root                 %s\n", root.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
