#include "platform/secure.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace plat {

void SecureZero(void* data, size_t size) noexcept {
  if (data && size) explicit_bzero(data, size);
}

namespace {

size_t pageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t pagesFor(size_t size) { return (size + pageSize() - 1) / pageSize() * pageSize(); }

// Blocks of a few pages, once wiped, are kept for the next allocation of the
// same size: every APDU goes through such buffers, and mapping and unmapping
// them cost far more than the work on them (each unmap flushes the TLBs of
// the other cores running the process). Kept blocks are zeros and stay left
// out of core dumps.
constexpr size_t kKeptPagesMax = 4;  // blocks up to this many pages
#if defined(KS_ASAN)
// Under the address sanitizer a freed block goes at once, so that a stale
// use still faults.
constexpr size_t kKeptPerSize = 0;
#else
constexpr size_t kKeptPerSize = 8;
#endif

struct KeptBlocks {
  std::mutex mutex;
  std::array<std::array<void*, kKeptPerSize>, kKeptPagesMax> blocks{};
  std::array<size_t, kKeptPagesMax> count{};
};

KeptBlocks& kept() {
  // Never destroyed: blocks are freed by other static destructors at exit.
  static KeptBlocks* blocks = new KeptBlocks();
  return *blocks;
}

}  // namespace

void* SecureAllocate(size_t size) {
  if (size == 0) size = 1;
  const size_t length = pagesFor(size);
  if (length < size) throw std::bad_alloc();
  if (const size_t pages = length / pageSize(); pages <= kKeptPagesMax) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (size_t& n = k.count[pages - 1]; n > 0) return k.blocks[pages - 1][--n];
  }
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
  if (const size_t pages = length / pageSize(); pages <= kKeptPagesMax) {
    KeptBlocks& k = kept();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (size_t& n = k.count[pages - 1]; n < kKeptPerSize) {
      k.blocks[pages - 1][n++] = data;
      return;
    }
  }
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
