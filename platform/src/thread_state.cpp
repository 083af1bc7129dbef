#include "platform/thread_state.h"

#include <openssl/crypto.h>

namespace plat {

void ReleaseThreadCryptoState() noexcept { OPENSSL_thread_stop(); }

}  // namespace plat
