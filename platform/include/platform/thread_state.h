// Per-thread state that libraries keep for the threads we start.
#pragma once

namespace plat {

// Frees what OpenSSL keeps for the calling thread (its error queue, its
// per-thread random generators); the thread's next OpenSSL call makes them
// anew. OpenSSL frees them itself when a thread ends, but only while the
// library is still up, and at process exit its clean-up runs before the
// libraries' destructors: a thread that ends there (the reader module's
// notification threads, stopped when the module is unloaded) would leave
// them behind. So a thread of ours that runs OpenSSL, itself or in the
// callbacks it delivers, calls this after each round of work and before it
// ends.
void ReleaseThreadCryptoState() noexcept;

// Has `stop` run at process exit before OpenSSL's clean-up (and, from a
// loadable module, when the module is unloaded). The owner of threads that
// may be running OpenSSL stops them there: a callback still running when
// the process exits would otherwise use OpenSSL after its clean-up. False
// when it could not be arranged.
bool RunAtExitBeforeCryptoCleanup(void (*stop)()) noexcept;

}  // namespace plat
