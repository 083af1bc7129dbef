#include "platform/pin_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/paths.h"

namespace plat {

std::filesystem::path TokenPinLockPath(std::string_view keySerial) {
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned char c : keySerial) {
    name.push_back(kHex[c >> 4]);
    name.push_back(kHex[c & 0xF]);
  }
  return UserDataDir() / "pin-locks" / (name + ".lock");
}

std::optional<TokenPinLock> TokenPinLock::Acquire(std::string_view keySerial, int waitMs) {
  if (keySerial.empty()) return std::nullopt;
  const std::filesystem::path path = TokenPinLockPath(keySerial);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  // Never through a link: the file is ours alone and only ever locked.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::nullopt;
  // A bounded wait: a holder that hangs must not hang every page with it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return TokenPinLock(fd);
}

TokenPinLock::~TokenPinLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace plat
