#include "browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "browser_keeper.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/profile.h"
#include "single_instance.h"

extern char** environ;

namespace {

// The browser reads the protocol from fd 3 and writes to fd 4.
constexpr int kBrowserIn = 3;
constexpr int kBrowserOut = 4;

// An fd kept clear of 0..4, so the dup2 onto 3 and 4 in the child never
// lands on itself.
int highFd(int fd) {
  if (fd < 0 || fd > kBrowserOut) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

// Starts `argv` in a session of its own, with `fds` (source, target) as its
// descriptors above the standard three, which read and write /dev/null. The
// child gets default signal handling whatever Kestrand blocks, and is no part
// of Kestrand's process group or terminal, so it ends with neither.
int spawnInOwnSession(const std::vector<char*>& argv,
                      std::initializer_list<std::pair<int, int>> fds, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  const int rc = posix_spawn(pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// A text member of a protocol object; anything else reads as empty.
std::string textOf(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

BrowserConfig BrowserConfig::FromSettings(const std::string& urlSetFile) {
  BrowserConfig c;
  char path[1024] = {};
  plat::GetProfileString("Browser", "Path", "", path, sizeof path, urlSetFile);
  if (path[0]) c.executable = path;
  return c;
}

std::vector<std::string> BrowserArguments(const BrowserConfig& config,
                                          const std::string& profileDir,
                                          const std::string& address) {
  std::vector<std::string> args{config.executable, "--user-data-dir=" + profileDir,
                                "--remote-debugging-pipe", "--no-first-run",
                                "--no-default-browser-check"};
  // Chromium refuses to run as root inside its sandbox.
  if (geteuid() == 0) args.emplace_back("--no-sandbox");
  args.insert(args.end(), config.extraOptions.begin(), config.extraOptions.end());
  // Everything after "--" is an address, never an option.
  args.emplace_back("--");
  args.push_back(address);
  return args;
}

ChromiumBrowser::ChromiumBrowser(BrowserConfig config) : config_(std::move(config)) {
  if (config_.profileDir.empty())
    config_.profileDir = (plat::UserDataDir() / "browser-profile").string();
}

ChromiumBrowser::~ChromiumBrowser() { reset(); }

namespace {

// Whether the browser has ended: collected when it is our child, else no
// longer there at all.
bool browserEnded(pid_t pid, bool child) {
  // A browser taken over from a keeper may still be a child of this process
  // (an earlier browser object of it started it): collect it then too.
  if (waitpid(pid, nullptr, WNOHANG) == pid) return true;
  if (child) return false;
  return kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string ChromiumBrowser::KeeperSocket() const {
  // One keeper per profile folder; the folder is private to the user.
  char name[40];
  std::snprintf(name, sizeof name, "/browser-%016zx.sock",
                std::hash<std::string>{}(config_.profileDir));
  return InstanceDir() + name;
}

void ChromiumBrowser::reset() {
  // Closing our ends leaves the browser to its keeper: it keeps running.
  if (fd_ >= 0) ::close(fd_);
  if (life_ >= 0) ::close(life_);
  fd_ = -1;
  life_ = -1;
  inbox_.clear();
  if (pid_ > 0 && browserEnded(pid_, child_)) pid_ = -1;
  if (keeperPid_ > 0 && waitpid(keeperPid_, nullptr, WNOHANG) == keeperPid_) keeperPid_ = -1;
}

void ChromiumBrowser::Reap() {
  if (keeperPid_ > 0 && waitpid(keeperPid_, nullptr, WNOHANG) == keeperPid_) keeperPid_ = -1;
  if (pid_ <= 0) return;
  if (browserEnded(pid_, child_)) {
    pid_ = -1;
    reset();
  }
}

void ChromiumBrowser::Terminate() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 500 && !browserEnded(pid_, child_); ++i) usleep(10000);
    if (!browserEnded(pid_, child_)) {
      kill(pid_, SIGKILL);
      if (child_) waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  reset();
  // Its keeper ends with the browser.
  if (keeperPid_ > 0) {
    for (int i = 0; i < 500 && waitpid(keeperPid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    keeperPid_ = -1;
  }
}

bool ChromiumBrowser::attach() {
  const int conn = kskeeper::ConnectToKeeper(KeeperSocket());
  if (conn < 0) return false;
  ucred peer{};
  socklen_t length = sizeof peer;
  int pipe = -1;
  pid_t pid = -1;
  // Only a keeper of this user may hand us a pipe.
  if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid() ||
      !kskeeper::ReceivePipe(conn, &pipe, &pid)) {
    ::close(conn);
    return false;
  }
  reset();
  fd_ = highFd(pipe);
  life_ = conn;
  pid_ = pid;
  child_ = false;
  nextId_ = 1;
  return fd_ >= 0;
}

void ChromiumBrowser::startKeeper() {
  // Beside Kestrand in a build tree; installed, in its private folder.
  const std::filesystem::path bin = std::filesystem::path(plat::ExecutablePath()).parent_path();
  std::string keeper = (bin / "kestrand-browser-keeper").string();
  if (access(keeper.c_str(), X_OK) != 0)
    keeper = (bin / KS_KEEPER_DIR_FROM_BIN / "kestrand-browser-keeper").lexically_normal().string();
  if (access(keeper.c_str(), X_OK) != 0) return;  // then the browser lives only as long as Kestrand
  int life[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, life) != 0) return;
  const int ours = highFd(life[0]);
  const int theirs = highFd(life[1]);
  const std::string socketPath = KeeperSocket();
  const std::string pid = std::to_string(pid_);
  std::vector<char*> argv{const_cast<char*>(keeper.c_str()), const_cast<char*>(socketPath.c_str()),
                          const_cast<char*>(pid.c_str()), nullptr};
  pid_t keeperPid = -1;
  // The keeper takes the browser's pipe as fd 3 and its line to us as fd 4.
  const int rc =
      ours >= 0 && theirs >= 0 ? spawnInOwnSession(argv, {{fd_, 3}, {theirs, 4}}, &keeperPid) : -1;
  if (theirs >= 0) ::close(theirs);
  if (rc != 0) {
    if (ours >= 0) ::close(ours);
    return;
  }
  keeperPid_ = keeperPid;
  life_ = ours;
}

bool ChromiumBrowser::launch(const std::string& address) {
  std::error_code ec;
  std::filesystem::create_directories(config_.profileDir, ec);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
  const int ours = highFd(sv[0]);
  const int theirs = highFd(sv[1]);
  if (ours < 0 || theirs < 0) {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
    return false;
  }
  const std::vector<std::string> args = BrowserArguments(config_, config_.profileDir, address);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = spawnInOwnSession(argv, {{theirs, kBrowserIn}, {theirs, kBrowserOut}}, &pid);
  ::close(theirs);
  if (rc != 0) {
    ::close(ours);
    return false;
  }
  pid_ = pid;
  child_ = true;
  fd_ = ours;
  nextId_ = 1;
  inbox_.clear();
  startKeeper();
  return true;
}

void ChromiumBrowser::Open(const std::string& address) {
  Reap();
  if (fd_ < 0 && !attach()) {
    launch(address);
    return;
  }
  int64_t id = 0;
  nlohmann::json params{{"url", address}, {"newWindow", true}};
  if (!send("Target.createTarget", params.dump(), id)) {
    // The browser is gone: start a new one with this address.
    reset();
    launch(address);
  }
}

void ChromiumBrowser::drain() {
  // Replies nobody waits for (opened and closed windows) are dropped here,
  // so the browser never blocks on a full pipe.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      inbox_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  const size_t end = inbox_.rfind('\0');
  if (end != std::string::npos) inbox_.erase(0, end + 1);
}

bool ChromiumBrowser::send(const std::string& method, const std::string& paramsJson, int64_t& id) {
  if (fd_ < 0) return false;
  drain();
  id = nextId_++;
  std::string message = R"({"id":)" + std::to_string(id) + R"(,"method":)" +
                        nlohmann::json(method).dump() + R"(,"params":)" + paramsJson + "}";
  message.push_back('\0');
  size_t done = 0;
  while (done < message.size()) {
    // MSG_NOSIGNAL: a browser that went away must not take Kestrand with it.
    const ssize_t n = ::send(fd_, message.data() + done, message.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string ChromiumBrowser::await(int64_t id) {
  const int64_t deadline = plat::SystemClock().NowMs() + config_.replyTimeout.count();
  for (;;) {
    size_t end;
    while ((end = inbox_.find('\0')) != std::string::npos) {
      std::string message = inbox_.substr(0, end);
      inbox_.erase(0, end + 1);
      const auto j = nlohmann::json::parse(message, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"].is_number_integer() &&
          j["id"].get<int64_t>() == id) {
        return message;
      }
    }
    // A browser that never answers must not hold the holder's desktop.
    if (inbox_.size() > (64u << 20)) return {};
    const int64_t left = deadline - plat::SystemClock().NowMs();
    if (left <= 0 || fd_ < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return {};
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      reset();
      return {};
    }
    inbox_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<BrowserWindow> ChromiumBrowser::Windows() {
  std::vector<BrowserWindow> out;
  Reap();
  if (fd_ < 0) attach();  // the windows of a browser an earlier Kestrand started
  int64_t id = 0;
  if (!send("Target.getTargets", "{}", id)) return out;
  const auto reply = nlohmann::json::parse(await(id), nullptr, false);
  if (!reply.is_object() || !reply.contains("result")) return out;
  const auto& result = reply["result"];
  if (!result.is_object() || !result.contains("targetInfos")) return out;
  const auto& infos = result["targetInfos"];
  if (!infos.is_array()) return out;
  for (const auto& t : infos) {
    if (!t.is_object() || textOf(t, "type") != "page") continue;
    out.push_back({textOf(t, "targetId"), textOf(t, "url")});
  }
  return out;
}

void ChromiumBrowser::Close(const BrowserWindow& window) {
  int64_t id = 0;
  send("Target.closeTarget", nlohmann::json{{"targetId", window.id}}.dump(), id);
}
