// What the TLS client authentication tests share: a test CA that issued the
// token holder's certificate and the server's ("localhost"), the holder's key
// taken into a token image, and openssl s_server asking for a certificate of
// that CA.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "pkcs11_fixture.h"

namespace p11test {

// The subject s_server prints for the holder's certificate.
inline constexpr const char* kHolderSubject = "CN = Token Holder, O = Example Bank";

inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Polls `done` until it holds or `limit` passes; tells whether it held.
template <typename F>
bool WaitUntil(F done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Makes ca.pem, client.pem/.key (the holder), server.pem/.key and token.img
// (user PIN kPin, label "TLS", the holder's certificate and key) in `dir`,
// unless an earlier test of the program made them already.
inline void MakeTlsSet(Machine& m, const fs::path& dir) {
  if (fs::exists(dir / "token.img")) return;
  fs::create_directories(dir);
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), KS_OPENSSL);
    Result r = Run(args, dir);
    ASSERT_EQ(r.code, 0) << r.out;
  };
  const std::string d = dir.string() + "/";
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
           d + "ca.pem", "-subj", "/CN=Test Client CA", "-days", "2"});
  for (const std::string who : {"client", "server"}) {
    const std::string subject =
        who == "client" ? "/CN=Token Holder/O=Example Bank" : "/CN=localhost";
    openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + who + ".key", "-out",
             d + who + ".csr", "-subj", subject, "-addext", "subjectAltName=DNS:localhost"});
    openssl({"x509", "-req", "-in", d + who + ".csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
             "-CAcreateserial", "-copy_extensions", "copy", "-days", "2", "-out",
             d + who + ".pem"});
  }
  // The holder's key goes into the token, taken in at creation.
  auto escape = [](const std::string& s) {
    std::string out;
    for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
  };
  WriteAll(dir / "token.json",
           "{\"userPin\": {\"value\": \"" + std::string(kPin) +
               "\"}, \"soPin\": {\"value\": \"12345678\"}, \"label\": \"TLS\","
               " \"containers\": [{\"name\": \"tls\", \"exchange\": {\"pem\": \"" +
               escape(ReadAll(d + "client.pem")) + "\", \"keyPem\": \"" +
               escape(ReadAll(d + "client.key")) + "\"}}]}");
  Result r =
      m.Tokenctl({"create", (dir / "token.json").string(), "--out", (dir / "token.img").string()});
  ASSERT_EQ(r.code, 0) << r.out;
}

// openssl s_server on `port` that requires a client certificate of the CA in
// `dir`; `extra` adds options (-naccept 1 for one client, -www for a browser).
class Server {
 public:
  Server(const fs::path& dir, int port, const std::vector<std::string>& extra)
      : log_(dir / ("server-" + std::to_string(port) + ".log")) {
    std::vector<std::string> args = {KS_OPENSSL,
                                     "s_server",
                                     "-accept",
                                     std::to_string(port),
                                     "-Verify",
                                     "1",
                                     "-verify_return_error",
                                     "-CAfile",
                                     (dir / "ca.pem").string(),
                                     "-cert",
                                     (dir / "server.pem").string(),
                                     "-key",
                                     (dir / "server.key").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // s_server ends at the end of its input: keep it open while it serves.
    if (::pipe2(input_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input_[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input_[0]);
    // Ready once it says so: probing the port would use up a one-client server.
    WaitUntil([&] { return Log().find("ACCEPT") != std::string::npos; }, std::chrono::seconds(10));
  }
  ~Server() {
    if (input_[1] >= 0) ::close(input_[1]);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::string Log() const { return ReadAll(log_); }
  // The server writes what it saw after the handshake: waits for `text`.
  bool Saw(const std::string& text, std::chrono::milliseconds limit) const {
    return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int input_[2] = {-1, -1};
};

}  // namespace p11test
