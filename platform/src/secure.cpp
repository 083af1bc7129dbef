#include "platform/secure.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace plat {

void SecureZero(void* data, size_t size) noexcept {
  if (data && size) explicit_bzero(data, size);
}

void RandomBytes(void* data, size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // handing out predictable "random" bytes would be worse
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

uint32_t RandomBelow(uint32_t n) {
  if (n == 0) return 0;
  // Values below 2^32 mod n would make the low results more likely; redraw them.
  const uint32_t threshold = static_cast<uint32_t>(-n) % n;
  for (;;) {
    uint32_t r;
    RandomBytes(&r, sizeof r);
    if (r >= threshold) return r % n;
  }
}

}  // namespace plat
