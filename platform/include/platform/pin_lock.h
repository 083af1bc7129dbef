// One lock per token, by its key serial, shared by every process of the
// user: a host that lets pages reach the token holds it from reading the
// token's PIN attempts to the end of the comparison they allow, so that two
// processes cannot both decide on the same count and spend it twice.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace plat {

// Where the lock of the token with `keySerial` lives: a file under
// UserDataDir()/pin-locks, named by the serial's bytes in hex so that no
// serial can name another path.
std::filesystem::path TokenPinLockPath(std::string_view keySerial);

class TokenPinLock {
 public:
  // Waits at most `waitMs` for the lock; nullopt when it could not be had
  // (the folder or file cannot be made, or another holder kept it longer).
  static std::optional<TokenPinLock> Acquire(std::string_view keySerial, int waitMs = 10000);

  TokenPinLock(TokenPinLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TokenPinLock& operator=(TokenPinLock&&) = delete;
  TokenPinLock(const TokenPinLock&) = delete;
  ~TokenPinLock();

 private:
  explicit TokenPinLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace plat
