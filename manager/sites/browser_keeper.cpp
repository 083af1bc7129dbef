/*
 * Passes one file descriptor and a process id over a Unix stream socket: SendPipe puts the id in a
 * sizeof(long) payload and the descriptor in one SCM_RIGHTS control message, and ReceivePipe
 * expects exactly that layout. UnixSocketFor builds the address and a close-on-exec stream socket,
 * which ConnectToKeeper then connects.
 */
#include "browser_keeper.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kskeeper {

bool SendPipe(int socketFd, int pipeFd, long browserPid) {
  char payload[sizeof(long)];
  std::memcpy(payload, &browserPid, sizeof payload);
  iovec io{payload, sizeof payload};
  // Room for exactly one descriptor, aligned so the CMSG macros may read it as a cmsghdr.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &pipeFd, sizeof(int));
  ssize_t n;
  do {
    // Retried on EINTR; MSG_NOSIGNAL makes a vanished peer an error return instead of SIGPIPE.
    n = sendmsg(socketFd, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // Success only when the whole payload went in one call; a short send counts as failure.
  return n == static_cast<ssize_t>(sizeof payload);
}

bool ReceivePipe(int socketFd, int* pipeFd, pid_t* browserPid) {
  char payload[sizeof(long)];
  iovec io{payload, sizeof payload};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_WAITALL waits for all sizeof(long) bytes; MSG_CMSG_CLOEXEC sets close-on-exec on the
    // arriving descriptor.
    n = recvmsg(socketFd, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (n < 0 && errno == EINTR);
  int fd = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    // Only a message carrying exactly one int is taken; if several qualify, the last one wins.
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len == CMSG_LEN(sizeof(int)))
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
  }
  long pid = 0;
  std::memcpy(&pid, payload, sizeof pid);
  // Rejects a short read, no descriptor, a non-positive id or truncated control data; a received
  // descriptor is closed so it does not leak.
  if (n != static_cast<ssize_t>(sizeof payload) || fd < 0 || pid <= 0 ||
      (msg.msg_flags & MSG_CTRUNC)) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  *pipeFd = fd;
  *browserPid = static_cast<pid_t>(pid);
  return true;
}

int UnixSocketFor(const std::string& path, sockaddr_un* addr) {
  *addr = sockaddr_un{};
  // The path plus its terminating NUL must fit in sun_path.
  if (path.size() >= sizeof addr->sun_path) return -1;
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

int ConnectToKeeper(const std::string& path) {
  sockaddr_un addr;
  const int fd = UnixSocketFor(path, &addr);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kskeeper
