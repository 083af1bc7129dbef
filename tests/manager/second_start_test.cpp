// Two starts of the real program on one machine: the second hands over to
// the first (which keeps running) and ends at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Passed to posix_spawn so each child sees the KS_ROOT and QT_QPA_PLATFORM that the test sets.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Spawns the program with --hidden, appending its output to `log`; returns the pid, or -1 if the
// spawn fails.
pid_t start(const std::string& log) {
  char program[] = KS_KESTRAND;
  char hidden[] = "--hidden";
  char* argv[] = {program, hidden, nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // stderr is made a copy of the opened stdout, so both streams go to the one log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// The exit status once `pid` has ended within `limit`, else nullopt.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // An end by signal, rather than by exit, reports -1.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The first start listens on a socket in the instance folder once it holds
// the instance lock.
bool listening(const fs::path& tempDir) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(tempDir, ec))
    if (e.path().extension() == ".sock") return true;
  return false;
}

TEST(SecondStart, HandsOverToTheRunningManagerAndEnds) {
  char pattern[] = "/tmp/ks-second-start-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  setenv("KS_ROOT", root.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string log = (root / "kestrand.log").string();

  const pid_t first = start(log);
  ASSERT_GT(first, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // The empty loop waits until the socket appears, the deadline passes or the first start ends;
  // each waitFor also serves as a 50 ms pause.
  while (!listening(root / "tmp") && Clock::now() < deadline &&
         !waitFor(first, std::chrono::milliseconds(50))) {
  }
  const bool ready = listening(root / "tmp");

  std::optional<int> second;
  if (ready) {
    const pid_t pid = start(log);
    second = pid > 0 ? waitFor(pid, std::chrono::seconds(20)) : std::optional<int>(-1);
    // A second start that has not ended is killed and reaped so it does not outlive the test.
    if (!second && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // Checked before SIGTERM; a zero limit returns at once.
  const bool firstRunning = !waitFor(first, std::chrono::milliseconds(0));
  kill(first, SIGTERM);
  if (!waitFor(first, std::chrono::seconds(10))) {
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
  }
  // Processes and the folder are cleaned up before any assertion, so a failed ASSERT leaves
  // nothing behind.
  fs::remove_all(root);

  ASSERT_TRUE(ready) << "the first start never took the instance";
  ASSERT_TRUE(second.has_value()) << "the second start did not end";
  EXPECT_EQ(*second, 0);
  EXPECT_TRUE(firstRunning) << "the first start must keep running";
}

}  // namespace
