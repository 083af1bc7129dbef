// What the browser end-to-end tests of the web bridge share: a fake machine
// with the bank package, the [WebBridge] settings and one virtual token; a
// small HTTP server for the pages (and their reports); the answers of the
// command-line host for the same calls; and the host's log.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "description.h"
#include "run_process.h"
#include "softcard/reader_folder.h"
#include "softcard/token_image.h"
#include "test_root.h"

namespace kse2e {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

inline std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string Tail(const std::string& text, size_t size) {
  return text.size() > size ? text.substr(text.size() - size) : text;
}

// Serves fixed files on 127.0.0.1 from a thread of its own: one request per
// connection, then close. Connections are served side by side, as the
// browser opens some ahead of time and sends nothing on them for a while.
// The body of a POST is kept as a report for the test to wait on.
class PageServer {
 public:
  PageServer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      return;
    if (pipe2(stop_, O_CLOEXEC) != 0) return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~PageServer() {
    if (thread_.joinable()) {
      (void)!write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) close(fd);
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  int Port() const { return port_; }
  // Before the first request only.
  void Add(const std::string& path, const std::string& type, const std::string& body) {
    files_[path] = {type, body};
  }

  // The bodies POSTed so far, once there are at least `count` of them or
  // `timeout` passed.
  std::vector<std::string> WaitReports(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    reported_.wait_for(lock, timeout, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  void run() {
    std::map<int, std::string> requests;  // open connection -> what it sent so far
    for (;;) {
      std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      for (const auto& [fd, text] : requests) p.push_back({fd, POLLIN, 0});
      if (poll(p.data(), p.size(), -1) < 0) continue;
      if (p[0].revents) break;
      if (p[1].revents) {
        for (int c; (c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) requests[c];
      }
      for (size_t i = 2; i < p.size(); ++i) {
        if (!p[i].revents) continue;
        std::string& request = requests[p[i].fd];
        char buffer[4096];
        const ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n > 0) request.append(buffer, static_cast<size_t>(n));
        if (n > 0 && !complete(request) && request.size() < 1048576) continue;
        if (n > 0) answer(p[i].fd, request);
        close(p[i].fd);
        requests.erase(p[i].fd);
      }
    }
    for (const auto& [fd, text] : requests) close(fd);
  }
  // The head, and as much body as its Content-Length announces.
  static bool complete(const std::string& request) {
    const size_t head = request.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    return request.size() >= head + 4 + contentLength(request.substr(0, head));
  }
  static size_t contentLength(std::string head) {
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const size_t at = head.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoul(head.c_str() + at + 17, nullptr, 10);
  }
  void answer(int c, const std::string& request) {
    std::string method, path;
    std::istringstream(request) >> method >> path;  // "GET /path HTTP/1.1"
    path = path.substr(0, path.find('?'));
    std::string text;
    if (method == "POST") {
      {
        std::lock_guard lock(mutex_);
        reports_.push_back(request.substr(request.find("\r\n\r\n") + 4));
      }
      reported_.notify_all();
      text = "HTTP/1.1 204 No Content\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    } else {
      const auto it = files_.find(path);
      const bool found = it != files_.end();
      const std::string body = found ? it->second.body : "";
      text = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
             "\r\nContent-Type: " + (found ? it->second.type : "text/plain") +
             "\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    }
    // A blocking send of a small page.
    (void)!send(c, text.data(), text.size(), MSG_NOSIGNAL);
  }

  struct File {
    std::string type, body;
  };
  std::map<std::string, File> files_;
  std::mutex mutex_;
  std::condition_variable reported_;
  std::vector<std::string> reports_;
  int listen_ = -1;
  int stop_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// Starts a browser in a process group of its own, so that the browser, its
// helpers and the native host it starts all end with the group. Input is
// /dev/null, output and errors go to `output`; `devtoolsFd` (when not -1)
// becomes the browser's fds 3 and 4, its DevTools pipe. The process id, or
// -1 when it could not start.
inline pid_t SpawnBrowser(const std::vector<std::string>& args, char* const* envp,
                          const fs::path& output, int devtoolsFd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (devtoolsFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, devtoolsFd, 3);
    posix_spawn_file_actions_adddup2(&actions, devtoolsFd, 4);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

inline std::string WithPort(std::string text, int port) {
  for (size_t at; (at = text.find("PORT")) != std::string::npos;)
    text.replace(at, 4, std::to_string(port));
  return text;
}

// The fake machine: KS_ROOT set to a fresh folder holding the bank package
// (whose [WebBridge] allows http://127.0.0.1:<port> and logs), answers that
// cancel every dialog, and one reader with a virtual token.
struct Machine {
  static constexpr const char* kReader = "Reader A";
  static constexpr const char* kCn = "测试 Bridge Holder";
  static constexpr const char* kUserPin = "24681357";
  static constexpr const char* kWrongPin = "11112222";

  kstest::TempRoot root;
  softcard::TokenImage image;
  fs::path answers, log;
  // Set before Prepare to change them: the dialogs' scripted answers, and
  // the token's containers (tokenctl's description).
  std::string answersText = "{}";
  json containers;
  std::string extraOrigins;  // more allowed origins, each after a ";"

  // An error text, or "" when the machine is ready.
  std::string Prepare(int port) {
    const fs::path top = root.path();
    if (top.empty()) return "no temporary root";
    const auto r =
        kstest::RunProcess({INSTALL_BANK_PACKAGE, "--from", kstest::BuildOut().string()});
    if (r.exitCode != 0) return "ks-install-bank-package: " + r.out;
    if (port <= 0) return "the page server did not start";
    log = top / "bridge.log";
    std::ofstream(top / "programfiles" / "RUCSP20961" / "RUCSP20961" / "RUControl.ini",
                  std::ios::app)
        << "\n[WebBridge]\nAllowedOrigins=http://127.0.0.1:" << port << extraOrigins
        << "\nAllowLocalHttp=1\nLogFile=" << log.string() << "\n";
    // The control as installed, away from the build's modules: it binds the
    // package laid out above, and the bridge reads the [WebBridge] settings
    // from that package's RUControl.ini, the one file of the run.
    const fs::path control = top / "control" / "Opalgate20961.so";
    std::error_code ec;
    fs::create_directories(control.parent_path(), ec);
    fs::copy_file(kstest::BuildOut() / "Opalgate20961.so", control, ec);
    if (ec) return "control copy: " + ec.message();
    answers = top / "answers.json";
    kstest::TempRoot::Touch(answers, answersText);  // by default every dialog is cancelled

    if (containers.is_null())
      containers = {{{"name", "bridge"},
                     {"exchange",
                      {{"subject", std::string("CN=") + kCn + ",O=Kestrand Test,C=CN"},
                       {"issuer", "CN=Bridge Test CA"},
                       {"notBefore", "2024-03-01T08:00:00Z"},
                       {"notAfter", "2034-02-28T23:59:59Z"},
                       {"serialHex", "7E11A5"},
                       {"keyBits", 1024u}}}}};
    std::string error;
    auto built = BuildToken(6, &error);
    if (!built) return "token image: " + error;
    image = *built;
    fs::create_directories(softcard::ReaderFolder(kReader));
    if (!InsertFreshToken(&error)) return "token: " + error;

    // A host the browser starts inherits its environment: the fake machine,
    // the scripted answers and a display-less Qt.
    setenv("KS_OPALGATE_ANSWERS", answers.c_str(), 1);
    setenv("OPALGATE_MODULE", control.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    return "";
  }

  // The machine's token with `retries` user-PIN attempts left (of 6).
  std::optional<softcard::TokenImage> BuildToken(unsigned retries, std::string* error) const {
    const json description{{"keySerial", "KSE2E0001"},
                           {"hwSerial", "0102030405060708"},
                           {"label", "Bridge"},
                           {"userPin", {{"value", kUserPin}, {"retries", retries}, {"max", 6u}}},
                           {"soPin", {{"value", "88888888"}}},
                           {"containers", containers}};
    tokenctl::BuildOptions options;
    options.iterations = 1000;  // cheap PIN hashes for tests
    return tokenctl::BuildImage(description, options, *error);
  }

  // The token as first built (PIN retries and all) in the reader again.
  bool InsertFreshToken(std::string* error) const {
    return softcard::SaveImageFile(softcard::ReaderImagePath(kReader), image, error);
  }

  // The answers of the command-line host to `calls` ([["METHOD", arg...],
  // ...]), one {"hr", "result"} object per call as a page gets them; an
  // error text when it did not give one per call.
  std::string SessionAnswers(const json& calls, json* expected) const {
    std::string input;
    for (const json& c : calls) input += c.dump() + "\n";
    const auto r = kstest::RunProcess({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", OPALGATE_HOST,
                                       "--answers", answers.string(), "session"},
                                      input);
    if (r.exitCode != 0) return "opalgate session failed: " + r.out;
    *expected = json::array();
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      json answer = json::parse(line, nullptr, false);
      if (!answer.is_object()) return "opalgate session printed: " + line;
      answer.erase("method");
      expected->push_back(answer);
    }
    if (expected->size() != calls.size())
      return "opalgate session gave a wrong number of answers: " + r.out;
    return "";
  }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

// The connection a log line is about, as "pid conn", or "".
inline std::string ConnKey(const std::string& line) {
  // "<time> [<pid>] conn <n> ..."
  std::istringstream in(line);
  std::string stamp, pid, word, conn;
  in >> stamp >> pid >> word >> conn;
  return word == "conn" ? pid + " " + conn : "";
}

// The connections the host opened for `origin` (each "pid conn") and every
// log line about them.
inline std::map<std::string, std::vector<std::string>> ConnectionsOf(
    const std::vector<std::string>& lines, const std::string& origin) {
  std::map<std::string, std::vector<std::string>> conns;
  const std::string opened = " open " + origin + " ";
  for (const std::string& line : lines)
    if (line.find(opened) != std::string::npos) conns[ConnKey(line)];
  for (const std::string& line : lines) {
    const auto it = conns.find(ConnKey(line));
    if (it != conns.end()) it->second.push_back(line);
  }
  return conns;
}

}  // namespace kse2e
