/*
 * Draws a fresh order for the ten digit keys. SecureRandomBytes fills buffers from getrandom,
 * UniformBelow turns those bytes into unbiased small values, and ShuffleDigitCodes uses them to
 * permute the codes of the digit entries in the key table.
 */
#include "digit_shuffle.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <numeric>
#include <utility>

namespace kestrand {

bool SecureRandomBytes(void* buf, std::size_t len) {
  auto* out = static_cast<unsigned char*>(buf);
  while (len > 0) {
    const ssize_t got = getrandom(out, len, 0);
    if (got < 0) {
      // An interrupted call is retried, and a short read moves the buffer on and asks for the
      // rest.
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    len -= static_cast<std::size_t>(got);
  }
  return true;
}

bool UniformBelow(uint32_t bound, const RandomBytesFn& random, uint32_t& out) {
  if (bound == 0) return false;
  // Values at or above the largest multiple of bound would favour the low
  // results; draw again instead.
  const uint64_t range = uint64_t{1} << 32;
  // For bound 10, 2^32 % 10 is 6, so limit is 4294967290 and the six highest draws are rejected.
  const uint64_t limit = range - range % bound;
  for (;;) {
    uint32_t value = 0;
    if (!random(&value, sizeof value)) return false;
    if (value < limit) {
      out = value % bound;
      return true;
    }
  }
}

bool ShuffleDigitCodes(std::array<KeyEntry, kKeyCount>& table, const RandomBytesFn& random) {
  std::array<KeyEntry*, 10> digits{};
  for (std::size_t i = 0; i < digits.size(); ++i) {
    for (KeyEntry& entry : table)
      if (entry.control == kDigitControls[i]) digits[i] = &entry;
    // A missing digit control ends the call before any random draw or any change to the table.
    if (!digits[i]) return false;
  }

  std::array<uint8_t, 10> p{};
  std::iota(p.begin(), p.end(), uint8_t{0});
  for (uint32_t i = 9; i > 0; --i) {
    uint32_t j = 0;
    if (!UniformBelow(i + 1, random, j)) return false;
    std::swap(p[i], p[j]);
  }

  // The codes are copied first because the assignments below would otherwise read entries that
  // were already overwritten.
  std::array<uint8_t, 10> codes{};
  for (std::size_t i = 0; i < 10; ++i) codes[i] = digits[i]->code;
  for (std::size_t i = 0; i < 10; ++i) digits[i]->code = codes[p[i]];
  return true;
}

}  // namespace kestrand
