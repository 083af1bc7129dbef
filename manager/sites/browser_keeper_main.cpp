// kestrand-browser-keeper: holds Kestrand's end of the browser's DevTools
// pipe, so the holder's browser outlives Kestrand.
//
//   kestrand-browser-keeper SOCKET BROWSER-PID    (fd 3: the pipe, fd 4: Kestrand)
//
// Chromium ends when its debugging pipe closes. Kestrand starts this keeper,
// in a session of its own, beside every browser it starts, and hands it a
// copy of its end of the pipe (fd 3) and one end of a connection (fd 4)
// whose closing says Kestrand has gone. While no Kestrand is attached the
// keeper reads and drops what the browser writes, so it never blocks. A
// later Kestrand of the same user attaches through SOCKET (in the user's
// private folder; the peer's user id is checked) and gets a copy of the
// pipe, to list and close the windows again. The keeper ends with the
// browser. Nothing here ever listens on a network port.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "browser_keeper.h"

namespace {

constexpr int kPipe = 3;
constexpr int kFirstKestrand = 4;

int listenOn(const std::string& path) {
  sockaddr_un addr;
  const int fd = kskeeper::UnixSocketFor(path, &addr);
  if (fd < 0) return -1;
  ::unlink(path.c_str());  // a keeper that ended without cleaning up
  const mode_t old = umask(077);
  const bool ok =
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd, 4) == 0;
  umask(old);
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sameUser(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == getuid();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kestrand-browser-keeper SOCKET BROWSER-PID (started by Kestrand)\n", stderr);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGHUP, SIG_IGN);
  const std::string path = argv[1];
  const long browserPid = std::strtol(argv[2], nullptr, 10);
  const int listener = listenOn(path);
  int kestrand = kFirstKestrand;
  for (;;) {
    // Attached, the pipe is watched only for its end (events 0); alone, its
    // output is read and dropped.
    pollfd fds[3] = {{kPipe, static_cast<short>(kestrand >= 0 ? 0 : POLLIN), 0},
                     {kestrand, POLLIN, 0},
                     {listener, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) break;  // the browser has gone
    if (fds[0].revents & POLLIN) {
      char sink[65536];
      const ssize_t n = ::recv(kPipe, sink, sizeof sink, MSG_DONTWAIT);
      if (n == 0) break;
    }
    if (fds[1].revents) {
      char byte;
      if (::recv(kestrand, &byte, 1, MSG_DONTWAIT) <= 0) {
        ::close(kestrand);
        kestrand = -1;  // Kestrand has gone; the browser stays
      }
    }
    if (fds[2].revents & POLLIN) {
      const int peer = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) continue;
      if (kestrand >= 0 || !sameUser(peer) || !kskeeper::SendPipe(peer, kPipe, browserPid)) {
        ::close(peer);  // one Kestrand at a time, and only the holder's own
        continue;
      }
      kestrand = peer;
    }
  }
  if (listener >= 0) ::unlink(path.c_str());
  return 0;
}
