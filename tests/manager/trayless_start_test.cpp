// Kestrand on a desktop without a notification area (an X server with no
// tray host, as Debian's GNOME without the AppIndicator extension): its
// window shows at start, with the one-time word on how to get a tray.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts `argv[0]` with exactly the variables in `env` and opens `log` as stdout, with stderr
// copied onto it; `keepFd`, when given, becomes the child's fd 3. Returns the pid, or -1 if
// spawning fails.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
            const std::string& log, int keepFd = -1) {
  std::vector<char*> args;
  // `argv` is taken by value, so `data()` yields the writable `char*` pointers that posix_spawn
  // expects; both vectors outlive the call.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (std::string& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Append mode lets Xvfb and Kestrand share one log without overwriting each other's output.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // Xvfb is started with "-displayfd 3", so the pipe's write end has to appear as fd 3 in the
  // child.
  if (keepFd >= 0) posix_spawn_file_actions_adddup2(&actions, keepFd, 3);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Asks the process to end with SIGTERM and polls up to 200 times at 10 ms (about 2 s) to reap it.
// After that it sends SIGKILL and waits without a limit, so the process never outlives the test.
// Non-positive pids are ignored.
void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Runs `command` through the shell and collects all of its stdout; if popen fails, the result is
// an empty string.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

// Ids of the viewable top-level windows titled `title` on `display`.
std::vector<std::string> viewableWindows(const std::string& display, const std::string& title) {
  std::vector<std::string> ids;
  std::istringstream tree(output("xwininfo -display " + display + " -root -children 2>/dev/null"));
  for (std::string line; std::getline(tree, line);) {
    // The quotes make this an exact title match: a window titled "Kestrand Settings" does not
    // count.
    if (line.find("\"" + title + "\"") == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    // Only windows whose own xwininfo report contains "IsViewable" count, so windows that are
    // created but not mapped are left out.
    if (output("xwininfo -display " + display + " -id " + id + " 2>/dev/null").find("IsViewable") !=
        std::string::npos)
      ids.push_back(id);
  }
  return ids;
}

// `command -v` prints a path containing '/' only for a program found on PATH; an empty or
// slash-free answer means the program is missing.
bool have(const char* program) {
  return output(std::string("command -v ") + program + " 2>/dev/null").find('/') !=
         std::string::npos;
}

TEST(TraylessStart, TheWindowShowsWithTheWordOnHowToGetATray) {
  if (!have("Xvfb") || !have("xwininfo")) GTEST_SKIP() << "needs Xvfb and xwininfo";
  // mkdtemp fills in the Xs in place, so `pattern` then holds the folder's name.
  char pattern[] = "/tmp/ks-trayless-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const std::string log = (root / "log.txt").string();

  // The server picks a free display and writes its number to fd 3.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t xvfb =
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
            {"PATH=/usr/bin:/bin"}, log, fds[1]);
  // The parent's copy of the write end is closed. If Xvfb dies before writing, the read below then
  // hits end of file instead of blocking forever.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  ASSERT_GT(xvfb, 0);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;

  const fs::path shots = fs::path(KS_SHOTS_DIR);
  fs::create_directories(shots);
  // No session bus either: neither a tray nor a notification service to find.
  const pid_t kestrand = spawn({KS_KESTRAND, "--hidden", "--screenshot-dir", shots.string()},
                               {"DISPLAY=" + display, "KS_ROOT=" + root.string(), "LANG=C.UTF-8",
                                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (root / "no-bus").string(),
                                "HOME=" + root.string(), "PATH=/usr/bin:/bin"},
                               log);
  ASSERT_GT(kestrand, 0);

  // The main window and the one-time word, both captioned with the title.
  std::vector<std::string> windows;
  // The loop stops at 30 s, or earlier if Kestrand exits (waitpid then returns its pid), or once
  // both windows and the screenshot exist.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline && waitpid(kestrand, nullptr, WNOHANG) == 0) {
    windows = viewableWindows(display, "Kestrand");
    if (windows.size() >= 2 && fs::exists(shots / "screen.png")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The settings and the log are read before `remove_all` deletes the folder they live in.
  std::ifstream settings(root / "home/config/kestrand-desktop.ini");
  std::stringstream told;
  told << settings.rdbuf();
  // Checked before `stop`, which would end the process anyway.
  const bool stillRunning = waitpid(kestrand, nullptr, WNOHANG) == 0;
  stop(kestrand);
  stop(xvfb);
  std::ifstream logFile(log);
  std::stringstream logText;
  logText << logFile.rdbuf();
  fs::remove_all(root);

  EXPECT_TRUE(stillRunning) << logText.str();
  EXPECT_GE(windows.size(), 2u) << "the window and the word on the tray must both show\n"
                                << logText.str();
  EXPECT_NE(told.str().find("NoTrayHintShown=1"), std::string::npos) << "the word is remembered";
}

}  // namespace
