// A private PC/SC stack for tests: our own pcscd (foreground, its own reader
// configuration with vsmartcard's vpcd driver on ports chosen free at run
// time, its own socket handed over the way systemd's socket activation does,
// so the machine's daemon is never seen or disturbed) and ks-vicc presenting
// a token image in vpcd's reader. Nothing is shared with other programs on
// the machine, other test runs included: the ports lie outside the range the
// kernel hands out for outgoing connections and are checked to be held by
// this daemon before a card is presented, and the reader's name carries the
// test process's id. pcscd still writes its pid file in /run/pcscd, which
// only its own hot-plug signals read; tests of one ctest run that start a
// daemon take the resource lock "pcscd" all the same.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kspcsc {

namespace fs = std::filesystem;

inline constexpr const char* kPcscd = "/usr/sbin/pcscd";
inline constexpr const char* kVpcdDriver = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so";

inline bool Available() { return fs::exists(kPcscd) && fs::exists(kVpcdDriver); }

// The reader's name in this process's daemon, unlike any other daemon's.
inline const std::string& FriendlyName() {
  static const std::string name = "KS Test PCD " + std::to_string(::getpid());
  return name;
}

// Polls `condition` until it holds or `limit` passes. The limit only bounds a
// run that went wrong, so it is generous: a loaded machine is slow, not wrong.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether nothing on the machine holds TCP `port`: strict (no SO_REUSEADDR),
// so a connection that happens to use it as its local port counts too.
inline bool PortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

// Two consecutive free TCP ports (vpcd listens on one per reader slot), below
// the range the kernel picks local ports of outgoing connections from: no
// connection of another program takes them by chance, and ks-vicc, knocking
// from such a port, can never meet itself on them.
inline int FreePortPair() {
  int low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  const int first = 10000, last = std::max(first + 100, low - 2);
  std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> ports(first, last);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = ports(pick);
    if (PortFree(port) && PortFree(port + 1)) return port;
  }
  return 0;
}

// The inodes of the TCP sockets listening on `port`.
inline std::set<std::string> ListeningSockets(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: listening
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process `pid` holds a socket of `inodes`.
inline bool HoldsSocket(pid_t pid, const std::set<std::string>& inodes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = fs::read_symlink(e.path(), ec).string();
    if (ec || target.rfind("socket:[", 0) != 0) continue;
    if (inodes.count(target.substr(8, target.size() - 9))) return true;
  }
  return false;
}

// The socket of this test process's pcscd. libpcsclite reads
// PCSCLITE_CSOCK_NAME once per process, so it is fixed before any PC/SC call
// and stays the same when the daemon is restarted.
inline fs::path& SocketDir() {
  static fs::path dir = fs::temp_directory_path() / ("kspcsc-" + std::to_string(::getpid()));
  return dir;
}

inline fs::path SocketPath() {
  static const fs::path path = [] {
    fs::create_directories(SocketDir());
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(SocketDir(), ec);
    });
    const fs::path p = SocketDir() / "pcscd.comm";
    ::setenv("PCSCLITE_CSOCK_NAME", p.c_str(), 1);
    return p;
  }();
  return path;
}

class Pcscd {
 public:
  explicit Pcscd(int port) : port_(port) {
    dir_ = SocketPath().parent_path() / ("conf-" + std::to_string(port));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "vpcd") << "FRIENDLYNAME \"" << FriendlyName() << "\"\n"
                                 << "DEVICENAME   /dev/null:0x" << std::hex << port << "\n"
                                 << "LIBPATH      " << kVpcdDriver << "\n"
                                 << "CHANNELID    0x" << port << std::dec << "\n";
  }
  ~Pcscd() {
    Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove(LogPath(), ec);
  }

  // The reader ks-vicc on port() plugs into.
  static std::string Reader() { return FriendlyName() + " 00 00"; }
  int port() const { return port_; }
  fs::path LogPath() const {
    return dir_.parent_path() / ("pcscd-" + std::to_string(port_) + ".log");
  }

  bool Start() {
    Stop();
    const fs::path socket = SocketPath();
    ::unlink(socket.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 64) != 0) {
      if (listener >= 0) ::close(listener);
      return false;
    }
    ::chmod(socket.c_str(), 0666);
    const std::string conf = dir_.string();
    // Beside the configuration folder, not in it: pcscd reads every file
    // there as a reader description, and a restarted daemon would parse its
    // own log (logging each bad line into the file it reads).
    const std::string log = LogPath().string();
    // The environment is made before fork: the child of a threaded process
    // may only call async-signal-safe functions.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "LISTEN_", 7) != 0) env.emplace_back(*e);
    }
    env.emplace_back("LISTEN_FDS=1");
    env.emplace_back("LISTEN_PID=" + std::string(20, '\0'));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* pidSlot = env.back().data() + std::strlen("LISTEN_PID=");
    const char* argv[] = {"pcscd", "--foreground", "--config", conf.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The socket becomes fd 3 and LISTEN_PID names us: pcscd takes the
      // socket instead of making its own in /run/pcscd.
      if (listener == 3) {
        ::fcntl(3, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
      } else {
        ::dup2(listener, 3);
      }
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      char digits[20];
      int n = 0;
      for (unsigned long v = static_cast<unsigned long>(::getpid()); v; v /= 10) {
        digits[n++] = static_cast<char>('0' + v % 10);
      }
      for (int i = 0; i < n; ++i) pidSlot[i] = digits[n - 1 - i];
      pidSlot[n] = '\0';
      ::execve(kPcscd, const_cast<char* const*>(argv), envp.data());
      ::_exit(127);
    }
    ::close(listener);
    if (pid_ <= 0) return false;
    // Ours once this daemon listens on both ports; no other program can
    // listen there then. Another program there first, or a daemon that
    // ended, is a failure: a card presented on the port would not be ours.
    bool lost = false;
    const bool ours = WaitFor([this, &lost] {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        lost = true;
        return true;
      }
      bool held = true;
      for (int port : {port_, port_ + 1}) {
        const std::set<std::string> listening = ListeningSockets(port);
        if (listening.empty()) {
          held = false;  // not yet
        } else if (!HoldsSocket(pid_, listening)) {
          lost = true;  // another program's
          return true;
        }
      }
      return held;
    });
    if (ours && !lost) return true;
    Stop();
    return false;
  }

  // A daemon on ports of its own, tried on a few pairs (another program may
  // take a pair between the look and pcscd's start); null when none started.
  static std::unique_ptr<Pcscd> StartOnFreePorts() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePortPair();
      if (port == 0) continue;
      auto daemon = std::make_unique<Pcscd>(port);
      if (daemon->Start()) return daemon;
    }
    return nullptr;
  }

  // SIGTERM and wait; `kill` is a crash (SIGKILL).
  void Stop(bool kill = false) {
    if (pid_ <= 0) return;
    ::kill(pid_, kill ? SIGKILL : SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    ::unlink(SocketPath().c_str());
  }

 private:
  int port_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// ks-vicc presenting `image` in the reader of `port`.
class Vicc {
 public:
  Vicc(std::string program, fs::path image, int port, std::string protocol = "t1")
      : program_(std::move(program)),
        image_(std::move(image)),
        port_(port),
        protocol_(std::move(protocol)) {}
  ~Vicc() { Stop(); }

  bool Start() {
    Stop();
    const std::string port = std::to_string(port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 1);
      ::execl(program_.c_str(), "ks-vicc", image_.c_str(), "--port", port.c_str(), "--protocol",
              protocol_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid_ > 0;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string program_;
  fs::path image_;
  int port_;
  std::string protocol_;
  pid_t pid_ = -1;
};

}  // namespace kspcsc
