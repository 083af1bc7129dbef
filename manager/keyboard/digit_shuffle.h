#pragma once
// New order of the digit keys at every opening. The order is drawn from the
// kernel's secure generator: a layout that could be guessed would let anyone
// who sees the clicks read the PIN.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "key_table.h"

namespace kestrand {

// Fills buf with len random bytes; false when no secure bytes are available.
using RandomBytesFn = std::function<bool(void* buf, std::size_t len)>;

// getrandom(2), blocking until the kernel pool is ready.
bool SecureRandomBytes(void* buf, std::size_t len);

// A uniform value in [0, bound) without modulo bias (bound > 0).
bool UniformBelow(uint32_t bound, const RandomBytesFn& random, uint32_t& out);

// Reorders the codes of the ten digit entries of table (taken in
// kDigitControls order): entry i receives the code that entry p[i] had, p a
// uniform permutation (Fisher-Yates). Leaves the table untouched and returns
// false when the random source fails.
bool ShuffleDigitCodes(std::array<KeyEntry, kKeyCount>& table,
                       const RandomBytesFn& random = SecureRandomBytes);

}  // namespace kestrand
