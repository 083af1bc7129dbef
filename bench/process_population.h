// The machine's process count, and sleeping children that raise it to a
// target for as long as they live: the watch's cost grows with it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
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

}  // namespace ksbench
