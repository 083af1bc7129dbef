// Puts a module's dynamic TLS block at page offset 16, the offset at which
// the sanitizer runtime takes the block for glibc 2.19's layout and reads a
// bogus range from the words before it. Without intercept_tls_get_addr=0
// the leak check at exit then crashes ("Tracer caught signal 11").
// Usage: dtls_probe FILLER.so SMALL.so; exits 77 when the allocator does not
// hand out blocks in the order this relies on.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

enum { kMaxBlocks = 4096 };
// Global, so the blocks stay reachable and are no leak.
static void* blocks[kMaxBlocks];

static void* load(const char* path) {
  void* module = dlopen(path, RTLD_NOW);
  if (!module) {
    fprintf(stderr, "%s\n", dlerror());
    exit(1);
  }
  return module;
}

static void* call(void* module, const char* symbol) {
  void* (*fn)(void) = (void* (*)(void))dlsym(module, symbol);
  if (!fn) {
    fprintf(stderr, "no %s\n", symbol);
    exit(1);
  }
  return fn();
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: dtls_probe FILLER.so SMALL.so\n");
    return 2;
  }
  call(load(argv[1]), "filler_touch");
  // Loaded first, touched later: loading allocates too.
  void* small = load(argv[2]);
  // Blocks of 16 come 32 bytes apart; stop when the next one starts at 16.
  int n = 0;
  do {
    blocks[n] = malloc(16);
  } while (((uintptr_t)blocks[n++] + 32) % 4096 != 16 && n < kMaxBlocks);
  uintptr_t tls = (uintptr_t)call(small, "small_touch");
  if (tls % 4096 != 16) {
    printf("the TLS block landed at offset %lu; nothing shown\n", (unsigned long)(tls % 4096));
    return 77;
  }
  return 0;
}
