// TLS client authentication with the key in the token: openssl s_server asks
// for a client certificate from a test CA, gnutls-cli answers with pkcs11:
// URLs through the module (given as its provider, so nothing machine-wide is
// configured).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "outside_loaders.h"
#include "pkcs11_fixture.h"

namespace {

using namespace p11test;

// Binds port 0 on loopback so the kernel picks a free port, reads it back and closes the socket.
// Returns 0 if bind or getsockname fails. The port is only free at that moment.
int FreePort() {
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

// openssl s_server for one client that must show a certificate of the CA.
class Server {
 public:
  // Starts s_server on the port with verification of a client certificate required against ca.pem.
  // Its stdout and stderr go to a per-port log, and the constructor returns once "ACCEPT" shows
  // there or after 10 seconds.
  Server(const fs::path& dir, int port) : log_(dir / ("server-" + std::to_string(port) + ".log")) {
    const std::string accept = std::to_string(port);
    std::vector<std::string> args = {KS_OPENSSL,
                                     "s_server",
                                     "-accept",
                                     accept,
                                     "-naccept",
                                     "1",
                                     "-Verify",
                                     "1",
                                     "-verify_return_error",
                                     "-CAfile",
                                     (dir / "ca.pem").string(),
                                     "-cert",
                                     (dir / "server.pem").string(),
                                     "-key",
                                     (dir / "server.key").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // s_server ends at the end of its input: keep it open while it serves.
    if (::pipe2(input_, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, input_[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Stderr is made a copy of the opened log on fd 1, so both streams land in the same file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(input_[0]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ready once it says so: probing the port would use up its one accept.
    while (Log().find("ACCEPT") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Closes the server's input, then sends SIGTERM and reaps it, so the server never outlives the
  // test.
  ~Server() {
    if (input_[1] >= 0) ::close(input_[1]);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Re-reads the log file on every call, which lets callers poll for new output.
  std::string Log() const { return ReadAll(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
  // -1 marks an end that is not open; pipe2 fills both on success.
  int input_[2] = {-1, -1};
};

class TlsTest : public ::testing::Test {
 protected:
  // The directory lives under the shared Machine root, so once token.img exists later tests reuse
  // the certificates and token instead of generating them again.
  void SetUp() override {
    KS_SKIP_WHEN_OUTSIDE_PROGRAMS_CANNOT_LOAD_US();
    dir = m.root / "tls";
    if (fs::exists(dir / "token.img")) return;
    fs::create_directories(dir);
    auto openssl = [&](std::vector<std::string> args) {
      args.insert(args.begin(), KS_OPENSSL);
      Result r = p11test::Run(args, dir);
      ASSERT_EQ(r.code, 0) << r.out;
    };
    const std::string d = dir.string() + "/";
    // A self-signed CA valid for 2 days signs both leaf certificates generated below.
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out",
             d + "ca.pem", "-subj", "/CN=Test Client CA", "-days", "2"});
    for (const char* who : {"client", "server"}) {
      const std::string subject =
          std::string(who) == "client" ? "/CN=Token Holder/O=Example Bank" : "/CN=localhost";
      openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + who + ".key", "-out",
               d + who + ".csr", "-subj", subject, "-addext", "subjectAltName=DNS:localhost"});
      // -copy_extensions copy carries the subjectAltName for localhost from each CSR into the
      // signed certificate.
      openssl({"x509", "-req", "-in", d + who + ".csr", "-CA", d + "ca.pem", "-CAkey", d + "ca.key",
               "-CAcreateserial", "-copy_extensions", "copy", "-days", "2", "-out",
               d + who + ".pem"});
    }
    // The client's key goes into the token, taken in at creation.
    MakeToken(d);
  }

  // Builds the token description as JSON with the client certificate and key embedded, then has
  // tokenctl create the image from it. Newlines are escaped because the PEM text sits inside JSON
  // strings.
  void MakeToken(const std::string& d) {
    auto escape = [](std::string s) {
      std::string out;
      for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
      return out;
    };
    WriteAll(dir / "token.json",
             "{\"userPin\": {\"value\": \"1234\"}, \"soPin\": {\"value\": \"12345678\"}, "
             "\"label\": \"TLS\","
             " \"containers\": [{\"name\": \"tls\", \"exchange\": {\"pem\": \"" +
                 escape(ReadAll(d + "client.pem")) + "\", \"keyPem\": \"" +
                 escape(ReadAll(d + "client.key")) + "\"}}]}");
    Result r = m.Tokenctl(
        {"create", (dir / "token.json").string(), "--out", (dir / "token.img").string()});
    ASSERT_EQ(r.code, 0) << r.out;
  }

  // Runs gnutls-cli with the module as provider, taking both certificate and key through pkcs11:
  // URLs on token TLS, with the space in "Token Holder" written as %20.
  Result Client(int port) {
    // gnutls-cli's own PIN prompt takes the PIN from here.
    ::setenv("GNUTLS_PIN", kPin, 1);
    return p11test::Run(
        {KS_GNUTLS_CLI, "--provider", KS_PKCS11_MODULE, "--x509cafile", (dir / "ca.pem").string(),
         "--x509certfile", "pkcs11:token=TLS;object=Token%20Holder;type=cert", "--x509keyfile",
         "pkcs11:token=TLS;object=Token%20Holder;type=private", "-p", std::to_string(port),
         "localhost"},
        dir);
  }

  // One Machine is shared by every test; its root holds the tls directory and Insert puts an image
  // into it.
  Machine& m = Machine::Get();
  fs::path dir;
};

// The server log is polled for up to 5 seconds because the certificate subject may appear after
// the client has already finished.
TEST_F(TlsTest, ServerSeesTheTokensCertificateAndTheKeySignsInTheChip) {
  m.Insert(dir / "token.img");
  const int port = FreePort();
  Server server(dir, port);
  Result client = Client(port);
  EXPECT_EQ(client.code, 0) << client.out;
  EXPECT_NE(client.out.find("Handshake was completed"), std::string::npos) << client.out;
  // The server writes its log after the handshake; wait for it to appear.
  std::string log = server.Log();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (log.find("CN = Token Holder") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = server.Log();
  }
  EXPECT_NE(log.find("CN = Token Holder"), std::string::npos) << log;
}

// After removal the client must fail with a normal exit code below 128, without a completed
// handshake and without the connection error, so the failure comes from the token side.
TEST_F(TlsTest, WithTheTokenRemovedTheHandshakeFailsCleanly) {
  m.Insert(dir / "token.img");
  Result removed = m.Tokenctl({"remove", "--reader", kReader});
  ASSERT_EQ(removed.code, 0) << removed.out;
  const int port = FreePort();
  Server server(dir, port);
  Result client = Client(port);
  EXPECT_NE(client.code, 0) << client.out;
  EXPECT_LT(client.code, 128);  // an error exit, not a signal
  EXPECT_EQ(client.out.find("Handshake was completed"), std::string::npos) << client.out;
  // It failed at the token, not at the network.
  EXPECT_EQ(client.out.find("Could not connect"), std::string::npos) << client.out;
}

}  // namespace
