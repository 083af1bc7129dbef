// ks-vicc: presents a token image as a smart card in vsmartcard's virtual
// PC/SC reader. vpcd listens on a TCP port (one per reader slot); the card
// side connects to it, and every message either way is a 2-byte big-endian
// length and a payload. While we are connected the card is in the reader;
// when we stop, it is removed. The image stays a file that tokenctl can
// show, and every command is written back to it as the chip answers.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/command_line.h"
#include "softcard/token_image.h"
#include "vicc_card.h"

namespace {

constexpr const char* kUsage =
    "usage: ks-vicc IMAGE [--host HOST] [--port PORT] [--protocol t1|t0]\n"
    "  presents IMAGE (made by tokenctl create) as a card in vpcd's reader;\n"
    "  HOST defaults to 127.0.0.1, PORT to 35963 (vpcd's first reader).\n";

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd >= 0) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // one APDU per message
  }
  return fd;
}

// Reads exactly n bytes; false on end of stream, error, or a stop request.
bool readAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    // vpcd writes a message's length and its payload separately; acknowledging
    // at once keeps Nagle on its side from holding the payload back for our
    // delayed ACK (some 40 ms per command). Linux forgets the flag, so it is
    // set before every read.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 200);
    if (g_stop) return false;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool sendMessage(int fd, const std::vector<uint8_t>& payload) {
  if (payload.size() > 0xFFFF) return false;
  std::vector<uint8_t> frame = {static_cast<uint8_t>(payload.size() >> 8),
                                static_cast<uint8_t>(payload.size() & 0xFF)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return writeAll(fd, frame.data(), frame.size());
}

// Serves one connection until vpcd closes it or we are told to stop.
void serve(int fd, vicc::Card& card) {
  for (;;) {
    uint8_t head[2];
    if (!readAll(fd, head, 2)) return;
    const size_t length = static_cast<size_t>(head[0]) << 8 | head[1];
    std::vector<uint8_t> message(length);
    if (length > 0 && !readAll(fd, message.data(), length)) return;
    if (length == 0) continue;
    const std::optional<std::vector<uint8_t>> answer = card.Handle(message);
    if (answer && !sendMessage(fd, *answer)) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  plat::cli::CommandLine line("ks-vicc", kUsage);
  QCommandLineParser& p = line.Parser();
  p.addOption(
      {QStringLiteral("host"), QStringLiteral("vpcd's host (127.0.0.1)."), QStringLiteral("HOST")});
  p.addOption({QStringLiteral("port"), QStringLiteral("vpcd's port (35963, its first reader)."),
               QStringLiteral("PORT")});
  p.addOption({QStringLiteral("protocol"), QStringLiteral("The card's protocol, t1 or t0."),
               QStringLiteral("t1|t0")});
  if (auto done = line.Parse(argc, argv)) return *done;
  const std::vector<std::string> words = line.Positional();
  if (words.size() > 1) return line.UsageError("one image only");
  const std::string image = words.empty() ? std::string() : words.front();
  const std::string host = line.OptionalValue(QStringLiteral("host")).value_or("127.0.0.1");
  const std::string port = line.OptionalValue(QStringLiteral("port")).value_or("35963");
  vicc::Protocol protocol = vicc::Protocol::T1;
  if (auto v = line.OptionalValue(QStringLiteral("protocol"))) {
    if (*v == "t0")
      protocol = vicc::Protocol::T0;
    else if (*v != "t1")
      return line.UsageError("--protocol is t1 or t0");
  }
  if (image.empty()) return line.UsageError("no image");
  char* end = nullptr;
  const long portNumber = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || portNumber < 1 || portNumber > 65535)
    return line.UsageError("bad port " + port);
  {
    softcard::TokenImage check;
    std::string error;
    if (softcard::LoadImageFile(image, check, &error) != softcard::LoadStatus::Ok) {
      std::cerr << "ks-vicc: cannot use " << image << ": " << error << "\n";
      return 1;
    }
  }

  struct sigaction sa {};
  sa.sa_handler = onSignal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  vicc::Card card(image, protocol);
  bool announced = false;
  // vpcd is there only while pcscd runs: keep knocking, and come back after
  // it went away, so the card is in the reader whenever the reader exists.
  while (!g_stop) {
    const int fd = connectTo(host, port);
    if (fd < 0) {
      ::usleep(100 * 1000);
      continue;
    }
    if (!announced) {
      std::cout << "ks-vicc: card in vpcd's reader at " << host << ":" << port << std::endl;
      announced = true;
    }
    serve(fd, card);
    ::close(fd);
    card.Handle({0});  // whatever vpcd did, the chip lost power with the link
  }
  return 0;
}
