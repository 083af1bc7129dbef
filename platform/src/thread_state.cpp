#include "platform/thread_state.h"

#include <openssl/crypto.h>

#include <cstdlib>

namespace plat {

void ReleaseThreadCryptoState() noexcept { OPENSSL_thread_stop(); }

bool RunAtExitBeforeCryptoCleanup(void (*stop)()) noexcept {
  // Exit handlers run in the reverse order of their registration: OpenSSL
  // registers its clean-up when it is first initialised, so it is
  // initialised first. atexit here belongs to the module this is linked
  // into, and so also runs when that module is unloaded.
  if (OPENSSL_init_crypto(0, nullptr) != 1) return false;
  return std::atexit(stop) == 0;
}

}  // namespace plat
