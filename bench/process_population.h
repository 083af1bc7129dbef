// The machine's process count, and sleeping children that raise it to a
// target for as long as they live: the watch's cost grows with it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

extern char** environ;

namespace ksbench {

inline int ProcessCount() {
  int n = 0;
  if (DIR* d = opendir("/proc")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
    closedir(d);
  }
  return n;
}

class Population {
 public:
  explicit Population(int target) {
    const int missing = std::min(target - ProcessCount(), target);
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "3600";
    char* argv[] = {sleepPath, seconds, nullptr};
    for (int i = 0; i < missing; ++i) {
      pid_t pid = -1;
      if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) break;
      children_.push_back(pid);
    }
  }
  ~Population() {
    for (pid_t p : children_) kill(p, SIGKILL);
    for (pid_t p : children_) waitpid(p, nullptr, 0);
  }
  Population(const Population&) = delete;
  Population& operator=(const Population&) = delete;
  size_t Added() const { return children_.size(); }

 private:
  std::vector<pid_t> children_;
};

// A child process that creates, every `periodMs`, in turn a short-lived
// process and a thread: a busy machine, whose cost is its own and not the
// measured process's.
class Churn {
 public:
  explicit Churn(int periodMs) {
    pid_ = fork();
    if (pid_ != 0) return;
    char truePath[] = "/bin/true";
    char* argv[] = {truePath, nullptr};
    for (bool process = true;; process = !process) {
      if (process) {
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) == 0)
          waitpid(pid, nullptr, 0);
      } else {
        std::thread([] {}).join();
      }
      usleep(static_cast<useconds_t>(periodMs) * 1000);
      if (getppid() == 1) _exit(0);
    }
  }
  ~Churn() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Churn(const Churn&) = delete;
  Churn& operator=(const Churn&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace ksbench
