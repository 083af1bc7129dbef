// Chromium driven over its DevTools pipe, for the browser end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge_e2e_support.h"

extern char** environ;

namespace kse2e {

// Chromium driven over its DevTools pipe: commands go to fd 3 and answers
// come from fd 4, each a JSON text ending in a NUL byte.
class Chromium {
 public:
  ~Chromium() { Stop(); }

  bool Start(const std::vector<std::string>& args, const fs::path& output) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    // Both ends away from 0..4, so the dup2 onto 3 and 4 never lands on itself.
    fd_ = fcntl(sv[0], F_DUPFD_CLOEXEC, 10);
    const int theirs = fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
    close(sv[0]);
    close(sv[1]);
    pid_ = kse2e::SpawnBrowser(args, environ, output, theirs);
    close(theirs);
    return pid_ > 0 && fd_ >= 0;
  }

  void Stop() {
    if (pid_ > 0) {
      Call("Browser.close", json::object(), "", std::chrono::milliseconds(3000));
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (waitpid(pid_, nullptr, WNOHANG) == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  // One command (in `session` when given) and its answer: the reply's
  // "result", or null when it failed or did not come in time.
  json Call(const std::string& method, const json& params = json::object(),
            const std::string& session = "",
            std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (fd_ < 0) return nullptr;
    const int64_t id = next_++;
    json message{{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) message["sessionId"] = session;
    std::string text = message.dump();
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return nullptr;
      done += static_cast<size_t>(n);
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      for (size_t end; (end = inbox_.find('\0')) != std::string::npos;) {
        const json reply = json::parse(inbox_.substr(0, end), nullptr, false);
        inbox_.erase(0, end + 1);
        // Events and other replies are of no interest here.
        if (reply.is_object() && reply.value("id", int64_t{-1}) == id) {
          if (reply.contains("error")) lastError_ = reply["error"].dump();
          return reply.contains("result") ? reply["result"] : json(nullptr);
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[65536];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return nullptr;
      inbox_.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& LastError() const { return lastError_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int64_t next_ = 1;
  std::string inbox_;
  std::string lastError_;
};

}  // namespace kse2e
