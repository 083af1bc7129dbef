#include "platform/secure.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plat {

void SecureZero(void* data, size_t size) noexcept {
  if (data && size) explicit_bzero(data, size);
}

namespace {

size_t pagesFor(size_t size) {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

}  // namespace

void* SecureAllocate(size_t size) {
  if (size == 0) size = 1;
  const size_t length = pagesFor(size);
  if (length < size) throw std::bad_alloc();
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  // Best effort: a kernel without it still gets the wipe on free.
  ::madvise(p, length, MADV_DONTDUMP);
  return p;
}

void SecureFree(void* data, size_t size) noexcept {
  if (!data) return;
  if (size == 0) size = 1;
  const size_t length = pagesFor(size);
  SecureZero(data, length);
  ::munmap(data, length);
}

bool DisableCoreDumps() noexcept {
  bool ok = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
  const struct rlimit none { 0, 0 };
  ok = ::setrlimit(RLIMIT_CORE, &none) == 0 && ok;
  return ok;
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
